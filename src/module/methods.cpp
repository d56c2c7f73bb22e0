// The operations of the method table. Each device method and setter runs
// one frame: initialised test, arguments, IDs (and targets) read before the
// group lock is taken, the group operation under it, and the mapping of its
// result to the method's answer.
#include "module/methods.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "group/actuator_group.h"
#include "module/answers.h"
#include "module/bridge.h"
#include "module/failure_reason.h"
#include "module/fault_types.h"
#include "module/last_error.h"
#include "module/reports.h"
#include "motionlib/trace.h"
#include "state/module_state.h"

namespace {

// Read by every call before it takes the group lock; written by init, and
// cleared with the group when the interpreter ends or the process forks.
std::atomic<bool>& g_initialized = g_module.initialized;

// The IDs and, for the millimetre methods, the targets a call addresses,
// read while the interpreter lock is held.
struct Addressed {
  IdList ids;
  MillimetreList mms;  // one per ID, or empty: every ID gets `Targets::mm`
};

bool ReadAddressed(const Targets& t, Addressed& out) {
  if (t.ids != nullptr) {
    if (!ReadIds(t.ids, kMethodIds, out.ids)) return false;
  } else {
    if (!CheckSingleId(t.id)) return false;
    out.ids.Add(t.id);
  }
  return t.mms == nullptr || ReadMillimetres(t.mms, out.ids.size(), out.mms);
}

// Why a frame failed, read from the group under the group lock: a target it
// refused, then the group's or the failing leg's state.
FailureReason ExplainFrame(const Method& m, bool hasMm, const Targets& t, const Addressed& a, int failedId) {
  const ActuatorGroup* group = g_module.Group();
  if (group == nullptr) return {-1, "init has not created the group"};
  for (std::size_t i = 0; hasMm && i < a.ids.size(); ++i) {
    FailureReason why = ReasonOfTarget(*group, a.mms.empty() ? t.mm : a.mms[i], a.ids[i]);
    if (!why.reason.empty()) return why;
  }
  if (bridge::Overtaken()) return ReasonOfTakeover();
  return ReasonOfCommand(*group, m.name, failedId);
}

// A setter's values within what the drive takes, or why not: nothing to
// check for the other frames.
using CheckValues = FailureReason (*)(const int* values);
FailureReason NothingToCheck(const int*) { return {}; }

// The frame every device method and setter runs. `act` answers 0 on failure
// and names the leg that failed in `failedId` when it knows it.
template <class Act>
PyObject* Frame(const Method& m, const CallArgs& given, const ArgumentShape& shape, Act act,
                CheckValues checkValues = NothingToCheck) {
  last_error::Clear();
  if (!g_initialized) return NotInitialised(m);
  Targets targets;
  Addressed addressed;
  if (!ReadTargets(given, shape, targets) || !ReadAddressed(targets, addressed)) return WrongArguments(m);
  int result = 0;
  FailureReason why;
  const bridge::CallEnd end = bridge::InGroupCall([&] {
    int failedId = -1;
    result = act(targets, addressed, failedId);
    if (result != 0) return;
    why = checkValues(targets.values);
    if (why.reason.empty()) why = ExplainFrame(m, shape.hasMm, targets, addressed, failedId);
  });
  if (end != bridge::CallEnd::Done) return nullptr;
  return Answer(m, result, std::move(why));
}

// Runs `act` on the group; false when init never created one.
template <class Act>
int WithGroup(Act act) {
  ActuatorGroup* group = g_module.Group();
  return group != nullptr && act(*group) ? 1 : 0;
}

// Sends one command to each ID in order, back to back; true when it took
// effect on every one of them (each is tried whatever the others did).
template <class Command>
auto OnEachId(Command command) {
  return [command](const Targets& t, const Addressed& a, int& failedId) {
    return WithGroup([&](ActuatorGroup& g) {
      bool all = true;
      for (std::size_t i = 0; i < a.ids.size(); ++i) {
        const double mm = a.mms.empty() ? t.mm : a.mms[i];
        const bool done = command(g, a.ids[i], mm, t.values);
        if (!done && all) failedId = a.ids[i];
        all = done && all;
      }
      return all;
    });
  };
}

// A frame of millimetre targets is checked whole before any leg is sent
// anything: a target the module can tell would be refused refuses the frame.
// Then each leg in order; the first the library refuses ends the frame, whose
// rest would only twist the platform further.
// `together`: one coordinated frame (ActuatorGroup::MoveTogether).
auto ToEachTarget(ActuatorGroup::Move when, bool together = false) {
  return [when, together](const Targets& t, const Addressed& a, int& failedId) {
    return WithGroup([&](ActuatorGroup& g) {
      const auto mmOf = [&](std::size_t i) { return a.mms.empty() ? t.mm : a.mms[i]; };
      // Each leg's step depends on its own position only: the targets found
      // before anything is sent stay right while the others move.
      std::array<std::int32_t, vteng::kAxes> targets{};
      for (std::size_t i = 0; i < a.ids.size(); ++i) {
        if (g.RefusalOfMove(mmOf(i), a.ids[i], &targets[i]) != TargetRefusal::None) return false;
      }
      if (together) {
        return g.MoveTogether(std::span<const int>(a.ids.begin(), a.ids.end()),
                              std::span<const std::int32_t>(targets.data(), a.ids.size()), failedId);
      }
      for (std::size_t i = 0; i < a.ids.size(); ++i) {
        if (!g.MoveToChecked(targets[i], when, a.ids[i])) {
          failedId = a.ids[i];
          return false;
        }
      }
      return true;
    });
  };
}

constexpr const char* kIdKeywords[] = {"id", nullptr};
constexpr const char* kMmKeywords[] = {"mm", "id", nullptr};
constexpr ArgumentShape kIdOnly{"|i", kIdKeywords, false, 0};
constexpr ArgumentShape kMmAndId{"d|i", kMmKeywords, true, 0};

using Move = ActuatorGroup::Move;

// Takes the keyword-only `name` out of the keywords: `rest` then holds the
// others (a copy of them, owned by `copy`), and `value` the one taken (null
// when not given; the caller's keywords hold it).
bool TakeKeyword(const CallArgs& given, const char* name, CallArgs& rest, OwnedRef& copy, PyObject*& value) {
  value = nullptr;
  if (given.kwargs == nullptr || !PyDict_Check(given.kwargs)) return true;
  value = PyDict_GetItemString(given.kwargs, name);
  if (value == nullptr) return true;
  copy.reset(PyDict_Copy(given.kwargs));
  if (copy == nullptr || PyDict_DelItemString(copy.get(), name) != 0) return false;
  rest.kwargs = copy.get();
  return true;
}

// A method with a keyword-only argument of its own, taken aside so that the
// rest parse as for every other frame: `read(value)` converts it when given
// (false: the method's wrong-parameters report), then `run(rest)` runs the
// method with the other arguments.
template <class Read, class Run>
PyObject* WithKeywordAside(const Method& m, const CallArgs& a, const char* name, Read read, Run run) {
  CallArgs rest = a;
  OwnedRef restKeywords;
  return KeptIfEnded(restKeywords, [&]() -> PyObject* {
    PyObject* value = nullptr;
    if (g_initialized && (!TakeKeyword(a, name, rest, restKeywords, value) || (value != nullptr && !read(value)))) {
      last_error::Clear();
      return WrongArguments(m);
    }
    return run(rest);
  });
}

}  // namespace

