// The Python face of the module: methods, exported entry points, error
// reports, the information queries and the exit hook. The only file that
// includes Python.h; everything it does to the actuators goes through the
// module state in the core.
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "group/actuator_group.h"
#include "platform/console.h"
#include "state/module_state.h"
#include "motionlib/trace.h"

// A thread the interpreter ends at its exit is unwound through our frames
// (glibc's thread cancellation); a catch-all must let that pass, or the
// process aborts.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define VTSCN_LET_THREAD_EXIT_PASS \
  catch (abi::__forced_unwind&) {  \
    throw;                         \
  }
#else
#define VTSCN_LET_THREAD_EXIT_PASS
#endif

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

// Read by every call before it takes the group lock; written by init.
std::atomic<bool> g_bInitialized{false};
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

// ---- one call at a time, without holding the interpreter ------------------------
//
// Every call into the actuator group (each method, each setter, init and the
// exit hook) runs under the module's one group lock, so that the group's
// state is touched by one thread at a time and each call is atomic towards
// the others. A call gives the interpreter lock up at its first motion-library
// call or pause and takes it back when it ends; while it waits it takes the
// interpreter back briefly every kHearingSlice to hear an interrupt (Ctrl-C),
// which the core hears of as a request to stop waiting.
//
// A thread the interpreter ends at its exit does so inside a retake of the
// interpreter lock. Every retake happens with nothing of the call's state
// left to restore, so the unwinding leaves the group lock free and no
// interpreter state of a dead thread behind.

constexpr auto kHearingSlice = std::chrono::milliseconds(20);

// The call holding the group lock, as its thread sees it.
struct CallState {
  PyThreadState* released = nullptr;  // the interpreter state given up, or null while holding it
  bool stopRequested = false;         // an interrupt was heard during this call
  std::chrono::steady_clock::time_point lastHeard{};
};

std::timed_mutex g_groupLock;
// The thread holding the group lock, so that a call from inside another call
// of the same thread (a signal handler, an argument's conversion) is refused
// instead of waiting for itself.
std::atomic<std::thread::id> g_groupOwner{};
// The call of the thread holding the group lock; g_call is null when the
// holder runs without an interpreter (the exit hook). Only the holder reads or
// writes them.
CallState g_callState;
CallState* g_call = nullptr;
void (*g_nativePause)(std::uint32_t) = nullptr;

void ReleaseInterpreter(CallState& call) {
  if (call.released == nullptr) call.released = PyEval_SaveThread();
}

// The state is taken out of the call first: a thread ended inside the retake
// leaves nothing to restore a second time.
void RetakeInterpreter(CallState& call) {
  if (call.released != nullptr) PyEval_RestoreThread(std::exchange(call.released, nullptr));
}

void ReleaseBeforeLibraryCall() {
  if (g_call != nullptr) ReleaseInterpreter(*g_call);
}

// Takes the interpreter back to run the signal handlers, then gives it up
// again; true when a handler raised (KeyboardInterrupt stays set).
bool HearInterrupt(CallState& call) {
  call.lastHeard = std::chrono::steady_clock::now();
  RetakeInterpreter(call);
  const bool heard = PyErr_CheckSignals() != 0;
  ReleaseInterpreter(call);
  if (heard) call.stopRequested = true;
  return heard;
}

// Pauses in slices; an interrupt is listened for whenever a slice's worth of
// time has gone by since the last time, however short each pause is. Once
// one was heard, the call's remaining pauses (the settling after closing the
// port) run whole.
void PauseHearingInterrupts(std::uint32_t ms) {
  CallState* call = g_call;
  if (call == nullptr) {
    g_nativePause(ms);
    return;
  }
  ReleaseInterpreter(*call);
  constexpr auto kSliceMs = static_cast<std::uint32_t>(kHearingSlice.count());
  while (ms > 0) {
    const std::uint32_t slice = ms < kSliceMs ? ms : kSliceMs;
    g_nativePause(slice);
    ms -= slice;
    if (call->stopRequested) continue;
    if (std::chrono::steady_clock::now() - call->lastHeard >= kHearingSlice && HearInterrupt(*call)) return;
  }
}

