// The Python face of the module: methods, exported entry points, error
// reports, the information queries and the exit hook. The only file that
// includes Python.h; everything it does to the actuators goes through the
// module state in the core.
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <exception>
#include <new>
#include <string>

#include "group/actuator_group.h"
#include "platform/console.h"
#include "state/module_state.h"
#include "motionlib/trace.h"

extern "C" {
PyObject* BuildEx(const char* message, int code, const char* function, const char* param1, const char* param2,
                  const char* param3);
PyObject* PyDev_InitMgr(PyObject* self, PyObject* args);
PyObject* PyDev_VTClose(PyObject* self, PyObject* args);
PyObject* PyGetDeviceInfo(PyObject* self, PyObject* args);
PyObject* PyDev_GoHome(PyObject* self, PyObject* args);
PyObject* PyDev_GoCenter(PyObject* self, PyObject* args);
PyObject* PyDev_LoadByMillimeter(PyObject* self, PyObject* args);
PyObject* PyDev_ClearCommand(PyObject* self, PyObject* args);
PyObject* PyDev_JogByMillimeter(PyObject* self, PyObject* args);
PyObject* PyDev_CheckServoAlarm(PyObject* self, PyObject* args);
PyObject* PyDev_SubmitSafe(PyObject* self, PyObject* args);
PyObject* PyDev_Submit(PyObject* self, PyObject* args);
PyObject* PyDev_SetDefaultSpeed(PyObject* self, PyObject* args);
PyObject* PyDev_SetSpeed(PyObject* self, PyObject* args);
PyObject* PyDev_SetHomeSpeed(PyObject* self, PyObject* args);
PyObject* PyDev_SetAccel(PyObject* self, PyObject* args);
PyObject* PyDev_SetSpeedAccel(PyObject* self, PyObject* args);
}

