// init: reading its arguments, bringing the group up once under the group
// lock, and the warnings and report that say what it met.
#include <string>
#include <vector>

#include "group/actuator_group.h"
#include "module/arguments.h"
#include "module/bridge.h"
#include "module/failure_reason.h"
#include "module/fault_types.h"
#include "module/last_error.h"
#include "module/methods.h"
#include "module/report_text.h"
#include "module/reports.h"
#include "state/module_state.h"

namespace {

// Brings the group up and prepares the storage; true when both worked.
// `facts` keeps what a failure met.
bool BringUpModule(int port, int firstId, const InitTuning& tuning, InitFacts& facts) {
  trace::OpenFromEnvironment();
  const auto outcome = g_module.Init(port, firstId, tuning, g_process.LibraryPath());
  const int storage = g_process.PrepareStorage();
  facts.step = g_module.board.Group().failedStep;
  facts.port = port;
  facts.loadError = g_module.loadError;
  facts.storageFailed = storage != 0;
  return storage == 0 && outcome == ModuleState::InitOutcome::Ready;
}

enum class InitResult { AlreadyUp, Up, Failed };

// The text of one bring-up problem, naming its actuator.
std::string ProblemText(const BringUpProblem& p) {
  const std::string leg = "Actuator ID " + std::to_string(p.id);
  switch (p.kind) {
    case BringUpProblem::Kind::NoAnswer: return leg + " did not answer at bring-up; it is not driven";
    case BringUpProblem::Kind::NoDeviceCode: return leg + " answered with device code 0 at bring-up; it is not driven";
    case BringUpProblem::Kind::StrokeMismatch:
      return leg + " reports a " + OneDecimal(p.reportedMm) + " mm stroke, init was given " +
             std::to_string(p.expectedMm) + " mm; its millimetres are scaled to the reported length";
    case BringUpProblem::Kind::WriteRefused:
      return leg + " refused a parameter write at bring-up (answer " + std::to_string(p.result) +
             "); it keeps its own settings";
  }
  return leg;
}

// One PlatformWarning per problem; false when a filter made one an error.
bool WarnOfProblems(const std::vector<BringUpProblem>& problems) {
  const OwnedRef category(PlatformWarningType());
  for (const BringUpProblem& problem : problems) {
    if (PyErr_WarnEx(category.get(), ProblemText(problem).c_str(), 1) != 0) return false;
  }
  return true;
}

// A tuning value out of its range is replaced by its default, as init always
// did; a warning names it, so that a mistyped speed is not a silent one.
// False when a filter made the warning an error.
bool WarnOfFallbacks(const InitTuning& tuning) {
  const OwnedRef category(PlatformWarningType());
  for (const TuningFallback& f : GroupSettings::FallbacksOf(tuning)) {
    if (PyErr_WarnFormat(category.get(), 1, "init: %s=%d is outside %s; %d is used instead", f.argument, f.given,
                         f.allowed.c_str(), f.used) != 0) {
      return false;
    }
  }
  return true;
}

using Slots = std::array<std::int32_t, vteng::kAxes>;

// "COM4 with IDs [0, 1]"
std::string PlatformText(int port, const Slots& slots) {
  std::string text = "COM" + std::to_string(port) + " with IDs [";
  const char* separator = "";
  for (std::size_t id = 0; id < slots.size(); ++id) {
    if (slots[id] == vteng::kNoAxis) continue;
    text += separator + std::to_string(id);
    separator = ", ";
  }
  return text + "]";
}

// A later init changes nothing. One asking for another port or other IDs
// most likely meant to bring up another platform, which would otherwise go
// unnoticed until the wrong legs moved: it is told which platform is up and
// how to bring up another. From the published board, without the group lock;
// a platform closed meanwhile by another thread leaves nothing to compare.
// False when a filter made the warning an error.
bool WarnOfOtherPlatform(int port, const Slots& asked) {
  const GroupStatus up = g_module.board.Read();
  if (up.port == 0) return true;
  Slots running = GroupSettings::MakeEmptySlots();
  for (std::size_t id = 0; id < running.size(); ++id) {
    if (up.axes[id].requested) running[id] = 0;
  }
  if (up.port == port && running == asked) return true;
  const std::string text = "init: the platform is already up on " + PlatformText(up.port, running) +
                           "; this call asked for " + PlatformText(port, asked) +
                           "; it changes nothing (call vtscn.close() first to bring up another)";
  const OwnedRef category(PlatformWarningType());
  return PyErr_WarnEx(category.get(), text.c_str(), 1) == 0;
}

// Runs under the group lock: brings the group up unless another thread's init
// finished while this one waited.
InitResult BringUpOnce(int port, const Slots& slots, int firstId, const InitTuning& tuning, InitFacts& facts) {
  if (g_module.initialized) return InitResult::AlreadyUp;
  g_process.RequestTimerResolution();
  g_module.Request(slots);
  if (!BringUpModule(port, firstId, tuning, facts)) return InitResult::Failed;
  g_module.initialized = true;
  return InitResult::Up;
}

bool ReadInitArguments(const CallArgs& a, int& port, PyObject*& ids, InitTuning& t) {
  static constexpr const char* kKeywords[] = {"port",       "ids",      "stroke", "accel",  "servo_set", "speed",
                                              "home_speed", "reserved", "home",   "center", "verbose",   nullptr};
  return IsArgumentTuple(a.args) &&
         ParseArgs(a, "i|Oiiiiiiiii", kKeywords, &port, &ids, &t.strokeMm, &t.accel, &t.servoParamSet, &t.speed,
                   &t.homeSpeed, &t.reserved, &t.home, &t.center, &t.verbose);
}

// Arguments that can't be read name no platform to compare with: their
// error is let be. A warning a filter made an error, and Ctrl-C or an exit
// heard while they were read, are raised.
bool Unreadable() {
  if (PyErr_Occurred() == nullptr) return true;
  if (PyErr_ExceptionMatches(PyExc_Warning) != 0 || PyErr_ExceptionMatches(PyExc_Exception) == 0) return false;
  PyErr_Clear();
  return true;
}

// A platform is up: True whatever the arguments, as init always answered.
PyObject* AlreadyUp(const CallArgs& a) {
  int port = 0;
  PyObject* ids = nullptr;
  InitTuning unused;
  Slots slots{};
  int firstId = 0;
  if (!ReadInitArguments(a, port, ids, unused) || !ReadInitIds(ids, slots, firstId)) {
    if (!Unreadable()) return nullptr;
  } else if (!WarnOfOtherPlatform(port, slots)) {
    return nullptr;
  }
  Py_RETURN_TRUE;
}

}  // namespace

