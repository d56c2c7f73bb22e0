/*
 * Formats printf-style text for the console sink, and wide text for appending to a string.
 */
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
  // The first vsnprintf uses up args, so a copy is kept for the second pass that fills the buffer.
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
  // vswprintf returns a negative value when the output doesn't fit, so over-long text is dropped
  // rather than cut.
  if (length > 0 && length < 1024) target.append(buffer, static_cast<std::size_t>(length));
}
