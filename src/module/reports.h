// Error reports: printed on the console, answered as False.
#pragma once

#include "module/python.h"

inline constexpr char kNotInitialised[] = "Error: Base Class Not Found Or Not Initialized!\n";
inline constexpr char kWrongParameters[] = "Error: Wrong Number Of Parameter(s)\n";
inline constexpr char kCommandFailed[] = "Error: Command Failed!\n";
inline constexpr char kInitFailed[] = "error: device init failed!";

// Prints the report "Error <message> #<code>" with the first context item
// given, and answers False.
PyObject* PrintReport(const char* message, int code, const char* function, const char* param1, const char* param2,
                      const char* param3);

inline PyObject* Report(const char* message, int code, const char* function = nullptr) {
  return PrintReport(message, code, function, nullptr, nullptr, nullptr);
}

// The report printed first when a method's arguments are wrong; the parser's
// exception stays set and the method raises it.
inline PyObject* WrongParameters(int code, const char* context) {
  Py_XDECREF(Report(kWrongParameters, code, context));
  return nullptr;
}
