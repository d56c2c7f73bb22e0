#include "module/last_error.h"

#include <atomic>
#include <utility>

namespace {
// Holds no Python object: a thread ending at interpreter exit frees only text.
thread_local CallFailure g_lastFailure;
// Whether this thread's last call failed, apart from the record: a plain
// word, constant-initialised, which every call clears without the record's
// first-use guard.
thread_local bool g_failed = false;
// How many threads' records say their last call failed. While none does, a
// call starts without touching its own: in a module loaded at run time each
// access to a thread-local is a call into the loader. A thread only counts
// itself, so while the count is 0 its own record is clear; a thread that
// ends with its record set leaves the count above 0, and every call then
// looks at its own record, as before.
std::atomic<int> g_threadsFailed{0};

// The text of the exception being raised, without disturbing it.
std::string TextOfPendingException() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Counted by hand: str() may run Python code, where a daemon thread the
  // interpreter ends at its exit is unwound without the interpreter, and a
  // destructor giving a reference back then would abort the process.
  std::string text;
  PyObject* str = value != nullptr ? PyObject_Str(value) : nullptr;
  PyObject* utf8 = str != nullptr ? PyUnicode_AsUTF8String(str) : nullptr;
  const char* bytes = utf8 != nullptr ? PyBytes_AsString(utf8) : nullptr;
  if (bytes != nullptr) text = bytes;
  Py_XDECREF(utf8);
  Py_XDECREF(str);
  PyErr_Clear();  // a failed conversion leaves its own error; the original comes back below
  PyErr_Restore(type, value, traceback);
  return text;
}

}  // namespace

namespace last_error {

// Every device call starts here, a loop of single moves too: forgetting the
// method is enough, and keeps the reason's buffer for the next failure.
void Clear() {
  if (g_threadsFailed.load(std::memory_order_relaxed) == 0 || !g_failed) return;
  g_failed = false;
  g_threadsFailed.fetch_sub(1, std::memory_order_relaxed);
}

void Set(CallFailure failure) {
  g_lastFailure = std::move(failure);
  if (g_failed) return;
  g_failed = true;
  g_threadsFailed.fetch_add(1, std::memory_order_relaxed);
}

void SetFromException(const char* method, int code) { Set({method, code, -1, TextOfPendingException()}); }

PyObject* AsDict() {
  if (!g_failed) Py_RETURN_NONE;
  const CallFailure& f = g_lastFailure;
  OwnedRef d(PyDict_New());
  if (d == nullptr) return nullptr;
  const bool ok = PutNew(d.get(), "method", PyUnicode_FromString(f.method)) &&
                  PutNew(d.get(), "code", PyLong_FromLong(f.code)) && PutNew(d.get(), "id", IntOrNone(f.id)) &&
                  PutNew(d.get(), "reason",
                         PyUnicode_DecodeUTF8(f.reason.data(), static_cast<Py_ssize_t>(f.reason.size()), "replace"));
  return ok ? d.release() : nullptr;
}

}  // namespace last_error
