// Console output, error-report text and wide-text appending shared by the
// whole module.
#pragma once

#include <string>

#if defined(__GNUC__)
#define VTSCN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VTSCN_PRINTF(fmt, args)
#endif

// printf-style text onto the process's standard output stream as the C
// runtime keeps it (not Python's sys.stdout). Adds nothing, flushes nothing.
void ConsolePrint(const char* format, ...) VTSCN_PRINTF(1, 2);

// Appends printf-style wide text to `target`. Text that would not fit in 1023
// characters, that fails to format, or that is empty is dropped whole rather
// than cut.
void AppendFormatW(std::wstring& target, const wchar_t* format, ...);

// The report text that BuildEx keeps and prints: the message and code, then
// the first context item that is not null, each step cut to 255 characters so
// that an over-long text from a native caller can't overflow anything. A null
// message reads as empty.
std::string FormatReport(const char* message, int code, const char* function, const char* param1,
                         const char* param2, const char* param3);
