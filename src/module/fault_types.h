// The module's own types, kept in the module object's state as CPython's
// own extension modules keep theirs: ServoAlarm (a RuntimeError naming the
// actuator and its alarm code), PlatformWarning (a UserWarning init issues),
// Stream, and StreamStalled (a RuntimeError a stream raises once after it
// parked its legs because no put came). The module raises what its state holds, so a script that
// assigns vtscn.ServoAlarm changes its own name, not what the module raises.
#pragma once

#include "module/python.h"

// A module object's state (its m_size): strong references.
struct ModuleTypes {
  PyObject* servoAlarm = nullptr;
  PyObject* platformWarning = nullptr;
  PyObject* stream = nullptr;
  PyObject* streamStalled = nullptr;
};

// Fills the state of a new module object: the first module object's types
// when there is one (a second PyInit through ctypes shares them), else new
// ones; and adds them to `module` by name. False with the exception set.
bool AddModuleTypes(PyObject* module, ModuleTypes& types, const ModuleTypes* first);
int VisitModuleTypes(ModuleTypes& types, visitproc visit, void* arg);
void ClearModuleTypes(ModuleTypes& types);

// The state of the module object the import system keeps; null when there
// is none (the interpreter is ending). Defined beside the module definition.
ModuleTypes* FirstModuleTypes();

// New references to the module's types (RuntimeError and UserWarning when
// there is no module object any more).
PyObject* ServoAlarmType();
PyObject* PlatformWarningType();
PyObject* StreamStalledType();
// Sets ServoAlarm("Servo alarm detected.") with `.id` (None when -1) and
// `.code`; answers null for the caller to return.
PyObject* RaiseServoAlarm(int id, int code);