bool StopRequestedByInterrupt() { return g_call != nullptr && g_call->stopRequested; }

// Hands the core what it needs to let the interpreter run; once per process.
void InstallInterpreterHooks() {
  if (g_nativePause != nullptr) return;
  g_nativePause = plat::Sys().Pause;
  plat::Sys().Pause = PauseHearingInterrupts;
  plat::Sys().StopRequested = StopRequestedByInterrupt;
  motion::g_callHooks = {ReleaseBeforeLibraryCall, nullptr};
}

constexpr char kBusyInThisThread[] =
    "vtscn is already busy in this thread: a call can't be made from inside another vtscn call "
    "(a signal handler or an argument's conversion)";

// Holds the group lock for one call. A thread that finds it taken waits for
// it with the interpreter released, hearing interrupts; a call refused or
// interrupted here has sent nothing and leaves its exception set. Leave()
// retakes the interpreter outside any destructor: a thread the interpreter
// ends there unwinds from an ordinary frame.
class GroupCall {
 public:
  GroupCall() : m_entered(Enter()) {}
  // Reached without Leave() only by a thread ended inside the call, which
  // took the interpreter back itself.
  ~GroupCall() {
    if (!m_entered) return;
    CallState ending = LeaveLock();
    RetakeInterpreter(ending);
  }
  GroupCall(const GroupCall&) = delete;
  GroupCall& operator=(const GroupCall&) = delete;
  bool Entered() const { return m_entered; }
  void Leave() {
    CallState ending = LeaveLock();
    m_entered = false;
    RetakeInterpreter(ending);
  }

 private:
  static bool Enter() {
    if (g_groupOwner.load() == std::this_thread::get_id()) {
      PyErr_SetString(PyExc_RuntimeError, kBusyInThisThread);
      return false;
    }
    CallState state;
    if (!g_groupLock.try_lock() && !WaitForLock(state)) return false;
    g_groupOwner.store(std::this_thread::get_id());
    state.lastHeard = std::chrono::steady_clock::now();
    g_callState = state;
    g_call = &g_callState;
    return true;
  }
  // Ends holding the lock with the interpreter released, or holding nothing
  // with the handler's exception set.
  static bool WaitForLock(CallState& state) {
    ReleaseInterpreter(state);
    while (!g_groupLock.try_lock_for(kHearingSlice)) {
      RetakeInterpreter(state);
      if (PyErr_CheckSignals() != 0) return false;
      ReleaseInterpreter(state);
    }
    return true;
  }
  static CallState LeaveLock() {
    CallState ending = std::exchange(g_callState, {});
    g_call = nullptr;
    g_groupOwner.store(std::thread::id{});
    g_groupLock.unlock();
    return ending;
  }

  bool m_entered;
};

// Runs `body` under the group lock. False, with the exception set, when the
// call was refused, interrupted before it got the lock, or the body threw
// (the exception's text, or `unknownError`, as a RuntimeError).
template <class Body>
bool InGroupCall(const char* unknownError, Body body) {
  std::exception_ptr failure;
  {
    GroupCall call;
    if (!call.Entered()) return false;
    try {
      body();
    } VTSCN_LET_THREAD_EXIT_PASS catch (...) {
      failure = std::current_exception();
    }
    call.Leave();
  }
  if (!failure) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, unknownError);
  }
  return false;
}

bool CheckSingleId(int id);
bool ReadIdList(PyObject* list, std::vector<int>& ids);

// The actuators a call addresses: its one ID argument, or a list of IDs
// given in that place.
struct Targets {
  int id = 0;
  PyObject* list = nullptr;  // borrowed from the arguments
};

