// The operations of the method table. Each device method and setter runs
// one frame: initialised test, arguments, IDs (and targets) read before the
// group lock is taken, the group operation under it, and the mapping of its
// result to the method's answer.
#include "module/methods.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "group/actuator_group.h"
#include "module/bridge.h"
#include "module/reports.h"
#include "motionlib/trace.h"
#include "state/module_state.h"

namespace {

// Read by every call before it takes the group lock; written by init.
std::atomic<bool> g_initialized{false};

constexpr IdRules kMethodIds{true, true, true};

// The IDs and, for the millimetre methods, the targets a call addresses,
// read while the interpreter lock is held.
struct Addressed {
  std::vector<int> ids;
  std::vector<double> mms;  // one per ID, or empty: every ID gets `Targets::mm`
};

bool ReadAddressed(const Targets& t, Addressed& out) {
  if (t.ids != nullptr) {
    if (!ReadIds(t.ids, kMethodIds, out.ids)) return false;
  } else {
    if (!CheckSingleId(t.id)) return false;
    out.ids.push_back(t.id);
  }
  return t.mms == nullptr || ReadMillimetres(t.mms, out.ids.size(), out.mms);
}

PyObject* Answer(const Method& m, int result) {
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
      PyErr_SetString(PyExc_RuntimeError, "Servo alarm detected.");
      return nullptr;
  }
  Py_RETURN_FALSE;
}

// The frame every device method and setter runs.
template <class Act>
PyObject* Frame(const Method& m, const CallArgs& given, const ArgumentShape& shape, Act act) {
  if (!g_initialized) return Report(kNotInitialised, m.codes.notInitialised);
  Targets targets;
  Addressed addressed;
  if (!ReadTargets(given, shape, targets) || !ReadAddressed(targets, addressed)) {
    return WrongParameters(m.codes.wrongParameters, m.context);
  }
  int result = 0;
  if (!bridge::InGroupCall(m.unknownError, [&] { result = act(targets, addressed); })) return nullptr;
  // Interrupted (KeyboardInterrupt is set): the call stopped waiting.
  if (PyErr_Occurred() != nullptr) return nullptr;
  return Answer(m, result);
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
  return [command](const Targets& t, const Addressed& a) {
    return WithGroup([&](ActuatorGroup& g) {
      bool all = true;
      for (std::size_t i = 0; i < a.ids.size(); ++i) {
        const double mm = a.mms.empty() ? t.mm : a.mms[i];
        all = command(g, a.ids[i], mm, t.values) && all;
      }
      return all;
    });
  };
}

constexpr const char* kIdKeywords[] = {"id", nullptr};
constexpr const char* kMmKeywords[] = {"mm", "id", nullptr};
constexpr ArgumentShape kIdOnly{"|i", kIdKeywords, false, 0};
constexpr ArgumentShape kMmAndId{"d|i", kMmKeywords, true, 0};

using Move = ActuatorGroup::Move;

}  // namespace

namespace op {

PyObject* GoHome(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly, OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.GoHome(id); }));
}

PyObject* GoCenter(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly, OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.GoCenter(id); }));
}

PyObject* LoadPosition(const Method& m, const CallArgs& a) {
  return Frame(m, a, kMmAndId, OnEachId([](ActuatorGroup& g, int id, double mm, const int*) {
                 return g.MoveByMillimeter(mm * 1000.0, Move::Stored, id);
               }));
}

PyObject* ClearPosition(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly,
               OnEachId([](ActuatorGroup& g, int id, double, const int*) { return g.ClearCommand(id); }));
}

PyObject* GoPosition(const Method& m, const CallArgs& a) {
  return Frame(m, a, kMmAndId, OnEachId([](ActuatorGroup& g, int id, double mm, const int*) {
                 return g.MoveByMillimeter(mm * 1000.0, Move::Now, id);
               }));
}

// The ID is accepted and ignored (no list): the alarm is the group's.
PyObject* CheckScn(const Method& m, const CallArgs& a) {
  if (!g_initialized) return Report(kNotInitialised, m.codes.notInitialised);
  int id = 0;
  if (!IsArgumentTuple(a.args) || !ParseArgs(a, "|i", kIdKeywords, &id)) {
    return WrongParameters(m.codes.wrongParameters, m.context);
  }
  int alarm = 0;
  if (!bridge::InGroupCall(m.unknownError, [&] {
        alarm = g_module.Group() != nullptr ? g_module.Group()->StoredAlarm() : 0;
      })) {
    return nullptr;
  }
  return Answer(m, alarm);
}

