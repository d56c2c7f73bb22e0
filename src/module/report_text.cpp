/*
 * Builds report text in 256-byte steps, each cut by snprintf to 255 characters: the message and
 * code, then one context item; an allocation failure yields a fixed text.
 */
#include "module/report_text.h"

#include <cstdio>
#include <new>

namespace {
constexpr std::size_t kStepBuffer = 256;  // each formatting step yields at most 255 characters
}

std::string FormatReport(const char* message, int code, const char* function, const char* param1, const char* param2,
                         const char* param3) {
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

std::string OneDecimal(double value) {
  // Measures first (a null buffer of size 0 returns the length: 12.345 gives 4, for "12.3"), then
  // writes; size + 1 lets the terminator fill the string's end slot.
  const int length = std::snprintf(nullptr, 0, "%.1f", value);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.1f", value);
  return text;
}