namespace op {

PyObject* GoHome(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly, OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.GoHome(id); }));
}

PyObject* GoCenter(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly, OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.GoCenter(id); }));
}

PyObject* LoadPosition(const Method& m, const CallArgs& a) { return Frame(m, a, kMmAndId, ToEachTarget(Move::Stored)); }

PyObject* ClearPosition(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly,
               OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.ClearCommand(id); }));
}

PyObject* GoPosition(const Method& m, const CallArgs& a) {
  if (a.kwargs == nullptr) return Frame(m, a, kMmAndId, ToEachTarget(Move::Now));
  int together = 0;
  return WithKeywordAside(
      m, a, "together", [&](PyObject* value) { return (together = PyObject_IsTrue(value)) >= 0; },
      [&](const CallArgs& rest) { return Frame(m, rest, kMmAndId, ToEachTarget(Move::Now, together != 0)); });
}

// The ID is accepted and ignored (no list): the alarm is the group's. It is
// read from what the group published, so a watchdog never waits behind
// another thread's call.
PyObject* CheckScn(const Method& m, const CallArgs& a) {
  last_error::Clear();
  if (!g_initialized) return NotInitialised(m);
  int id = 0;
  if (!IsArgumentTuple(a.args) || !ParseArgs(a, "|i", kIdKeywords, &id)) return WrongArguments(m);
  const GroupFacts group = g_module.board.Group();
  FailureReason why{group.alarmId,
                    (group.alarmId >= 0 ? "ID " + std::to_string(group.alarmId) : std::string("the group")) +
                        " holds alarm " + std::to_string(group.alarm)};
  return Answer(m, group.alarm, std::move(why), group.alarmId);
}

