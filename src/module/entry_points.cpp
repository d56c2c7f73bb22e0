// The exported entry points (exports.txt): the methods with the calling form
// of a C extension function, arguments by position only, for native callers
// holding the interpreter lock; and BuildEx, the report printer.
#include "module/methods.h"
#include "module/reports.h"

extern "C" {

// Declared inside the extern "C" block, so the name is exported unmangled; it passes the message,
// code, function and three parameters to PrintReport and returns whatever that gives back, null
// included.
PyObject* BuildEx(const char* message, int code, const char* function, const char* param1, const char* param2,
                  const char* param3) {
  return PrintReport(message, code, function, param1, param2, param3);
}

// Each entry point ignores its first argument and hands the positional tuple to CallRow with a
// null second argument. IndexOf sits in a template argument, so the row lookup is a constant
// expression worked out when this file compiles. Exported names need not match method names:
// PyDev_InitMgr calls init here, and PyDev_VTClose calls terminate below.
PyObject* PyDev_InitMgr(PyObject*, PyObject* args) { return CallRow<IndexOf("init")>(args, nullptr); }
PyObject* PyDev_VTClose(PyObject*, PyObject* args) { return CallRow<IndexOf("terminate")>(args, nullptr); }
PyObject* PyGetDeviceInfo(PyObject*, PyObject* args) { return CallRow<IndexOf("get_device_info")>(args, nullptr); }
PyObject* PyDev_GoHome(PyObject*, PyObject* args) { return CallRow<IndexOf("go_home")>(args, nullptr); }
PyObject* PyDev_GoCenter(PyObject*, PyObject* args) { return CallRow<IndexOf("go_center")>(args, nullptr); }
PyObject* PyDev_LoadByMillimeter(PyObject*, PyObject* args) { return CallRow<IndexOf("load_position")>(args, nullptr); }
PyObject* PyDev_ClearCommand(PyObject*, PyObject* args) { return CallRow<IndexOf("clear_position")>(args, nullptr); }
// The pairing is by name string only: Jog goes to go_position, while Load and Clear above go to
// load_position and clear_position.
PyObject* PyDev_JogByMillimeter(PyObject*, PyObject* args) { return CallRow<IndexOf("go_position")>(args, nullptr); }
PyObject* PyDev_CheckServoAlarm(PyObject*, PyObject* args) { return CallRow<IndexOf("check_scn")>(args, nullptr); }
PyObject* PyDev_SubmitSafe(PyObject*, PyObject* args) { return CallRow<IndexOf("submit_check")>(args, nullptr); }
PyObject* PyDev_Submit(PyObject*, PyObject* args) { return CallRow<IndexOf("submit")>(args, nullptr); }
PyObject* PyDev_SetDefaultSpeed(PyObject*, PyObject* args) {
  return CallRow<IndexOf("set_default_speed")>(args, nullptr);
}
PyObject* PyDev_SetSpeed(PyObject*, PyObject* args) { return CallRow<IndexOf("set_speed")>(args, nullptr); }
PyObject* PyDev_SetHomeSpeed(PyObject*, PyObject* args) { return CallRow<IndexOf("set_home_speed")>(args, nullptr); }
PyObject* PyDev_SetAccel(PyObject*, PyObject* args) { return CallRow<IndexOf("set_accel")>(args, nullptr); }
PyObject* PyDev_SetSpeedAccel(PyObject*, PyObject* args) { return CallRow<IndexOf("set_speed_accel")>(args, nullptr); }

}  // extern "C"
