// Error-report text, console output and wide-text appending.
#include <gtest/gtest.h>

#include <string>

#include "fake_library.h"
#include "module/report_text.h"
#include "platform/console.h"

namespace {

struct ReportCase {
  const char* name;
  const char* message;
  int code;
  const char* function;
  const char* param1;
  const char* param2;
  const char* param3;
  std::string expected;
};

TEST(Report, FormatsMessageCodeAndFirstContextItem) {
  // A report is the message, then " #" and the code on its own line, then only the first non-null
  // of function, param1, param2 and param3, tagged "F:" or "P1:" to "P3:". A message without a
  // line end runs straight into the code.
  const ReportCase cases[] = {
      {"not initialised", "Error: Base Class Not Found Or Not Initialized!\n", 8002, nullptr, nullptr, nullptr, nullptr,
       "Error: Base Class Not Found Or Not Initialized!\n #8002\n"},
      {"wrong parameters", "Error: Wrong Number Of Parameter(s)\n", 8202, "go_home", nullptr, nullptr, nullptr,
       "Error: Wrong Number Of Parameter(s)\n #8202\n F:go_home\n"},
      {"no line end runs into the code", "error: device init failed!", 1001, "init", nullptr, nullptr, nullptr,
       "error: device init failed! #1001\n F:init\n"},
      {"function wins over param1", "m\n", 1, "f", "p1", "p2", "p3", "m\n #1\n F:f\n"},
      {"first non-null param", "m\n", 2, nullptr, nullptr, "p2", "p3", "m\n #2\n P2:p2\n"},
      {"param3 alone", "m\n", 3, nullptr, nullptr, nullptr, "p3", "m\n #3\n P3:p3\n"},
      {"null message prints as empty", nullptr, 5, nullptr, nullptr, nullptr, nullptr, " #5\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatReport(c.message, c.code, c.function, c.param1, c.param2, c.param3), c.expected) << c.name;
  }
}

TEST(Report, OverLongTextsAreCutNotOverflowed) {
  const std::string huge(5000, 'x');
  const std::string text = FormatReport(huge.c_str(), 7, huge.c_str(), nullptr, nullptr, nullptr);
  // The 5000-character message fills the report's 255 characters, so the code and the function
  // never appear.
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text, huge.substr(0, 255));
  const std::string item = FormatReport("m\n", 7, huge.c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(item.size(), 255u);
  // "m\n #7\n F:" is 9 characters, so 246 x's from the function fill the report up to 255.
  EXPECT_EQ(item.substr(0, 10), "m\n #7\n F:x");
}

TEST(Report, TwoReportsAreIndependent) {
  const std::string first = FormatReport("a\n", 1, "f", nullptr, nullptr, nullptr);
  const std::string second = FormatReport("b\n", 2, nullptr, nullptr, nullptr, nullptr);
  // The second report carries no text from the first, so no state lasts between calls.
  EXPECT_EQ(second, "b\n #2\n");
  EXPECT_EQ(second.find("a"), std::string::npos);
  EXPECT_NE(first, second);
}

TEST(Console, PrintsThroughTheConsoleEntryWithoutAdding) {
  FakeLibrary lib;
  ConsolePrint("Speed: Error Out Of Range [100-15000]!");
  ConsolePrint("%s #%d\n", "x", 42);
  ConsolePrint("%s", "");
  // No line end is added and an empty print adds nothing, so the console holds the three texts
  // joined.
  EXPECT_EQ(lib.console, "Speed: Error Out Of Range [100-15000]!x #42\n");
}

TEST(AppendFormatW, AppendsWhatFitsAndDropsTheRestWhole) {
  std::wstring target = L"start";
  AppendFormatW(target, L"\nERROR: DOF Lib Not Found! %d\n", 2);
  AppendFormatW(target, L"\nERROR: DOF Lib Not Found! %d\n", 126);
  EXPECT_EQ(target, L"start\nERROR: DOF Lib Not Found! 2\n\nERROR: DOF Lib Not Found! 126\n");

  // A 1023-character result is appended, while a 1024-character one is dropped whole rather than
  // cut. An empty result leaves the target unchanged.
  const std::wstring fits(1023, L'a');
  const std::wstring tooLong(1024, L'b');
  std::wstring out;
  AppendFormatW(out, L"%ls", tooLong.c_str());
  EXPECT_TRUE(out.empty());
  AppendFormatW(out, L"%ls", L"");
  EXPECT_TRUE(out.empty());
  AppendFormatW(out, L"%ls", fits.c_str());
  EXPECT_EQ(out, fits);
}

}  // namespace
