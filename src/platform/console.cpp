#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <new>

#include "platform/platform.h"

void ConsolePrint(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    plat::Sys().ConsoleWrite(text.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
}

void AppendFormatW(std::wstring& target, const wchar_t* format, ...) {
  if (format == nullptr) return;
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
  va_end(args);
  if (length > 0 && length < 1024) target.append(buffer, static_cast<std::size_t>(length));
}

namespace {
constexpr std::size_t kStepBuffer = 256;  // each formatting step yields at most 255 characters
}

std::string FormatReport(const char* message, int code, const char* function, const char* param1,
                         const char* param2, const char* param3) {
  try {
    char step[kStepBuffer];
    std::snprintf(step, sizeof step, "%s #%d\n", message != nullptr ? message : "", code);
    std::string text = step;
    const char* const items[] = {function, param1, param2, param3};
    const char* const forms[] = {"%s F:%s\n", "%s P1:%s\n", "%s P2:%s\n", "%s P3:%s\n"};
    for (int i = 0; i < 4; ++i) {
      if (items[i] == nullptr) continue;
      char withItem[kStepBuffer];
      std::snprintf(withItem, sizeof withItem, forms[i], text.c_str(), items[i]);
      text = withItem;
      break;
    }
    return text;
  } catch (const std::bad_alloc&) {
    return "Unknown error occurred.";
  }
}
