// Console output and wide-text appending shared by the whole module.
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