// A list starts every stored move back to back, then waits for all of them.
PyObject* SubmitCheck(const Method& m, const CallArgs& a) {
  return Frame(m, a, kIdOnly, [](const Targets&, const Addressed& addressed) {
    return WithGroup([&](ActuatorGroup& g) { return g.SubmitSafe(std::span<const int>(addressed.ids)); });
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
  return Frame(m, a, {"i|i", kKeywords, false, 1},
               OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeSpeed(v[0], id); }));
}

PyObject* SetHomeSpeed(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"home_speed", "id", nullptr};
  return Frame(m, a, {"i|i", kKeywords, false, 1},
               OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeHomeSpeed(v[0], id); }));
}

PyObject* SetAccel(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"accel", "id", nullptr};
  return Frame(m, a, {"i|i", kKeywords, false, 1},
               OnEachId([](ActuatorGroup& g, int id, double, const int* v) { return g.ChangeAccel(v[0], id); }));
}

PyObject* SetSpeedAccel(const Method& m, const CallArgs& a) {
  static constexpr const char* kKeywords[] = {"speed", "accel", "id", nullptr};
  return Frame(m, a, {"ii|i", kKeywords, false, 2}, OnEachId([](ActuatorGroup& g, int id, double, const int* v) {
                 return g.ChangeSpeedAndAccel(v[0], v[1], id);
               }));
}

PyObject* Terminate(const Method&, const CallArgs&) { Py_RETURN_TRUE; }

}  // namespace op

// ---- init --------------------------------------------------------------------

namespace {

// Brings the group up and prepares the storage; true when both worked.
bool BringUpModule(int port, int firstId, const InitTuning& tuning) {
  trace::OpenFromEnvironment();
  const auto outcome = g_module.Init(port, firstId, tuning, g_process.LibraryPath());
  const int storage = g_process.PrepareStorage();
  return storage == 0 && outcome == ModuleState::InitOutcome::Ready;
}

enum class InitResult { AlreadyUp, Up, Failed };

// Runs under the group lock: brings the group up unless another thread's init
// finished while this one waited.
InitResult BringUpOnce(int port, const std::array<std::int32_t, vteng::kAxes>& slots, int firstId,
                       const InitTuning& tuning) {
  if (g_initialized) return InitResult::AlreadyUp;
  g_process.RequestTimerResolution();
  g_module.m_requestedIds = slots;
  if (!BringUpModule(port, firstId, tuning)) return InitResult::Failed;
  g_initialized = true;
  return InitResult::Up;
}

}  // namespace

namespace op {

PyObject* Init(const Method& m, const CallArgs& a) {
  if (g_initialized) Py_RETURN_TRUE;
  // Every argument is converted before the group lock is taken: a conversion
  // that calls back into the module must not find its own thread holding it.
  int port = 0;
  PyObject* ids = nullptr;
  // Defaults of the tuning values a caller leaves out; the group then applies
  // its own ranges to given and omitted values alike.
  InitTuning t;
  static constexpr const char* kKeywords[] = {"port",       "ids",      "stroke", "accel",  "servo_set", "speed",
                                              "home_speed", "reserved", "home",   "center", "verbose",   nullptr};
  if (!IsArgumentTuple(a.args) || !ParseArgs(a, "i|Oiiiiiiiii", kKeywords, &port, &ids, &t.strokeMm, &t.accel,
                                             &t.servoParamSet, &t.speed, &t.homeSpeed, &t.reserved, &t.home,
                                             &t.center, &t.verbose)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "Wrong Parameters!");
    return nullptr;
  }
  std::array<std::int32_t, vteng::kAxes> slots{};
  int firstId = 0;
  if (!ReadInitIds(ids, slots, firstId)) return nullptr;

  InitResult result = InitResult::Failed;
  if (!bridge::InGroupCall(m.unknownError, [&] { result = BringUpOnce(port, slots, firstId, t); })) return nullptr;
  if (PyErr_Occurred() != nullptr) return nullptr;  // interrupted: the group is gone, init may run again
  if (result != InitResult::Failed) Py_RETURN_TRUE;
  return Report(kInitFailed, m.codes.commandFailed, "init");
}

// ---- device information --------------------------------------------------------

PyObject* GetDeviceInfo(const Method& m, const CallArgs& a) {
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
      const int code = g_module.m_deviceType;
      return PyLong_FromLong(code >= 1000 ? code / 1000 : code);
    }
    PyErr_SetString(PyExc_ValueError, "Unknown parameter for get_device_info");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, m.unknownError);
  }
  return nullptr;
}

}  // namespace op
