// The interpreter's headers as every file of the face includes them: the
// stable ABI of 3.8, sizes as Py_ssize_t.
#pragma once

#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

// A reference the holder owns, given back when the holder ends, however it
// ends. Py_DecRef rather than the macro: it takes null, and it is a function
// of the stable ABI.
//
// Not across Python code a daemon thread may run (a conversion's __float__,
// a write to sys.stdout, str() of an exception): the interpreter ending
// such a thread at its exit unwinds it without the interpreter, and giving a
// reference back then aborts the process. There the reference is counted by
// hand, or kept on that unwind (KeptIfEnded in methods.cpp).
struct DropReference {
  void operator()(PyObject* object) const { Py_DecRef(object); }
};
using OwnedRef = std::unique_ptr<PyObject, DropReference>;

// `value` as an int, or None when it is negative (an ID or index not known).
inline PyObject* IntOrNone(int value) {
  if (value >= 0) return PyLong_FromLong(value);
  Py_INCREF(Py_None);
  return Py_None;
}

// Puts `value` (a new reference, or null after a failure, which answers
// false) under `key` and lets it go: every dictionary the module builds goes
// through here, one call per key chained with &&, so that nothing is made
// after a failure.
inline bool PutNew(PyObject* dict, const char* key, PyObject* value) {
  const OwnedRef owned(value);
  return owned != nullptr && PyDict_SetItemString(dict, key, owned.get()) == 0;
}