namespace {

bool g_bInitialized = false;
bool g_atExitRegistered = false;

constexpr char kNotInitialised[] = "Error: Base Class Not Found Or Not Initialized!\n";
constexpr char kWrongParameters[] = "Error: Wrong Number Of Parameter(s)\n";
constexpr char kCommandFailed[] = "Error: Command Failed!\n";
constexpr char kInitFailed[] = "error: device init failed!";

PyObject* Report(const char* message, int code, const char* function = nullptr) {
  return BuildEx(message, code, function, nullptr, nullptr, nullptr);
}

// How a method turns the group's result into its answer.
enum class Outcome {
  NonzeroOrReport,     // 0: "Command Failed" report and False
  NonzeroOrCenterError,
  ZeroOrAlarmError,
};

struct Method {
  const char* context;  // the name the wrong-parameters report prints
  int notInitialised;
  int wrongParameters;
  int commandFailed;
  Outcome outcome;
  const char* unknownError;
  bool addressesId;  // check_scn accepts an ID and ignores it
};

constexpr Method kGoHome{"go_home", 8002, 8202, 8102, Outcome::NonzeroOrReport, "Unknown error in Go Home", true};
constexpr Method kGoCenter{"go_center", 8003, 8203, 0, Outcome::NonzeroOrCenterError, "Unknown error in Go Center",
                           true};
constexpr Method kLoadPosition{"load_by_milimeter", 8003, 8203, 8103, Outcome::NonzeroOrReport,
                               "Unknown error in Load By Millimeter", true};
constexpr Method kClearPosition{"clear_position", 10003, 10203, 10103, Outcome::NonzeroOrReport,
                                "Unknown error in clear position", true};
constexpr Method kGoPosition{"jog_by_milimeter", 7003, 7203, 7103, Outcome::NonzeroOrReport,
                             "Unknown error in Jog By Millimeter", true};
constexpr Method kCheckScn{"check_scn", 8004, 8204, 0, Outcome::ZeroOrAlarmError, "Unknown error in Check Servo Alarm",
                           false};
constexpr Method kSubmitCheck{"submit_safe", 8005, 8205, 8105, Outcome::NonzeroOrReport, "Unknown error in Submit Safe",
                              true};
constexpr Method kSubmit{"submit", 8006, 8206, 8106, Outcome::NonzeroOrReport, "Unknown error in Submit", true};
constexpr Method kSetDefaultSpeed{"set_default_speed", 8007, 8207, 8107, Outcome::NonzeroOrReport,
                                  "Unknown error in Set Default Speed", true};
constexpr Method kSetSpeed{"set_speed", 8008, 8208, 8108, Outcome::NonzeroOrReport, "Unknown error in Set Speed", true};
constexpr Method kSetHomeSpeed{"set_home_speed", 8009, 8209, 8109, Outcome::NonzeroOrReport,
                               "Unknown error in Set Home Speed", true};
constexpr Method kSetAccel{"set_accel", 8010, 8210, 8110, Outcome::NonzeroOrReport, "Unknown error in Set Accel", true};
constexpr Method kSetSpeedAccel{"set_speed_accel", 8011, 8211, 8111, Outcome::NonzeroOrReport,
                                "Unknown error in Set Speed And Accel", true};

// The frame every device method and setter runs: initialised test, argument
// parsing, ID test, the group operation under an exception guard, and the
// mapping of its result.
template <class Parse, class Act>
PyObject* Frame(const Method& m, Parse parse, const int& id, Act act) {
  if (!g_bInitialized) return Report(kNotInitialised, m.notInitialised);
  if (!parse()) {
    // The parser's exception stays set; the report comes first.
    Py_XDECREF(Report(kWrongParameters, m.wrongParameters, m.context));
    return nullptr;
  }
  // An ID outside the group's 16 slots is refused before anything is sent.
  if (m.addressesId && !ActuatorGroup::ValidId(id)) {
    Py_XDECREF(Report(kWrongParameters, m.wrongParameters, m.context));
    PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15");
    return nullptr;
  }
  // An actuator init did not bring up was never read, synced or homed.
  if (m.addressesId && !g_module.Requested(id)) {
    Py_XDECREF(Report(kWrongParameters, m.wrongParameters, m.context));
    PyErr_Format(PyExc_ValueError, "Wrong ID %d was not initialised by init", id);
    return nullptr;
  }
  int result = 0;
  try {
    result = act();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, m.unknownError);
    return nullptr;
  }
  switch (m.outcome) {
    case Outcome::NonzeroOrReport:
      if (result != 0) Py_RETURN_TRUE;
      return Report(kCommandFailed, m.commandFailed);
    case Outcome::NonzeroOrCenterError:
      if (result != 0) Py_RETURN_TRUE;
      PyErr_SetString(PyExc_RuntimeError, "Failed to center device.");
      return nullptr;
    case Outcome::ZeroOrAlarmError:
      if (result == 0) Py_RETURN_TRUE;
      PyErr_SetString(PyExc_RuntimeError, "Servo alarm detected.");
      return nullptr;
  }
  Py_RETURN_FALSE;
}

// Reads an int object the way a C long of 32 bits would hold it: a value
// that doesn't fit, or a failed conversion, reads as -1.
long AsLong32(PyObject* value) {
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return -1;
  }
  return (v < INT_MIN || v > INT_MAX) ? -1 : v;
}

void ModuleAtExit() { g_module.ReleaseGroup(); }

}  // namespace

// ---- error reports -----------------------------------------------------------

PyObject* BuildEx(const char* message, int code, const char* function, const char* param1, const char* param2,
                  const char* param3) {
  static std::string lastReport;  // the latest report; each one replaces it
  try {
    lastReport.clear();
    lastReport = FormatReport(message, code, function, param1, param2, param3);
    ConsolePrint("Error %s\n", lastReport.c_str());
  } catch (const std::bad_alloc&) {
    ConsolePrint("Error %s\n", "Unknown error occurred.");
  }
  Py_RETURN_FALSE;
}

// ---- init and terminate --------------------------------------------------------

