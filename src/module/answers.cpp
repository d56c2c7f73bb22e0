/*
 * Turns a group call's integer result into the Python answer of a method: True, a report, or a
 * raised exception. On failure the thread's last error is recorded first, with the method's name,
 * its code and the reason. NotInitialised and WrongArguments record their own last error and then
 * return the matching report. LimitFor converts a Python timeout into a WaitLimit in whole
 * microseconds.
 */
#include "module/answers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "module/fault_types.h"
#include "module/last_error.h"
#include "module/reports.h"
#include "state/module_state.h"

PyObject* Answer(const Method& m, int result, FailureReason&& why, int alarmId) {
  // For ZeroOrAlarmError, 0 means success. For the other outcomes, any nonzero result means
  // success. For example, a result of 3 under ZeroOrAlarmError fails and raises the servo alarm
  // with 3.
  const bool failed = m.outcome == Outcome::ZeroOrAlarmError ? result != 0 : result == 0;
  if (failed) last_error::Set({m.name, m.codes.commandFailed, why.id, std::move(why.reason)});
  switch (m.outcome) {
    case Outcome::NonzeroOrReport:
      if (result != 0) Py_RETURN_TRUE;
      return Report(kCommandFailed, m.codes.commandFailed);
    case Outcome::NonzeroOrCenterError:
      if (result != 0) Py_RETURN_TRUE;
      PyErr_SetString(PyExc_RuntimeError, "Failed to center device.");
      return nullptr;
    case Outcome::ZeroOrAlarmError:
      if (result == 0) Py_RETURN_TRUE;
      return RaiseServoAlarm(alarmId, result);
  }
  // Reached only for an outcome value that the switch does not list.
  Py_RETURN_FALSE;
}

PyObject* NotInitialised(const Method& m) {
  // The reason comes from the failedStep published on the board, read without waiting for the
  // group.
  const std::string why = ReasonOfNotInitialised(g_module.board.Group().failedStep, g_module.closedByCall);
  last_error::Set({m.name, m.codes.notInitialised, -1, why});
  return Report(kNotInitialised, m.codes.notInitialised);
}

PyObject* WrongArguments(const Method& m) {
  last_error::SetFromException(m.name, m.codes.wrongParameters);
  return WrongParameters(m.codes.wrongParameters, m.context);
}

bool LimitFor(PyObject* timeout, WaitLimit& limit) {
  if (timeout == Py_None) return true;
  const double seconds = PyFloat_AsDouble(timeout);
  // -1.0 together with a pending exception means the conversion failed; that exception is left set
  // for the caller.
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) return false;
  if (!std::isfinite(seconds) || seconds <= 0.0) {
    PyErr_SetString(PyExc_ValueError, "Wrong timeout must be a positive number of seconds");
    return false;
  }
  // Past about 30,000 years a timeout is as good as none, and the clock's
  // arithmetic stays far from overflow.
  constexpr double kLongest = 1e18;
  // Rounded up so that a tiny positive timeout never becomes 0. For example, 0.0000015 s is 1.5
  // µs, which becomes 2 µs.
  const double microseconds = std::min(std::ceil(seconds * 1e6), kLongest);
  limit = WaitLimit::Within(static_cast<std::uint64_t>(microseconds));
  return true;
}