// A list starts every stored move back to back, then waits for all of them.
PyObject* SubmitCheck(const Method& m, const CallArgs& a) {
  WaitLimit limit = ActuatorGroup::kMaxPolls;
  return WithKeywordAside(
      m, a, "timeout", [&](PyObject* value) { return LimitFor(value, limit); },
      [&](const CallArgs& rest) {
        return Frame(m, rest, kIdOnly, [limit](const Targets&, const Addressed& addressed, int&) {
          return WithGroup([&](ActuatorGroup& g) {
            return g.SubmitSafe(std::span<const int>(addressed.ids.begin(), addressed.ids.end()), limit);
          });
        });
      });
}

PyObject* Submit(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly, OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.Submit(id); }));
}

PyObject* SetDefaultSpeed(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly,
               OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.RestoreDefaultSpeeds(id); }));
}

PyObject* SetSpeed(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"speed", "id", nullptr};
  return Frame(
      m, a, {"i|i", kKeywords, false, 1},
      OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeSpeed(v[0], id); }),
      [](const int* v) { return ReasonOfSetting("speed", v[0], ActuatorGroup::kMinSpeed, ActuatorGroup::kMaxSpeed); });
}

PyObject* SetHomeSpeed(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"home_speed", "id", nullptr};
  return Frame(m, a, {"i|i", kKeywords, false, 1},
               OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeHomeSpeed(v[0], id); }),
               [](const int* v) {
                 return ReasonOfSetting("home_speed", v[0], ActuatorGroup::kMinSpeed, ActuatorGroup::kMaxSpeed);
               });
}

PyObject* SetAccel(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"accel", "id", nullptr};
  return Frame(
      m, a, {"i|i", kKeywords, false, 1},
      OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeAccel(v[0], id); }),
      [](const int* v) { return ReasonOfSetting("accel", v[0], ActuatorGroup::kMinAccel, ActuatorGroup::kMaxAccel); });
}

PyObject* SetSpeedAccel(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"speed", "accel", "id", nullptr};
  return Frame(
      m, a, {"ii|i", kKeywords, false, 2},
      OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeSpeedAndAccel(v[0], v[1], id); }),
      [](const int* v) {
        FailureReason why = ReasonOfSetting("speed", v[0], ActuatorGroup::kMinSpeed, ActuatorGroup::kMaxSpeed);
        return why.reason.empty() ? ReasonOfSetting("accel", v[1], ActuatorGroup::kMinAccel, ActuatorGroup::kMaxAccel)
                                  : why;
      });
}

PyObject* Terminate(const Method&, const CallArgs&) {
  last_error::Clear();
  Py_RETURN_TRUE;
}

PyObject* LastError(const Method&, const CallArgs&) { return last_error::AsDict(); }

// ---- device information --------------------------------------------------------

PyObject* GetDeviceInfo(const Method&, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"key", "index", nullptr};
  const char* key = nullptr;
  int index = 0;
  if (a.args == nullptr || !PyTuple_Check(a.args) || !ParseArgs(a, "s|i", kKeywords, &key, &index)) {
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
      const int code = ModuleState::kDeviceType;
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

}  // namespace op

// ---- status and alarm recovery ------------------------------------------------

