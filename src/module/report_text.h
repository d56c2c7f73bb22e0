// The text of an error report, apart from the interpreter so that it can be
// tested alone.
#pragma once

#include <string>

// The report text that BuildEx keeps and prints: the message and code, then
// the first context item that is not null, each step cut to 255 characters so
// that an over-long text from a native caller can't overflow anything. A null
// message reads as empty.
// `value` with one decimal, as the module's messages print millimetres.
std::string OneDecimal(double value);

std::string FormatReport(const char* message, int code, const char* function, const char* param1, const char* param2,
                         const char* param3);