// The frame every device method and setter runs: initialised test, argument
// parsing, ID test, the group operation under the group lock and an
// exception guard, and the mapping of its result.
template <class Parse, class Act>
PyObject* Frame(const Method& m, Parse parse, Act act) {
  if (!g_bInitialized) return Report(kNotInitialised, m.notInitialised);
  Targets targets;
  if (!parse(targets)) {
    // The parser's exception stays set; the report comes first.
    Py_XDECREF(Report(kWrongParameters, m.wrongParameters, m.context));
    return nullptr;
  }
  std::vector<int> listed;  // one ID needs no allocation: it is its own span
  if (m.addressesId && !(targets.list != nullptr ? ReadIdList(targets.list, listed) : CheckSingleId(targets.id))) {
    Py_XDECREF(Report(kWrongParameters, m.wrongParameters, m.context));
    return nullptr;
  }
  const auto ids = targets.list != nullptr ? std::span<const int>(listed) : std::span<const int>(&targets.id, 1);
  int result = 0;
  if (!InGroupCall(m.unknownError, [&] { result = act(ids); })) return nullptr;
  // Interrupted (KeyboardInterrupt is set): the call stopped waiting.
  if (PyErr_Occurred() != nullptr) return nullptr;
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

// The arguments a caller gave: positional ones, and keywords (null when
// none, as from the exported entry points).
struct CallArgs {
  PyObject* args;
  PyObject* kwargs;
};

// The same arguments with the value at position `at` (or keyword `key`)
// replaced by 0, new references; false with the exception set on failure.
bool WithIdZero(const CallArgs& given, Py_ssize_t at, const char* key, CallArgs& copy) {
  const Py_ssize_t count = PyTuple_Size(given.args);
  copy = {PyTuple_New(count), given.kwargs != nullptr ? PyDict_Copy(given.kwargs) : nullptr};
  if (copy.args == nullptr || (given.kwargs != nullptr && copy.kwargs == nullptr)) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = i == at ? PyLong_FromLong(0) : PyTuple_GetItem(given.args, i);
    if (value == nullptr) return false;
    if (i != at) Py_INCREF(value);
    PyTuple_SetItem(copy.args, i, value);  // takes the reference
  }
  if (at >= count && copy.kwargs != nullptr) {
    PyObject* zero = PyLong_FromLong(0);
    const bool set = zero != nullptr && PyDict_SetItemString(copy.kwargs, key, zero) == 0;
    Py_XDECREF(zero);
    return set;
  }
  return true;
}

// Parses with the method's own format. A list given where the ID goes
// (position `idAt`, or the keyword "id") is taken aside and an ID 0 parsed in
// its place, so that every other argument is checked exactly as for one ID.
template <class StrictParse>
bool ParseWithIdList(const CallArgs& given, Py_ssize_t idAt, Targets& targets, StrictParse strict) {
  PyObject* item = PyTuple_Size(given.args) > idAt ? PyTuple_GetItem(given.args, idAt)
                   : given.kwargs != nullptr   ? PyDict_GetItemString(given.kwargs, "id")
                                               : nullptr;
  if (item == nullptr || !PyList_Check(item)) return strict(given);
  CallArgs copy{nullptr, nullptr};
  const bool parsed = WithIdZero(given, idAt, "id", copy) && strict(copy);
  Py_XDECREF(copy.args);
  Py_XDECREF(copy.kwargs);
  targets.list = item;
  return parsed;
}

// The format's values from positional arguments, or from keywords too when
// there are any; a positional call parses exactly as it always did.
template <class... Values>
bool ParseArgs(const CallArgs& given, const char* format, const char* const* keywords, Values*... values) {
  if (given.kwargs == nullptr || PyDict_Size(given.kwargs) == 0) {
    return PyArg_ParseTuple(given.args, format, values...) != 0;
  }
  return PyArg_ParseTupleAndKeywords(given.args, given.kwargs, format, const_cast<char**>(keywords), values...) != 0;
}