PyObject* PyDev_InitMgr(PyObject*, PyObject* args) {
  if (g_bInitialized) Py_RETURN_TRUE;
  plat::Sys().RequestTimerResolution();
  const Py_ssize_t given = PyTuple_Size(args);
  for (auto& slot : g_module.m_requestedIds) slot = -1;

  int port = 0;
  PyObject* ids = nullptr;
  // Defaults of the tuning integers a caller leaves out; Configure then
  // applies its own ranges to given and omitted values alike.
  int p[ModuleState::kTuning] = {0, 200, 7, 7800, 2000, 0, 0, 0, 0};
  if (!PyArg_ParseTuple(args, "i|Oiiiiiiiii", &port, &ids, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7],
                        &p[8])) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "Wrong Parameters!");
    return nullptr;
  }

  int firstId = 0;
  if (given == 1) {
    g_module.m_requestedIds[0] = 0;
  } else if (PyLong_Check(ids)) {
    const long id = AsLong32(ids);
    if (static_cast<unsigned long>(id) > 15u) {
      PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15 or a list of IDs");
      return nullptr;
    }
    g_module.m_requestedIds[id] = 0;
    firstId = static_cast<int>(id);
  } else if (PyList_Check(ids)) {
    for (Py_ssize_t i = 0; i < PyList_Size(ids); ++i) {
      PyObject* item = PyList_GetItem(ids, i);
      if (item == nullptr || !PyLong_Check(item)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Wrong ids list must only contain integers");
        return nullptr;
      }
      const long id = AsLong32(item);
      if (static_cast<unsigned long>(id) > 15u) {
        PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %ld is out of range (0-15)", i, id);
        return nullptr;
      }
      g_module.m_requestedIds[id] = 0;
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "Wrong ids must be an integer (0-15) or a list of integers");
    return nullptr;
  }

  try {
    trace::OpenFromEnvironment();
    const int code = g_module.InitManager(port, firstId, p);
    const int storage = g_process.PrepareStorage();
    if (storage == 0 && code == 2) {
      g_bInitialized = true;
      Py_RETURN_TRUE;
    }
    return Report(kInitFailed, 1001, "init");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown error in Init");
  }
  return nullptr;
}

PyObject* PyDev_VTClose(PyObject*, PyObject*) { Py_RETURN_TRUE; }

// ---- device information ----------------------------------------------------------

PyObject* PyGetDeviceInfo(PyObject*, PyObject* args) {
  const char* key = nullptr;
  int index = 0;
  if (!PyArg_ParseTuple(args, "s|i", &key, &index)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "Invalid parameter for get_device_info");
    return nullptr;
  }
  try {
    // A to Z only: the process locale must not change which keys match.
    std::string folded = key;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded == "version") return PyUnicode_FromString(VTSCN_VERSION " (Full)");
    if (folded == "name") return PyUnicode_FromString("vtscn");
    if (folded == "ticks") return PyLong_FromLong(static_cast<std::int32_t>(plat::Sys().TickCount()));
    if (folded == "type") {
      const int code = g_module.m_deviceType;
      return PyLong_FromLong(code >= 1000 ? code / 1000 : code);
    }
    PyErr_SetString(PyExc_ValueError, "Unknown parameter for get_device_info");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown error in get_device_info");
  }
  return nullptr;
}

// ---- motion methods ----------------------------------------------------------------

PyObject* PyDev_GoHome(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kGoHome, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardGoHome(id); });
}

PyObject* PyDev_GoCenter(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kGoCenter, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardGoCenter(id); });
}

PyObject* PyDev_LoadByMillimeter(PyObject*, PyObject* args) {
  double mm = 0.0;
  int id = 0;
  return Frame(
      kLoadPosition, [&] { return PyArg_ParseTuple(args, "d|i", &mm, &id) != 0; }, id,
      [&] { return g_module.ForwardMove(mm * 1000.0, 1, id); });
}

PyObject* PyDev_ClearCommand(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kClearPosition, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardClearCommand(id); });
}

PyObject* PyDev_JogByMillimeter(PyObject*, PyObject* args) {
  double mm = 0.0;
  int id = 0;
  return Frame(
      kGoPosition, [&] { return PyArg_ParseTuple(args, "d|i", &mm, &id) != 0; }, id,
      [&] { return g_module.ForwardMove(mm * 1000.0, 0, id); });
}