namespace {

PyObject* MmOrNone(bool known, double mm) {
  if (known) return PyFloat_FromDouble(mm);
  Py_RETURN_NONE;
}

PyObject* Flag(bool value) { return PyBool_FromLong(value ? 1 : 0); }

PyObject* AxisDict(int id, const AxisStatus& a) {
  OwnedRef d(PyDict_New());
  if (d == nullptr) return nullptr;
  const bool ok = PutNew(d.get(), "id", PyLong_FromLong(id)) && PutNew(d.get(), "requested", Flag(a.requested)) &&
                  PutNew(d.get(), "detected", Flag(a.detected)) &&
                  PutNew(d.get(), "device_code", PyLong_FromLong(a.deviceCode)) &&
                  PutNew(d.get(), "stroke_mm", MmOrNone(a.strokeMm > 0.0, a.strokeMm)) &&
                  PutNew(d.get(), "position_mm", MmOrNone(a.positionKnown, a.positionMm)) &&
                  PutNew(d.get(), "pending_mm", MmOrNone(a.pending, a.pendingMm)) &&
                  PutNew(d.get(), "alarm", PyLong_FromLong(a.alarm)) && PutNew(d.get(), "ready", Flag(a.ready)) &&
                  PutNew(d.get(), "homed", Flag(a.homed)) && PutNew(d.get(), "moving", Flag(a.moving));
  return ok ? d.release() : nullptr;
}

const char* StepName(FailedStep step) {
  switch (step) {
    case FailedStep::None: return nullptr;
    case FailedStep::Arguments: return "arguments";
    case FailedStep::Library: return "library";
    case FailedStep::Port: return "port";
    case FailedStep::Interrupted: return "interrupted";
  }
  return nullptr;
}

PyObject* StepOrNone(FailedStep step) {
  const char* name = StepName(step);
  if (name != nullptr) return PyUnicode_FromString(name);
  Py_RETURN_NONE;
}

PyObject* ActuatorList(const GroupStatus& s) {
  OwnedRef list(PyList_New(0));
  if (list == nullptr) return nullptr;
  for (int id = 0; id < vteng::kAxes; ++id) {
    const AxisStatus& a = s.axes[static_cast<std::size_t>(id)];
    if (!a.requested) continue;
    const OwnedRef d(AxisDict(id, a));
    if (d == nullptr || PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* PortOrNone(int port) {
  if (port > 0) return PyUnicode_FromString(("COM" + std::to_string(port)).c_str());
  Py_RETURN_NONE;
}

PyObject* PlatformDict(const GroupStatus& s, bool initialized) {
  OwnedRef d(PyDict_New());
  if (d == nullptr) return nullptr;
  const bool ok =
      PutNew(d.get(), "port", PortOrNone(s.port)) && PutNew(d.get(), "port_open", Flag(s.portOpen)) &&
      PutNew(d.get(), "initialized", Flag(initialized)) && PutNew(d.get(), "ready", Flag(initialized && s.ready)) &&
      PutNew(d.get(), "alarm", PyLong_FromLong(s.alarm)) && PutNew(d.get(), "alarm_id", IntOrNone(s.alarmId)) &&
      PutNew(d.get(), "failed_step", StepOrNone(s.failedStep)) && PutNew(d.get(), "actuators", ActuatorList(s));
  return ok ? d.release() : nullptr;
}

}  // namespace

namespace op {

// Reads only what the group published: no group lock, nothing sent. Not a
// device method: a wrong ID raises without a report.
PyObject* Status(const Method&, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"id", nullptr};
  PyObject* id = Py_None;
  if (!IsArgumentTuple(a.args) || !ParseArgs(a, "|O", kKeywords, &id)) return nullptr;
  const bool initialized = g_initialized;
  const GroupStatus s = g_module.board.Read();
  if (id == Py_None) return PlatformDict(s, initialized);
  if (!PyLong_Check(id) || PyBool_Check(id)) {
    PyErr_SetString(PyExc_TypeError, "Wrong ID must be an integer (0-15) or None");
    return nullptr;
  }
  const long value = PyLong_AsLong(id);
  if (value == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  if (value < 0 || value >= vteng::kAxes) {
    PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15");
    return nullptr;
  }
  const AxisStatus& axis = s.axes[static_cast<std::size_t>(value)];
  if (!axis.requested) {
    PyErr_Format(PyExc_ValueError, "Wrong ID %ld was not initialised by init", value);
    return nullptr;
  }
  return AxisDict(static_cast<int>(value), axis);
}

PyObject* ClearAlarm(const Method& m, const CallArgs&) {
  last_error::Clear();
  if (!g_initialized) return NotInitialised(m);
  int result = 0;
  FailureReason why;
  const bridge::CallEnd end = bridge::InGroupCall([&] {
    result = WithGroup([](ActuatorGroup& g) { return g.ClearAlarm(); });
    const ActuatorGroup* g = g_module.Group();
    if (result == 0 && g != nullptr) why = ReasonOfAlarmLeft(*g);
  });
  if (end != bridge::CallEnd::Done) return nullptr;
  return Answer(m, result, std::move(why));
}

}  // namespace op
