// The module's methods, one row each: the Python name, the codes of the
// reports it prints, the context its wrong-parameters report names, its
// documentation with the signature help() shows, and the operation that runs
// it. The method table, the exported entry points and the reports all come
// from these rows; adding a method is one row plus its operation.
#pragma once

#include <cstddef>
#include <string_view>

#include "module/arguments.h"
#include "module/python.h"

// How a method turns the group's result into its answer.
enum class Outcome {
  NonzeroOrReport,       // 0: "Command Failed" report and False
  NonzeroOrCenterError,  // 0: RuntimeError("Failed to center device.")
  ZeroOrAlarmError,      // not 0: ServoAlarm("Servo alarm detected."), a RuntimeError
};

// The number a report prints after '#'. A method's three codes share a base
// (its family's thousands and its own last digits: 8002 go_home, 7003
// go_position, 10003 clear_position) and differ in the hundreds digit:
// base + 0 not initialised, base + 200 wrong parameters, base + 100 command
// failed. 0: the method never gives that report. A new method takes the next
// free base of the 8000 family (8013 ...), all three codes, and lists them in
// the README's report table; the codes of existing methods never change, as
// scripts match them (some bases are shared: go_center and load_position both
// print 8003 and 8203).
struct ReportCodes {
  int notInitialised;
  int wrongParameters;
  int commandFailed;
};

struct Method;
using Operation = PyObject* (*)(const Method& method, const CallArgs& given);

struct Method {
  const char* name;     // as Python calls it
  const char* context;  // the name the wrong-parameters report prints
  ReportCodes codes;
  Outcome outcome;
  const char* doc;  // "name($module, /, ...)\n--\n\n" and the text
  Operation operation;
  bool takesArguments;  // false: called with none (terminate)
};

namespace op {
PyObject* Init(const Method&, const CallArgs&);
PyObject* Terminate(const Method&, const CallArgs&);
PyObject* Close(const Method&, const CallArgs&);
PyObject* GetDeviceInfo(const Method&, const CallArgs&);
PyObject* GoHome(const Method&, const CallArgs&);
PyObject* GoCenter(const Method&, const CallArgs&);
PyObject* LoadPosition(const Method&, const CallArgs&);
PyObject* ClearPosition(const Method&, const CallArgs&);
PyObject* GoPosition(const Method&, const CallArgs&);
PyObject* CheckScn(const Method&, const CallArgs&);
PyObject* SubmitCheck(const Method&, const CallArgs&);
PyObject* Submit(const Method&, const CallArgs&);
PyObject* SetSpeed(const Method&, const CallArgs&);
PyObject* SetAccel(const Method&, const CallArgs&);
PyObject* SetHomeSpeed(const Method&, const CallArgs&);
PyObject* SetSpeedAccel(const Method&, const CallArgs&);
PyObject* SetDefaultSpeed(const Method&, const CallArgs&);
PyObject* Status(const Method&, const CallArgs&);
PyObject* ClearAlarm(const Method&, const CallArgs&);
PyObject* LastError(const Method&, const CallArgs&);
PyObject* Wait(const Method&, const CallArgs&);
PyObject* Park(const Method&, const CallArgs&);
}  // namespace op