// A native caller may hand the entry point anything as its arguments.
bool IsArgumentTuple(PyObject* args) {
  if (args != nullptr && PyTuple_Check(args)) return true;
  PyErr_SetString(PyExc_TypeError, "the arguments must be a tuple");
  return false;
}

// One ID: 0 to 15 and brought up by init. Sets the exception otherwise.
bool CheckSingleId(int id) {
  // An ID outside the group's 16 slots is refused before anything is sent.
  if (!ActuatorGroup::ValidId(id)) {
    PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15");
    return false;
  }
  // An actuator init did not bring up was never read, synced or homed.
  if (!g_module.Requested(id)) {
    PyErr_Format(PyExc_ValueError, "Wrong ID %d was not initialised by init", id);
    return false;
  }
  return true;
}

// A list of IDs: not empty, every item an int, 0 to 15 and brought up by
// init; the first bad item is named with its index and value.
bool ReadIdList(PyObject* list, std::vector<int>& ids) {
  const Py_ssize_t count = PyList_Size(list);
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "Wrong ids list must not be empty");
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed; i is within the list
    if (!PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError, "Wrong ids[%zd] Value %R must be an integer", i, item);
      return false;
    }
    const long id = AsLong32(item);
    if (static_cast<unsigned long>(id) > 15u) {
      PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %R is out of range (0-15)", i, item);
      return false;
    }
    if (!g_module.Requested(static_cast<int>(id))) {
      PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %ld was not initialised by init", i, id);
      return false;
    }
    // A second command to the same actuator in one call would find the first
    // one's work done (a stored move already started) and answer for it.
    if (std::find(ids.begin(), ids.end(), static_cast<int>(id)) != ids.end()) {
      PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %ld is given twice", i, id);
      return false;
    }
    ids.push_back(static_cast<int>(id));
  }
  return true;
}

// Reads the arguments with the method's format and keyword names, whose last
// value is the ID (at position `idAt`), or a list of IDs in that place.
template <class... Values>
auto Parser(const CallArgs& given, const char* const* keywords, const char* format, Values*... values) {
  const auto idAt = static_cast<Py_ssize_t>(sizeof...(Values));
  return [=](Targets& t) {
    if (!IsArgumentTuple(given.args)) return false;
    return ParseWithIdList(given, idAt, t, [&](const CallArgs& a) {
      return ParseArgs(a, format, keywords, values..., &t.id);
    });
  };
}

// The settling pause here is not interruptible: there is no interpreter left
// to hear an interrupt. A thread the interpreter froze at its exit may never
// give the group lock back, so the port is closed after a bounded wait for it.
void ModuleAtExit() {
  const bool locked = g_groupLock.try_lock_for(std::chrono::seconds(2));
  // No interpreter to release or to hear an interrupt; a thread the
  // interpreter ended inside a call left none of its state to restore.
  g_call = nullptr;
  g_callState = {};
  g_module.ReleaseGroup();
  if (locked) g_groupLock.unlock();
}

using Move = ActuatorGroup::Move;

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
  return [command](std::span<const int> ids) {
    return WithGroup([&](ActuatorGroup& g) {
      bool all = true;
      for (int id : ids) all = command(g, id) && all;
      return all;
    });
  };
}

}  // namespace

// ---- error reports -----------------------------------------------------------

PyObject* BuildEx(const char* message, int code, const char* function, const char* param1, const char* param2,
                  const char* param3) {
  try {
    const std::string text = FormatReport(message, code, function, param1, param2, param3);
    ConsolePrint("Error %s\n", text.c_str());
  } catch (const std::bad_alloc&) {
    ConsolePrint("Error %s\n", "Unknown error occurred.");
  }
  Py_RETURN_FALSE;
}

// ---- init and terminate --------------------------------------------------------

