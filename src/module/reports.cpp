/*
 * Prints the formatted report on the console and answers False; if memory for the text runs out, a
 * fixed text is printed instead, and the answer is still False.
 */
#include "module/reports.h"

#include <new>
#include <string>

#include "module/report_text.h"
#include "platform/console.h"

PyObject* PrintReport(const char* message, int code, const char* function, const char* param1, const char* param2,
                      const char* param3) {
  try {
    const std::string text = FormatReport(message, code, function, param1, param2, param3);
    ConsolePrint("Error %s\n", text.c_str());
  } catch (const std::bad_alloc&) {
    ConsolePrint("Error %s\n", "Unknown error occurred.");
  }
  Py_RETURN_FALSE;
}