// One row per method, as a table reads best.
// clang-format off
inline constexpr Method kMethods[] = {
    {"init", "init", {0, 0, 1001}, Outcome::NonzeroOrReport,
     "init($module, /, port, ids=0, stroke=0, accel=200, servo_set=7, speed=7800, home_speed=2000, reserved=0, "
     "home=0, center=0, verbose=0)\n--\n\nInitializes manager with varying arguments",
     op::Init, true},
    {"terminate", "terminate", {0, 0, 0}, Outcome::NonzeroOrReport, "terminate($module, /)\n--\n\nCloses VT",
     op::Terminate, false},
    {"close", "close", {0, 0, 0}, Outcome::NonzeroOrReport,
     "close($module, /)\n--\n\nClose the open streams and the port and release the actuators; init may then bring up "
     "a platform again", op::Close, false},
    {"get_device_info", "get_device_info", {0, 0, 0}, Outcome::NonzeroOrReport,
     "get_device_info($module, /, key, index=0)\n--\n\nRetrieve device information.", op::GetDeviceInfo, true},
    {"go_home", "go_home", {8002, 8202, 8102}, Outcome::NonzeroOrReport,
     "go_home($module, /, id=0)\n--\n\nMove device to home position", op::GoHome, true},
    {"go_center", "go_center", {8003, 8203, 0}, Outcome::NonzeroOrCenterError,
     "go_center($module, /, id=0)\n--\n\nMove device to center", op::GoCenter, true},
    {"load_position", "load_by_milimeter", {8003, 8203, 8103}, Outcome::NonzeroOrReport,
     "load_position($module, /, mm, id=0)\n--\n\nload position in memory by given millimeters", op::LoadPosition,
     true},
    {"clear_position", "clear_position", {10003, 10203, 10103}, Outcome::NonzeroOrReport,
     "clear_position($module, /, id=0)\n--\n\nclear position in memory",
     op::ClearPosition, true},
    {"go_position", "jog_by_milimeter", {7003, 7203, 7103}, Outcome::NonzeroOrReport,
     "go_position($module, /, mm, id=0, *, together=False)\n--\n\nJog device by given millimeters",
     op::GoPosition, true},
    {"check_scn", "check_scn", {8004, 8204, 0}, Outcome::ZeroOrAlarmError,
     "check_scn($module, /, id=0)\n--\n\nCheck for servo alarm", op::CheckScn, true},
    {"submit_check", "submit_safe", {8005, 8205, 8105}, Outcome::NonzeroOrReport,
     "submit_check($module, /, id=0, *, timeout=None)\n--\n\nSubmit job and check servo alarm", op::SubmitCheck, true},
    {"submit", "submit", {8006, 8206, 8106}, Outcome::NonzeroOrReport,
     "submit($module, /, id=0)\n--\n\nSubmit job", op::Submit, true},
    {"set_speed", "set_speed", {8008, 8208, 8108}, Outcome::NonzeroOrReport,
     "set_speed($module, /, speed, id=0)\n--\n\nSet the speed (parameter 1028)", op::SetSpeed, true},
    {"set_accel", "set_accel", {8010, 8210, 8110}, Outcome::NonzeroOrReport,
     "set_accel($module, /, accel, id=0)\n--\n\nSet the acceleration (parameter 1029)", op::SetAccel, true},
    {"set_home_speed", "set_home_speed", {8009, 8209, 8109}, Outcome::NonzeroOrReport,
     "set_home_speed($module, /, home_speed, id=0)\n--\n\nSet the home speed (parameter 10)", op::SetHomeSpeed, true},
    {"set_speed_accel", "set_speed_accel", {8011, 8211, 8111}, Outcome::NonzeroOrReport,
     "set_speed_accel($module, /, speed, accel, id=0)\n--\n\nSet the speed and the acceleration", op::SetSpeedAccel,
     true},
    {"set_default_speed", "set_default_speed", {8007, 8207, 8107}, Outcome::NonzeroOrReport,
     "set_default_speed($module, /, id=0)\n--\n\nSet the factory speeds (7800, home 2000)", op::SetDefaultSpeed, true},
    {"status", "status", {0, 0, 0}, Outcome::NonzeroOrReport,
     "status($module, /, id=None)\n--\n\nThe platform, or one actuator, as last known; sends nothing", op::Status,
     true},
    {"clear_alarm", "clear_alarm", {8012, 0, 8112}, Outcome::NonzeroOrReport,
     "clear_alarm($module, /)\n--\n\nReset the actuators' alarms and re-arm the group", op::ClearAlarm, false},
    {"last_error", "last_error", {0, 0, 0}, Outcome::NonzeroOrReport,
     "last_error($module, /)\n--\n\nWhy this thread's last call answered False or printed a report: a dict of "
     "method, code, id and reason; None after a call that succeeded", op::LastError, false},
    {"wait", "wait", {8013, 8213, 8113}, Outcome::NonzeroOrReport,
     "wait($module, /, ids=None, *, timeout=None)\n--\n\nWait until the actuators' last moves have finished (every "
     "actuator init brought up by default); False on an alarm or when timeout seconds run out", op::Wait, true},
    {"park", "park", {8014, 8214, 8114}, Outcome::NonzeroOrReport,
     "park($module, /, ids=None, mm=None, *, timeout=None)\n--\n\nClose the streams over the actuators, move them "
     "together to mm (home, 0 mm, by default) and wait until they arrive", op::Park, true},
};
// clang-format on
inline constexpr std::size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

// The row of the method Python calls `name`; a name that is not in the table
// stops the build.
consteval std::size_t IndexOf(std::string_view name) {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (name == kMethods[i].name) return i;
  }
  throw "no method of that name";
}

// Runs row I with the arguments as Python passes them.
template <std::size_t I>
PyObject* CallRow(PyObject* args, PyObject* kwargs) {
  return kMethods[I].operation(kMethods[I], {args, kwargs});
}
