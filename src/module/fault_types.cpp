/*
 * Creates, shares and tears down the module's four types held in ModuleTypes, and raises
 * ServoAlarm. With no first module state, AddModuleTypes creates the types; a later module object
 * gets new references to the first state's objects, so every module object exposes the same
 * classes. VisitModuleTypes and ClearModuleTypes are the garbage collector's traverse and clear
 * for those slots. The getters fall back to a built-in base class when no module state holds the
 * type.
 */
#include "module/fault_types.h"

#include "module/stream.h"

namespace {

// A new reference to the type the first module object's state holds in
// `slot`, else to `fallback`.
PyObject* HeldType(PyObject* ModuleTypes::*slot, PyObject* fallback) {
  // slot is a pointer to member, so one function serves all three getters; a null state or a null
  // slot selects the fallback.
  const ModuleTypes* types = FirstModuleTypes();
  PyObject* type = types != nullptr && types->*slot != nullptr ? types->*slot : fallback;
  Py_INCREF(type);
  return type;
}

// Holds `type` (a new reference, or null after a failure) in `slot` and adds
// it to `module` under `name`.
bool Hold(PyObject* module, PyObject*& slot, const char* name, PyObject* type) {
  // slot is written even when type is null, so a failed creation leaves null there, which Py_CLEAR
  // skips.
  slot = type;
  if (type == nullptr) return false;
  Py_INCREF(type);  // PyModule_AddObject takes one reference when it succeeds
  if (PyModule_AddObject(module, name, type) == 0) return true;
  // On failure PyModule_AddObject took no reference, so the extra one is dropped, leaving the
  // slot's single reference.
  Py_DECREF(type);
  return false;
}

PyObject* Shared(PyObject* type) {
  Py_INCREF(type);
  return type;
}

}  // namespace

bool AddModuleTypes(PyObject* module, ModuleTypes& types, const ModuleTypes* first) {
  if (first != nullptr) {
    // Each Hold runs only if the one before succeeded, and Shared adds a reference for this
    // module's slot.
    return Hold(module, types.servoAlarm, "ServoAlarm", Shared(first->servoAlarm)) &&
           Hold(module, types.platformWarning, "PlatformWarning", Shared(first->platformWarning)) &&
           Hold(module, types.stream, "Stream", Shared(first->stream)) &&
           Hold(module, types.streamStalled, "StreamStalled", Shared(first->streamStalled));
  }
  return Hold(module, types.servoAlarm, "ServoAlarm",
              PyErr_NewException("vtscn.ServoAlarm", PyExc_RuntimeError, nullptr)) &&
         Hold(module, types.platformWarning, "PlatformWarning",
              PyErr_NewException("vtscn.PlatformWarning", PyExc_UserWarning, nullptr)) &&
         Hold(module, types.stream, "Stream", MakeStreamType()) &&
         Hold(module, types.streamStalled, "StreamStalled",
              PyErr_NewException("vtscn.StreamStalled", PyExc_RuntimeError, nullptr));
}

int VisitModuleTypes(ModuleTypes& types, visitproc visit, void* arg) {
  // A nonzero result from visit stops the walk and is returned unchanged.
  for (PyObject* type : {types.servoAlarm, types.platformWarning, types.stream, types.streamStalled}) {
    if (type != nullptr) {
      if (const int stop = visit(type, arg)) return stop;
    }
  }
  return 0;
}

void ClearModuleTypes(ModuleTypes& types) {
  Py_CLEAR(types.servoAlarm);
  Py_CLEAR(types.platformWarning);
  Py_CLEAR(types.stream);
  Py_CLEAR(types.streamStalled);
}

PyObject* ServoAlarmType() { return HeldType(&ModuleTypes::servoAlarm, PyExc_RuntimeError); }
PyObject* PlatformWarningType() { return HeldType(&ModuleTypes::platformWarning, PyExc_UserWarning); }
PyObject* StreamStalledType() { return HeldType(&ModuleTypes::streamStalled, PyExc_RuntimeError); }

PyObject* RaiseServoAlarm(int id, int code) {
  const OwnedRef type(ServoAlarmType());
  const OwnedRef error(PyObject_CallFunction(type.get(), "s", "Servo alarm detected."));
  if (error == nullptr) return nullptr;
  // A negative id becomes None on the exception's id attribute.
  const OwnedRef idValue(id >= 0 ? PyLong_FromLong(id) : Shared(Py_None));
  const OwnedRef codeValue(PyLong_FromLong(code));
  const bool set = idValue != nullptr && codeValue != nullptr &&
                   PyObject_SetAttrString(error.get(), "id", idValue.get()) == 0 &&
                   PyObject_SetAttrString(error.get(), "code", codeValue.get()) == 0;
  // If making a value or setting an attribute failed, that failure's exception stays set instead;
  // either way null is returned for the caller to pass on.
  if (set) PyErr_SetObject(type.get(), error.get());
  return nullptr;
}
