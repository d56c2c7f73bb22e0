// The one JSON-lines writer of the trace and the journal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "motionlib/records.h"
#include "vteng/json_line.h"

namespace {

// Each case builds one line through the writer and compares Finish() with the exact text; Finish
// closes the outer object and ends the line with a newline, so an untouched writer gives "{}\n".
TEST(JsonLine, WritesWhatAReaderGetsBack) {
  const struct {
    const char* name;
    std::function<void(JsonLine&)> build;
    const char* line;
  } cases[] = {
      {"empty", [](JsonLine&) {}, "{}\n"},
      {"escapes", [](JsonLine& l) { l.Key("fn").Text("a\"b\\c\n\x01"); }, "{\"fn\": \"a\\\"b\\\\c\\u000a\\u0001\"}\n"},
      {"null text", [](JsonLine& l) { l.Key("port").Text(nullptr); }, "{\"port\": \"\"}\n"},
      {"milliseconds to three places", [](JsonLine& l) { l.Key("t_ms").Real(1.23456); }, "{\"t_ms\": 1.235}\n"},
      {"whole doubles stay doubles", [](JsonLine& l) { l.Key("v").Double(-1000.0).Key("w").Double(0.1); },
       "{\"v\": -1000.0, \"w\": 0.1}\n"},
      {"non-finite is null",
       [](JsonLine& l) { l.Key("a").Double(std::numeric_limits<double>::infinity()).Key("b").Real(std::nan("")); },
       "{\"a\": null, \"b\": null}\n"},
      {"nesting",
       [](JsonLine& l) {
         // Arrays nest: the inner OpenArray and CloseArray pair sits inside the outer one, giving
         // [2, [1028, -5]].
         l.Key("args").OpenArray().Int(2).OpenArray().Int(1028).Int(-5).CloseArray().CloseArray();
         l.Key("session").OpenObject().Key("config").Null().Key("ok").Bool(true).CloseObject();
       },
       "{\"args\": [2, [1028, -5]], \"session\": {\"config\": null, \"ok\": true}}\n"},
  };
  for (const auto& c : cases) {
    JsonLine line;
    c.build(line);
    // The case name is printed with a failure, so the failing row can be told apart.
    EXPECT_EQ(line.Finish(), c.line) << c.name;
  }
}

TEST(JsonLine, ACallIsWrittenByItsShape) {
  JsonLine move;
  // AppendCall writes t_ms to three places, then fn, args and ret; the return value 1 is passed
  // second but written last.
  vteng::AppendCall<vteng::Fn::move_jog>(move, 2.5, 1, 3, -2660);
  EXPECT_EQ(move.Finish(), "{\"t_ms\": 2.500, \"fn\": \"move_jog\", \"args\": [3, -2660], \"ret\": 1}\n");

  WriteRecord record;
  record.Add(1028, 7800);
  JsonLine write;
  // The record pointer is written as a list of [number, value] pairs holding only the one added
  // entry.
  vteng::AppendCall<vteng::Fn::write_param>(write, 0.0, 1, 4, &record.Record());
  EXPECT_EQ(write.Finish(), "{\"t_ms\": 0.000, \"fn\": \"write_param\", \"args\": [4, [[1028, 7800]]], \"ret\": 1}\n");

  std::int32_t slots[vteng::kAxes];
  for (int i = 0; i < vteng::kAxes; ++i) slots[i] = i < 2 ? 0 : -1;
  std::int32_t code = 0x105;
  JsonLine open, read;
  vteng::AppendCall<vteng::Fn::init_tmbs_config>(open, 0.0, 0, "COM3", 20, 3, 1, 0, slots);
  // 0x6801 and the pointed-to 0x105 are written as plain decimals, 26625 and 261.
  vteng::AppendCall<vteng::Fn::read_svmem>(read, 0.0, 1, 1, 0x6801, &code);
  EXPECT_EQ(open.Finish(),
            "{\"t_ms\": 0.000, \"fn\": \"init_tmbs_config\", \"args\": [\"COM3\", 20, 3, 1, 0, "
            "[0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1]], \"ret\": 0}\n")
      << "the ID slots are sixteen values";
  EXPECT_EQ(read.Finish(), "{\"t_ms\": 0.000, \"fn\": \"read_svmem\", \"args\": [1, 26625, 261], \"ret\": 1}\n")
      << "a value handed back is one value";
}

}  // namespace