namespace {

// Marks the IDs `ids` names as requested (all others not; none given: ID 0),
// or sets the exception init raises for it. `firstId` is the single ID
// given, else 0.
bool ParseIds(PyObject* ids, std::array<std::int32_t, vteng::kAxes>& slots, int& firstId) {
  slots = GroupSettings::MakeEmptySlots();
  firstId = 0;
  if (ids == nullptr) {
    slots[0] = 0;
    return true;
  }
  if (PyLong_Check(ids)) {
    const long id = AsLong32(ids);
    if (static_cast<unsigned long>(id) > 15u) {
      PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15 or a list of IDs");
      return false;
    }
    slots[static_cast<std::size_t>(id)] = 0;
    firstId = static_cast<int>(id);
    return true;
  }
  if (!PyList_Check(ids)) {
    PyErr_SetString(PyExc_TypeError, "Wrong ids must be an integer (0-15) or a list of integers");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_Size(ids); ++i) {
    PyObject* item = PyList_GetItem(ids, i);
    if (item == nullptr || !PyLong_Check(item)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Wrong ids list must only contain integers");
      return false;
    }
    const long id = AsLong32(item);
    if (static_cast<unsigned long>(id) > 15u) {
      PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %ld is out of range (0-15)", i, id);
      return false;
    }
    slots[static_cast<std::size_t>(id)] = 0;
  }
  return true;
}

// Brings the group up and prepares the storage; true when both worked.
bool BringUpModule(int port, int firstId, const InitTuning& tuning) {
  trace::OpenFromEnvironment();
  const auto outcome = g_module.Init(port, firstId, tuning, g_process.LibraryPath());
  const int storage = g_process.PrepareStorage();
  return storage == 0 && outcome == ModuleState::InitOutcome::Ready;
}

}  // namespace

namespace {

// What init's group call ended with.
enum class InitResult { AlreadyUp, Up, Failed };

// Runs under the group lock: brings the group up unless another thread's init
// finished while this one waited.
InitResult BringUpOnce(int port, const std::array<std::int32_t, vteng::kAxes>& slots, int firstId,
                       const InitTuning& tuning) {
  if (g_bInitialized) return InitResult::AlreadyUp;
  g_process.RequestTimerResolution();
  g_module.m_requestedIds = slots;
  if (!BringUpModule(port, firstId, tuning)) return InitResult::Failed;
  g_bInitialized = true;
  return InitResult::Up;
}

PyObject* Init(PyObject* args, PyObject* kwargs) {
  if (g_bInitialized) Py_RETURN_TRUE;
  // Every argument is converted before the group lock is taken: a conversion
  // that calls back into the module must not find its own thread holding it.
  int port = 0;
  PyObject* ids = nullptr;
  // Defaults of the tuning values a caller leaves out; the group then applies
  // its own ranges to given and omitted values alike.
  InitTuning t;
  static constexpr const char* kKeywords[] = {"port",       "ids",      "stroke", "accel",  "servo_set", "speed",
                                              "home_speed", "reserved", "home",   "center", "verbose",   nullptr};
  if (args == nullptr || !PyTuple_Check(args) ||
      !ParseArgs({args, kwargs}, "i|Oiiiiiiiii", kKeywords, &port, &ids, &t.strokeMm, &t.accel, &t.servoParamSet,
                 &t.speed, &t.homeSpeed, &t.reserved, &t.home, &t.center, &t.verbose)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "Wrong Parameters!");
    return nullptr;
  }
  std::array<std::int32_t, vteng::kAxes> slots{};
  int firstId = 0;
  if (!ParseIds(ids, slots, firstId)) return nullptr;

  InitResult result = InitResult::Failed;
  if (!InGroupCall("Unknown error in Init", [&] { result = BringUpOnce(port, slots, firstId, t); })) return nullptr;
  if (PyErr_Occurred() != nullptr) return nullptr;  // interrupted: the group is gone, init may run again
  if (result != InitResult::Failed) Py_RETURN_TRUE;
  return Report(kInitFailed, 1001, "init");
}

}  // namespace

