// The module's own exception and warning types: ServoAlarm (a RuntimeError
// naming the actuator and its alarm code) and PlatformWarning (a UserWarning
// init issues per actuator that did not come up whole).
#pragma once

#include "module/python.h"

// Made at the module's first initialisation and shared by every module
// object; new references (RuntimeError and UserWarning when the module's
// attribute is gone).
PyObject* ServoAlarmType();
PyObject* PlatformWarningType();
// Sets ServoAlarm("Servo alarm detected.") with `.id` (None when -1) and
// `.code`; answers null for the caller to return.
PyObject* RaiseServoAlarm(int id, int code);
// Adds both to `module`; false with the exception set.
bool AddFaultTypes(PyObject* module);
