// The floor of the per-command benchmark: the least a stable-ABI extension
// method can do to send one move, namely parse "d|i", look move_jog up by name
// in the motion library and call it. Nothing else. A second method does the
// same with the interpreter lock released around the call, as any extension
// must once other threads are to run while the library does its I/O: that is
// the floor a module which releases the lock is measured against. A third
// sends six moves in one call, and a fourth a frame: six legs, each its own
// target, read from two sequences.
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

namespace {

void* g_library = nullptr;

PyObject* Open(PyObject*, PyObject* args) {
  const char* path = nullptr;
  if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
  g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (g_library == nullptr) {
    PyErr_SetString(PyExc_OSError, dlerror());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Move(PyObject*, PyObject* args) {
  double delta = 0.0;
  int id = 0;
  if (!PyArg_ParseTuple(args, "d|i", &delta, &id)) return nullptr;
  auto* moveJog = reinterpret_cast<int (*)(int, int)>(dlsym(g_library, "move_jog"));
  if (moveJog == nullptr) Py_RETURN_FALSE;
  if (moveJog(id, static_cast<int>(delta)) != 0) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* MoveReleased(PyObject*, PyObject* args) {
  double delta = 0.0;
  int id = 0;
  if (!PyArg_ParseTuple(args, "d|i", &delta, &id)) return nullptr;
  auto* moveJog = reinterpret_cast<int (*)(int, int)>(dlsym(g_library, "move_jog"));
  if (moveJog == nullptr) Py_RETURN_FALSE;
  PyThreadState* saved = PyEval_SaveThread();
  const int result = moveJog(id, static_cast<int>(delta));
  PyEval_RestoreThread(saved);
  if (result != 0) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// Six legs' moves in one call, the interpreter lock released once around
// them: the least any one-call frame of six legs can cost, nearly all of it
// the library's own work.
PyObject* MoveSixReleased(PyObject*, PyObject* args) {
  double delta = 0.0;
  int first = 0;
  if (!PyArg_ParseTuple(args, "d|i", &delta, &first)) return nullptr;
  auto* moveJog = reinterpret_cast<int (*)(int, int)>(dlsym(g_library, "move_jog"));
  if (moveJog == nullptr) Py_RETURN_FALSE;
  PyThreadState* saved = PyEval_SaveThread();
  bool all = true;
  for (int id = first; id < first + 6; ++id) all = moveJog(id, static_cast<int>(delta)) != 0 && all;
  PyEval_RestoreThread(saved);
  if (all) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// The least a frame of six legs can cost, each leg its own target: two
// sequences read into C arrays, each target turned into a step from the
// leg's last position, and the six moves sent with the interpreter lock
// released once around them.
constexpr int kMostLegs = 16;
int g_lastTarget[kMostLegs] = {};

Py_ssize_t ReadLength(PyObject* sequence) {
  const Py_ssize_t length = PySequence_Size(sequence);
  if (length > kMostLegs) {
    PyErr_SetString(PyExc_ValueError, "at most 16 legs");
    return -1;
  }
  return length;
}

PyObject* MoveFrameReleased(PyObject*, PyObject* args) {
  PyObject* mmList = nullptr;
  PyObject* idList = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &mmList, &idList)) return nullptr;
  const Py_ssize_t count = ReadLength(idList);
  if (count < 0 || ReadLength(mmList) != count) return nullptr;
  double mms[kMostLegs];
  int ids[kMostLegs];
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* mm = PySequence_GetItem(mmList, i);
    PyObject* id = PySequence_GetItem(idList, i);
    mms[i] = mm != nullptr ? PyFloat_AsDouble(mm) : -1.0;
    const long value = id != nullptr ? PyLong_AsLong(id) : -1;
    Py_XDECREF(mm);
    Py_XDECREF(id);
    if ((mms[i] == -1.0 || value == -1) && PyErr_Occurred() != nullptr) return nullptr;
    if (value < 0 || value >= kMostLegs) {
      PyErr_SetString(PyExc_ValueError, "IDs are 0 to 15");
      return nullptr;
    }
    ids[i] = static_cast<int>(value);
  }
  auto* moveJog = reinterpret_cast<int (*)(int, int)>(dlsym(g_library, "move_jog"));
  if (moveJog == nullptr) Py_RETURN_FALSE;
  PyThreadState* saved = PyEval_SaveThread();
  bool all = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const int target = static_cast<int>(-(mms[i] * 266.0));
    all = moveJog(ids[i], target - g_lastTarget[ids[i]]) != 0 && all;
    g_lastTarget[ids[i]] = target;
  }
  PyEval_RestoreThread(saved);
  if (all) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyMethodDef g_methods[] = {
    {"open", Open, METH_VARARGS, "Load the motion library."},
    {"move", Move, METH_VARARGS, "Send move_jog(id, delta)."},
    {"move_released", MoveReleased, METH_VARARGS,
     "Send move_jog(id, delta) with the interpreter lock released around the call."},
    {"move_six_released", MoveSixReleased, METH_VARARGS,
     "Send move_jog(id, delta) to the six IDs from `id` on, the interpreter lock released once around them."},
    {"move_frame_released", MoveFrameReleased, METH_VARARGS,
     "Send each ID of `ids` a move_jog to its target in `mms` (millimetres), the interpreter lock released once."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "vtscn_floor", "Benchmark floor", -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_vtscn_floor() { return PyModule_Create2(&g_module, 3); }