PyObject* PyDev_CheckServoAlarm(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kCheckScn, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardCheckServoAlarm(); });
}

PyObject* PyDev_SubmitSafe(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kSubmitCheck, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardSubmitSafe(id); });
}

PyObject* PyDev_Submit(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kSubmit, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardSubmit(id); });
}

// ---- setters for native callers ------------------------------------------------------

PyObject* PyDev_SetDefaultSpeed(PyObject*, PyObject* args) {
  int id = 0;
  return Frame(
      kSetDefaultSpeed, [&] { return PyArg_ParseTuple(args, "|i", &id) != 0; }, id,
      [&] { return g_module.ForwardSetDefaultSpeed(id); });
}

PyObject* PyDev_SetSpeed(PyObject*, PyObject* args) {
  int speed = 0;
  int id = 0;
  return Frame(
      kSetSpeed, [&] { return PyArg_ParseTuple(args, "i|i", &speed, &id) != 0; }, id,
      [&] { return g_module.ForwardSetSpeed(speed, id); });
}

PyObject* PyDev_SetHomeSpeed(PyObject*, PyObject* args) {
  int homeSpeed = 0;
  int id = 0;
  return Frame(
      kSetHomeSpeed, [&] { return PyArg_ParseTuple(args, "i|i", &homeSpeed, &id) != 0; }, id,
      [&] { return g_module.ForwardSetHomeSpeed(homeSpeed, id); });
}

PyObject* PyDev_SetAccel(PyObject*, PyObject* args) {
  int accel = 0;
  int id = 0;
  return Frame(
      kSetAccel, [&] { return PyArg_ParseTuple(args, "i|i", &accel, &id) != 0; }, id,
      [&] { return g_module.ForwardSetAccel(accel, id); });
}

PyObject* PyDev_SetSpeedAccel(PyObject*, PyObject* args) {
  int speed = 0;
  int accel = 0;
  int id = 0;
  return Frame(
      kSetSpeedAccel, [&] { return PyArg_ParseTuple(args, "ii|i", &speed, &accel, &id) != 0; }, id,
      [&] { return g_module.ForwardSetSpeedAccel(speed, accel, id); });
}

// ---- module definition -------------------------------------------------------------

namespace {

PyMethodDef g_methods[] = {
    {"init", PyDev_InitMgr, METH_VARARGS, "Initializes manager with varying arguments"},
    {"terminate", PyDev_VTClose, METH_NOARGS, "Closes VT"},
    {"get_device_info", PyGetDeviceInfo, METH_VARARGS, "Retrieve device information."},
    {"go_home", PyDev_GoHome, METH_VARARGS, "Move device to home position"},
    {"go_center", PyDev_GoCenter, METH_VARARGS, "Move device to center"},
    {"load_position", PyDev_LoadByMillimeter, METH_VARARGS, "load position in memory by given millimeters"},
    {"clear_position", PyDev_ClearCommand, METH_VARARGS, "clear position in memory"},
    {"go_position", PyDev_JogByMillimeter, METH_VARARGS, "Jog device by given millimeters"},
    {"check_scn", PyDev_CheckServoAlarm, METH_VARARGS, "Check for servo alarm"},
    {"submit_check", PyDev_SubmitSafe, METH_VARARGS, "Submit job and check servo alarm"},
    {"submit", PyDev_Submit, METH_VARARGS, "Submit job"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_moduleDef = {
    PyModuleDef_HEAD_INIT, "vtscn", "Manages SCN5 and SCN6 devices", -1, g_methods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vtscn() {
  if (!Py_IsInitialized()) {
    ConsolePrint("Python interpreter not initialized");
    return nullptr;
  }
  PyObject* module = PyModule_Create2(&g_moduleDef, 3);
  if (module == nullptr) return nullptr;
  if (!g_atExitRegistered && Py_AtExit(ModuleAtExit) == 0) g_atExitRegistered = true;
  return module;
}
