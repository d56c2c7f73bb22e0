// The module: its method table, made from the rows of methods.h, and its
// initialisation. Everything it does to the actuators goes through the
// module state in the core.
#include <array>
#include <cstddef>
#include <utility>

#include "module/bridge.h"
#include "module/fault_types.h"
#include "module/methods.h"
#include "module/stream.h"
#include "platform/console.h"
#include "state/module_state.h"

namespace {

template <std::size_t I>
PyObject* ByPositionOrName(PyObject*, PyObject* args, PyObject* kwargs) {
  return CallRow<I>(args, kwargs);
}

template <std::size_t I>
PyObject* WithoutArguments(PyObject*, PyObject*) {
  return CallRow<I>(nullptr, nullptr);
}

template <std::size_t I>
PyMethodDef Entry() {
  const Method& m = kMethods[I];
  if (!m.takesArguments) return {m.name, WithoutArguments<I>, METH_NOARGS, m.doc};
  return {m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ByPositionOrName<I>)),
          METH_VARARGS | METH_KEYWORDS, m.doc};
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 1> Table(std::index_sequence<I...>) {
  return {Entry<I>()..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

// Each documentation string starts with the signature help() and
// inspect.signature show; __doc__ gives the text after it.
auto g_methods = Table(std::make_index_sequence<kMethodCount>());

PyModuleDef g_moduleDef = {
    PyModuleDef_HEAD_INIT,
    "vtscn",
    "Manages SCN5 and SCN6 devices",
    -1,
    g_methods.data(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The types are held by the module object alone (no static reference keeps
// them past the interpreter's end) and found through the module the import
// system keeps for this definition; a second module object gets the same ones.
PyObject* FromFirstModule(const char* name) {
  PyObject* module = PyState_FindModule(&g_moduleDef);
  if (module == nullptr) return nullptr;
  PyObject* found = PyObject_GetAttrString(module, name);
  if (found == nullptr) PyErr_Clear();
  return found;
}

// A new reference to the type `name` of the module, else to `fallback` (the
// script may have deleted the attribute).
PyObject* SharedType(const char* name, PyObject* fallback) {
  PyObject* found = FromFirstModule(name);
  if (found != nullptr) return found;
  Py_INCREF(fallback);
  return fallback;
}

// Adds the type `name` of the first module object, or a new one, to `module`.
bool AddType(PyObject* module, const char* name, const char* qualified, PyObject* base) {
  PyObject* type = FromFirstModule(name);
  if (type == nullptr) type = PyErr_NewException(qualified, base, nullptr);
  if (type == nullptr) return false;
  if (PyModule_AddObject(module, name, type) == 0) return true;  // takes the reference
  Py_DECREF(type);
  return false;
}

}  // namespace

// ServoAlarm("Servo alarm detected.") carrying the ID it was found on (None
// when unknown) and the alarm code.
PyObject* RaiseServoAlarm(int id, int code) {
  PyObject* type = ServoAlarmType();
  PyObject* error = PyObject_CallFunction(type, "s", "Servo alarm detected.");
  if (error == nullptr) {
    Py_DECREF(type);
    return nullptr;
  }
  PyObject* idValue = id >= 0 ? PyLong_FromLong(id) : (Py_INCREF(Py_None), Py_None);
  PyObject* codeValue = PyLong_FromLong(code);
  const bool set = idValue != nullptr && codeValue != nullptr && PyObject_SetAttrString(error, "id", idValue) == 0 &&
                   PyObject_SetAttrString(error, "code", codeValue) == 0;
  Py_XDECREF(idValue);
  Py_XDECREF(codeValue);
  if (set) PyErr_SetObject(type, error);
  Py_DECREF(error);
  Py_DECREF(type);
  return nullptr;
}

PyObject* ServoAlarmType() { return SharedType("ServoAlarm", PyExc_RuntimeError); }
PyObject* PlatformWarningType() { return SharedType("PlatformWarning", PyExc_UserWarning); }

bool AddFaultTypes(PyObject* module) {
  return AddType(module, "ServoAlarm", "vtscn.ServoAlarm", PyExc_RuntimeError) &&
         AddType(module, "PlatformWarning", "vtscn.PlatformWarning", PyExc_UserWarning);
}

PyMODINIT_FUNC PyInit_vtscn() {
  if (!Py_IsInitialized()) {
    ConsolePrint("Python interpreter not initialized");
    return nullptr;
  }
  PyObject* module = PyModule_Create2(&g_moduleDef, 3);
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module, "__version__", VTSCN_VERSION) != 0 || !AddFaultTypes(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* stream = MakeStreamType();
  if (stream == nullptr || PyModule_AddObject(module, "Stream", stream) != 0) {
    Py_XDECREF(stream);
    Py_DECREF(module);
    return nullptr;
  }
  g_process.TakeNamedLock();
  g_process.RequestTimerResolution();
  bridge::Install();
  return module;
}
