// Why the calling thread's last call answered False or printed a report:
// one record per thread, so that a thread never reads another's failure.
#pragma once

#include <string>

#include "module/python.h"

struct CallFailure {
  const char* method = nullptr;  // null: the last call succeeded
  int code = 0;                  // the report's code; 0 when no report was printed
  int id = -1;                   // the leg it concerns; -1 when none in particular
  std::string reason;
};

namespace last_error {
// A method call starts: nothing has failed yet.
void Clear();
void Set(CallFailure failure);
// After a wrong-parameters report: the exception's own text is the reason.
// The exception stays set.
void SetFromException(const char* method, int code);
// None, or {"method", "code", "id", "reason"}; a new reference.
PyObject* AsDict();
}  // namespace last_error