PyObject* PyDev_InitMgr(PyObject*, PyObject* args) { return Init(args, nullptr); }

PyObject* PyDev_VTClose(PyObject*, PyObject*) { Py_RETURN_TRUE; }

// ---- device information ----------------------------------------------------------

namespace {

PyObject* GetDeviceInfo(PyObject* args, PyObject* kwargs) {
  static constexpr const char* kKeywords[] = {"key", "index", nullptr};
  const char* key = nullptr;
  int index = 0;
  if (args == nullptr || !PyTuple_Check(args) || !ParseArgs({args, kwargs}, "s|i", kKeywords, &key, &index)) {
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

}  // namespace

PyObject* PyGetDeviceInfo(PyObject*, PyObject* args) { return GetDeviceInfo(args, nullptr); }

// ---- motion methods and setters ------------------------------------------------------
//
// Each takes its arguments by position or by name. Each ID argument also
// takes a list of IDs: the command goes to each in order, and the answer is
// True only when it took effect on all of them.

namespace {

constexpr const char* kIdKeywords[] = {"id", nullptr};
constexpr const char* kMmKeywords[] = {"mm", "id", nullptr};

PyObject* GoHome(PyObject* args, PyObject* kwargs) {
  return Frame(kGoHome, Parser({args, kwargs}, kIdKeywords, "|i"),
               OnEachId([](ActuatorGroup& g, int id) { return g.GoHome(id); }));
}

PyObject* GoCenter(PyObject* args, PyObject* kwargs) {
  return Frame(kGoCenter, Parser({args, kwargs}, kIdKeywords, "|i"),
               OnEachId([](ActuatorGroup& g, int id) { return g.GoCenter(id); }));
}

PyObject* LoadPosition(PyObject* args, PyObject* kwargs) {
  double mm = 0.0;
  return Frame(kLoadPosition, Parser({args, kwargs}, kMmKeywords, "d|i", &mm), OnEachId([&](ActuatorGroup& g, int id) {
                 return g.MoveByMillimeter(mm * 1000.0, Move::Stored, id);
               }));
}

PyObject* ClearPosition(PyObject* args, PyObject* kwargs) {
  return Frame(kClearPosition, Parser({args, kwargs}, kIdKeywords, "|i"),
               OnEachId([](ActuatorGroup& g, int id) { return g.ClearCommand(id); }));
}

PyObject* GoPosition(PyObject* args, PyObject* kwargs) {
  double mm = 0.0;
  return Frame(kGoPosition, Parser({args, kwargs}, kMmKeywords, "d|i", &mm), OnEachId([&](ActuatorGroup& g, int id) {
                 return g.MoveByMillimeter(mm * 1000.0, Move::Now, id);
               }));
}

// The ID is accepted and ignored (no list): the alarm is the group's.
PyObject* CheckScn(PyObject* args, PyObject* kwargs) {
  return Frame(
      kCheckScn,
      [&](Targets& t) { return IsArgumentTuple(args) && ParseArgs({args, kwargs}, "|i", kIdKeywords, &t.id); },
      [](std::span<const int>) { return g_module.Group() != nullptr ? g_module.Group()->StoredAlarm() : 0; });
}

// A list starts every stored move back to back, then waits for all of them.
PyObject* SubmitCheck(PyObject* args, PyObject* kwargs) {
  return Frame(kSubmitCheck, Parser({args, kwargs}, kIdKeywords, "|i"), [](std::span<const int> ids) {
    return WithGroup([&](ActuatorGroup& g) { return g.SubmitSafe(ids); });
  });
}

PyObject* Submit(PyObject* args, PyObject* kwargs) {
  return Frame(kSubmit, Parser({args, kwargs}, kIdKeywords, "|i"),
               OnEachId([](ActuatorGroup& g, int id) { return g.Submit(id); }));
}

PyObject* SetDefaultSpeed(PyObject* args, PyObject* kwargs) {
  return Frame(kSetDefaultSpeed, Parser({args, kwargs}, kIdKeywords, "|i"),
               OnEachId([](ActuatorGroup& g, int id) { return g.RestoreDefaultSpeeds(id); }));
}

PyObject* SetSpeed(PyObject* args, PyObject* kwargs) {
  static constexpr const char* kKeywords[] = {"speed", "id", nullptr};
  int speed = 0;
  return Frame(kSetSpeed, Parser({args, kwargs}, kKeywords, "i|i", &speed),
               OnEachId([&](ActuatorGroup& g, int id) { return g.ChangeSpeed(speed, id); }));
}

PyObject* SetHomeSpeed(PyObject* args, PyObject* kwargs) {
  static constexpr const char* kKeywords[] = {"home_speed", "id", nullptr};
  int homeSpeed = 0;
  return Frame(kSetHomeSpeed, Parser({args, kwargs}, kKeywords, "i|i", &homeSpeed),
               OnEachId([&](ActuatorGroup& g, int id) { return g.ChangeHomeSpeed(homeSpeed, id); }));
}

PyObject* SetAccel(PyObject* args, PyObject* kwargs) {
  static constexpr const char* kKeywords[] = {"accel", "id", nullptr};
  int accel = 0;
  return Frame(kSetAccel, Parser({args, kwargs}, kKeywords, "i|i", &accel),
               OnEachId([&](ActuatorGroup& g, int id) { return g.ChangeAccel(accel, id); }));
}

PyObject* SetSpeedAccel(PyObject* args, PyObject* kwargs) {
  static constexpr const char* kKeywords[] = {"speed", "accel", "id", nullptr};
  int speed = 0;
  int accel = 0;
  return Frame(kSetSpeedAccel, Parser({args, kwargs}, kKeywords, "ii|i", &speed, &accel),
               OnEachId([&](ActuatorGroup& g, int id) { return g.ChangeSpeedAndAccel(speed, accel, id); }));
}

// The method table's calling form (arguments by position and by name) for a
// function that takes both.
template <PyObject* (*Call)(PyObject*, PyObject*)>
PyObject* ByPositionOrName(PyObject*, PyObject* args, PyObject* kwargs) {
  return Call(args, kwargs);
}

template <PyObject* (*Call)(PyObject*, PyObject*)>
PyCFunction WithKeywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ByPositionOrName<Call>));
}

}  // namespace