namespace op {

PyObject* Init(const Method& m, const CallArgs& a) {
  last_error::Clear();
  if (g_module.initialized) return AlreadyUp(a);
  // Every argument is converted before the group lock is taken: a conversion
  // that calls back into the module must not find its own thread holding it.
  int port = 0;
  PyObject* ids = nullptr;
  // Defaults of the tuning values a caller leaves out; the group then applies
  // its own ranges to given and omitted values alike.
  InitTuning t;
  if (!ReadInitArguments(a, port, ids, t)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "Wrong Parameters!");
    return nullptr;
  }
  Slots slots{};
  int firstId = 0;
  if (!ReadInitIds(ids, slots, firstId) || !WarnOfFallbacks(t)) return nullptr;

  InitResult result = InitResult::Failed;
  std::vector<BringUpProblem> problems;
  InitFacts facts;
  facts.nothingRequested = slots == GroupSettings::MakeEmptySlots();
  // Interrupted, the group is gone and init may run again.
  const bridge::CallEnd end = bridge::InGroupCall([&] {
    result = BringUpOnce(port, slots, firstId, t, facts);
    if (result == InitResult::Up && g_module.Group() != nullptr) problems = g_module.Group()->Problems();
  });
  if (end != bridge::CallEnd::Done) return nullptr;
  if (!WarnOfProblems(problems)) return nullptr;
  if (result != InitResult::Failed) Py_RETURN_TRUE;
  last_error::Set({m.name, m.codes.commandFailed, -1, ReasonOfInit(facts)});
  return Report(kInitFailed, m.codes.commandFailed, "init");
}

}  // namespace op
