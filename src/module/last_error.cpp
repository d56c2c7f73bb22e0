#include "module/last_error.h"

#include <utility>

namespace {
// Holds no Python object: a thread ending at interpreter exit frees only text.
thread_local CallFailure g_lastFailure;

// The text of the exception being raised, without disturbing it.
std::string TextOfPendingException() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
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

// Puts `value` (a new reference, or null after a failure) under `key`.
bool Put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int set = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return set == 0;
}

PyObject* IdOrNone(int id) {
  if (id >= 0) return PyLong_FromLong(id);
  Py_RETURN_NONE;
}
}  // namespace

namespace last_error {

// Every device call starts here, a loop of single moves too: forgetting the
// method is enough, and keeps the reason's buffer for the next failure.
void Clear() { g_lastFailure.method = nullptr; }

void Set(CallFailure failure) { g_lastFailure = std::move(failure); }

void SetFromException(const char* method, int code) { Set({method, code, -1, TextOfPendingException()}); }

PyObject* AsDict() {
  if (g_lastFailure.method == nullptr) Py_RETURN_NONE;
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  const bool ok = Put(d, "method", PyUnicode_FromString(g_lastFailure.method)) &&
                  Put(d, "code", PyLong_FromLong(g_lastFailure.code)) && Put(d, "id", IdOrNone(g_lastFailure.id)) &&
                  Put(d, "reason",
                      PyUnicode_DecodeUTF8(g_lastFailure.reason.data(),
                                           static_cast<Py_ssize_t>(g_lastFailure.reason.size()), "replace"));
  if (ok) return d;
  Py_DECREF(d);
  return nullptr;
}

}  // namespace last_error
