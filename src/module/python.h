// The interpreter's headers as every file of the face includes them: the
// stable ABI of 3.8, sizes as Py_ssize_t.
#pragma once

#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