// The exported entry points: arguments by position only, as native callers
// pass them.
PyObject* PyDev_GoHome(PyObject*, PyObject* args) { return GoHome(args, nullptr); }
PyObject* PyDev_GoCenter(PyObject*, PyObject* args) { return GoCenter(args, nullptr); }
PyObject* PyDev_LoadByMillimeter(PyObject*, PyObject* args) { return LoadPosition(args, nullptr); }
PyObject* PyDev_ClearCommand(PyObject*, PyObject* args) { return ClearPosition(args, nullptr); }
PyObject* PyDev_JogByMillimeter(PyObject*, PyObject* args) { return GoPosition(args, nullptr); }
PyObject* PyDev_CheckServoAlarm(PyObject*, PyObject* args) { return CheckScn(args, nullptr); }
PyObject* PyDev_SubmitSafe(PyObject*, PyObject* args) { return SubmitCheck(args, nullptr); }
PyObject* PyDev_Submit(PyObject*, PyObject* args) { return Submit(args, nullptr); }
PyObject* PyDev_SetDefaultSpeed(PyObject*, PyObject* args) { return SetDefaultSpeed(args, nullptr); }
PyObject* PyDev_SetSpeed(PyObject*, PyObject* args) { return SetSpeed(args, nullptr); }
PyObject* PyDev_SetHomeSpeed(PyObject*, PyObject* args) { return SetHomeSpeed(args, nullptr); }
PyObject* PyDev_SetAccel(PyObject*, PyObject* args) { return SetAccel(args, nullptr); }
PyObject* PyDev_SetSpeedAccel(PyObject*, PyObject* args) { return SetSpeedAccel(args, nullptr); }

