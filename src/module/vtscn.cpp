// The module: its method table, made from the rows of methods.h, and its
// initialisation. Everything it does to the actuators goes through the
// module state in the core.
#include <array>
#include <cstddef>
#include <utility>

#include "module/bridge.h"
#include "module/fault_types.h"
#include "module/methods.h"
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

ModuleTypes& TypesOf(PyObject* module) { return *static_cast<ModuleTypes*>(PyModule_GetState(module)); }

int TraverseModule(PyObject* module, visitproc visit, void* arg) {
  return VisitModuleTypes(TypesOf(module), visit, arg);
}

int ClearModule(PyObject* module) {
  ClearModuleTypes(TypesOf(module));
  return 0;
}

void FreeModule(void* module) { ClearModuleTypes(TypesOf(static_cast<PyObject*>(module))); }

PyModuleDef g_moduleDef = {
    PyModuleDef_HEAD_INIT, "vtscn",          "Manages SCN5 and SCN6 devices",
    sizeof(ModuleTypes),   g_methods.data(), nullptr,
    TraverseModule,        ClearModule,      FreeModule,
};

}  // namespace

ModuleTypes* FirstModuleTypes() {
  PyObject* module = PyState_FindModule(&g_moduleDef);
  return module != nullptr ? &TypesOf(module) : nullptr;
}

PyMODINIT_FUNC PyInit_vtscn() {
  if (!Py_IsInitialized()) {
    ConsolePrint("Python interpreter not initialized");
    return nullptr;
  }
  // The first module object's types, read before this one is made (a second
  // PyInit through ctypes shares them).
  const ModuleTypes* first = FirstModuleTypes();
  OwnedRef module(PyModule_Create(&g_moduleDef));
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", VTSCN_VERSION) != 0 ||
      !AddModuleTypes(module.get(), TypesOf(module.get()), first)) {
    return nullptr;
  }
  g_process.TakeNamedLock();
  g_process.RequestTimerResolution();
  bridge::Install();
  return module.release();
}