// ---- module definition -------------------------------------------------------------

namespace {

// Each documentation string starts with the signature help() and
// inspect.signature show; __doc__ gives the text after it.
PyMethodDef g_methods[] = {
    {"init", WithKeywords<Init>(), METH_VARARGS | METH_KEYWORDS,
     "init($module, /, port, ids=0, stroke=0, accel=200, servo_set=7, speed=7800, home_speed=2000, reserved=0, "
     "home=0, center=0, verbose=0)\n--\n\nInitializes manager with varying arguments"},
    {"terminate", PyDev_VTClose, METH_NOARGS, "terminate($module, /)\n--\n\nCloses VT"},
    {"get_device_info", WithKeywords<GetDeviceInfo>(), METH_VARARGS | METH_KEYWORDS,
     "get_device_info($module, /, key, index=0)\n--\n\nRetrieve device information."},
    {"go_home", WithKeywords<GoHome>(), METH_VARARGS | METH_KEYWORDS,
     "go_home($module, /, id=0)\n--\n\nMove device to home position"},
    {"go_center", WithKeywords<GoCenter>(), METH_VARARGS | METH_KEYWORDS,
     "go_center($module, /, id=0)\n--\n\nMove device to center"},
    {"load_position", WithKeywords<LoadPosition>(), METH_VARARGS | METH_KEYWORDS,
     "load_position($module, /, mm, id=0)\n--\n\nload position in memory by given millimeters"},
    {"clear_position", WithKeywords<ClearPosition>(), METH_VARARGS | METH_KEYWORDS,
     "clear_position($module, /, id=0)\n--\n\nclear position in memory"},
    {"go_position", WithKeywords<GoPosition>(), METH_VARARGS | METH_KEYWORDS,
     "go_position($module, /, mm, id=0)\n--\n\nJog device by given millimeters"},
    {"check_scn", WithKeywords<CheckScn>(), METH_VARARGS | METH_KEYWORDS,
     "check_scn($module, /, id=0)\n--\n\nCheck for servo alarm"},
    {"submit_check", WithKeywords<SubmitCheck>(), METH_VARARGS | METH_KEYWORDS,
     "submit_check($module, /, id=0)\n--\n\nSubmit job and check servo alarm"},
    {"submit", WithKeywords<Submit>(), METH_VARARGS | METH_KEYWORDS,
     "submit($module, /, id=0)\n--\n\nSubmit job"},
    {"set_speed", WithKeywords<SetSpeed>(), METH_VARARGS | METH_KEYWORDS,
     "set_speed($module, /, speed, id=0)\n--\n\nSet the speed (parameter 1028)"},
    {"set_accel", WithKeywords<SetAccel>(), METH_VARARGS | METH_KEYWORDS,
     "set_accel($module, /, accel, id=0)\n--\n\nSet the acceleration (parameter 1029)"},
    {"set_home_speed", WithKeywords<SetHomeSpeed>(), METH_VARARGS | METH_KEYWORDS,
     "set_home_speed($module, /, home_speed, id=0)\n--\n\nSet the home speed (parameter 10)"},
    {"set_speed_accel", WithKeywords<SetSpeedAccel>(), METH_VARARGS | METH_KEYWORDS,
     "set_speed_accel($module, /, speed, accel, id=0)\n--\n\nSet the speed and the acceleration"},
    {"set_default_speed", WithKeywords<SetDefaultSpeed>(), METH_VARARGS | METH_KEYWORDS,
     "set_default_speed($module, /, id=0)\n--\n\nSet the factory speeds (7800, home 2000)"},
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
  g_process.TakeNamedLock();
  g_process.RequestTimerResolution();
  InstallInterpreterHooks();
  if (!g_atExitRegistered && Py_AtExit(ModuleAtExit) == 0) g_atExitRegistered = true;
  return module;
}
