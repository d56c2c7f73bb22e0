// A call into the group gives the interpreter lock up at its first library
// call or pause and takes it back when it ends; while it waits it takes the
// interpreter back every kHearingSlice to hear Ctrl-C, which the core hears
// of as a request to stop waiting, and to write the console text queued
// meanwhile (console_text.h).
//
// Once the interpreter has begun to end, a thread whose call released it
// never takes it back: taking back an interpreter that is being torn down
// (or is gone, or is a new one) is what aborts a program at its exit. Such a
// call stops waiting as if interrupted, gives the group lock back and parks
// for the rest of the process, touching nothing of Python, so that the exit
// hook can close the streams and the port.
//
// A thread already waiting to take the interpreter back when it begins to
// end may still be ended by the interpreter inside that retake, which unwinds
// it. Every retake happens with nothing of the call's state left to restore,
// so the unwinding leaves the group lock free and no interpreter state of a
// dead thread behind; it stops at the edge of the call (InGroupCall), where
// the thread parks: the method's frame above may own references, and giving
// one back without the interpreter aborts the program.
#include "module/bridge.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "module/console_text.h"
#include "module/group_lock.h"
#include "module/stream.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "state/module_state.h"

namespace bridge {
namespace {

constexpr auto kHearingSlice = std::chrono::milliseconds(20);

// Which life of the interpreter the module serves: it moves on when the
// interpreter begins to end (and again at the exit hook), so that a call
// begun in an earlier life knows its interpreter is gone.
std::atomic<unsigned> g_lifetime{0};

// Moves on when a park takes the legs over: a call begun before it stops
// waiting, so that the park gets the group lock within a hearing slice.
std::atomic<unsigned> g_takeovers{0};

// The call holding the group lock, as its thread sees it.
struct CallState {
  PyThreadState* released = nullptr;  // the interpreter state given up, or null while holding it
  bool stopRequested = false;         // an interrupt was heard during this call
  bool overtaken = false;             // it stopped waiting because a park took over
  unsigned takeovers = 0;             // as the call began
  unsigned lifetime = 0;              // of the interpreter the call was made in
  bool counted = false;               // among the calls under way
  // The clock's start until the first pause: it listens at once, and a call
  // that never pauses reads no clock.
  std::chrono::steady_clock::time_point lastHeard{};
};

// The holder's call; null when it runs without an interpreter (the exit
// hook, the stream). Only the holder touches it.
CallState g_callState;
CallState* g_call = nullptr;

constexpr char kBusyInThisThread[] =
    "vtscn is already busy in this thread: a call can't be made from inside another vtscn call "
    "(a signal handler or an argument's conversion)";

// The interpreter the call was made in has begun to end.
bool Stranded(const CallState& call) { return call.lifetime != g_lifetime.load(std::memory_order_acquire); }

// The calls under way, from entering one until the interpreter is its
// thread's again at its end, so that the interpreter's end can wait for them
// to stop. Each call counts itself once and takes itself off once.
std::atomic<int> g_callsUnderWay{0};

void CountIn(CallState& call) {
  call.counted = true;
  g_callsUnderWay.fetch_add(1, std::memory_order_acq_rel);
}

void CountOut(CallState& call) {
  if (std::exchange(call.counted, false)) g_callsUnderWay.fetch_sub(1, std::memory_order_acq_rel);
}

// The rest of a thread whose interpreter is gone: it holds nothing, and the
// process's end takes it away.
[[noreturn]] void ParkForever(CallState& call) {
  CountOut(call);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void ReleaseInterpreter(CallState& call) {
  if (call.released == nullptr) call.released = PyEval_SaveThread();
}

// The state is taken out of the call first: a thread ended inside the retake
// leaves nothing to restore a second time.
void RetakeInterpreter(CallState& call) {
  if (call.released != nullptr) PyEval_RestoreThread(std::exchange(call.released, nullptr));
}

// Where the thread holds nothing of the module (the group lock given back, or
// not taken yet): a stranded call goes no further.
void RetakeOrPark(CallState& call) {
  if (call.released != nullptr && Stranded(call)) ParkForever(call);
  RetakeInterpreter(call);
  CountOut(call);
}

// Runs the signal handlers with the interpreter taken back; true when one
// raised (KeyboardInterrupt stays set), or a signal handler's exception came
// out of writing the queued console text, with the interpreter still held.
bool InterruptRaised(CallState& call) {
  RetakeInterpreter(call);
  if (!console_text::WriteQueued()) return true;
  return PyErr_CheckSignals() != 0;
}

// Pauses in slices, listening whenever a slice's worth of time has gone by
// since the last time, however short each pause is. Once an interrupt was
// heard the call's remaining pauses (the settling after closing the port)
// run whole.
void PauseHearingInterrupts(std::uint32_t ms) {
  CallState* call = g_call;
  if (call == nullptr) return plat::Sys().Pause(ms);
  ReleaseInterpreter(*call);
  constexpr auto kSliceMs = static_cast<std::uint32_t>(kHearingSlice.count());
  while (ms > 0) {
    const std::uint32_t slice = ms < kSliceMs ? ms : kSliceMs;
    plat::Sys().Pause(slice);
    ms -= slice;
    if (call->stopRequested) continue;
    if (call->takeovers != g_takeovers.load(std::memory_order_acquire)) {
      call->stopRequested = call->overtaken = true;
      return;
    }
    if (Stranded(*call)) {
      // Stops the wait without the interpreter; the call ends and parks.
      call->stopRequested = true;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - call->lastHeard < kHearingSlice) continue;
    call->lastHeard = now;
    call->stopRequested = InterruptRaised(*call);
    ReleaseInterpreter(*call);
    if (call->stopRequested) return;
  }
}

// Ends holding the group lock with the interpreter released, or holding
// nothing with the exception set (`interrupted` when a signal handler raised).
bool Enter(bool& interrupted) {
  if (RefusedAsBusyHere()) return false;
  CallState state;
  state.lifetime = g_lifetime.load(std::memory_order_acquire);
  state.takeovers = g_takeovers.load(std::memory_order_acquire);
  CountIn(state);
  if (!group_lock::TryTake()) {
    ReleaseInterpreter(state);
    while (!group_lock::TakeWithin(kHearingSlice)) {
      if (Stranded(state)) ParkForever(state);
      if (InterruptRaised(state)) {
        CountOut(state);
        interrupted = true;
        return false;
      }
      ReleaseInterpreter(state);
    }
  }
  g_callState = state;
  g_call = &g_callState;
  return true;
}

CallState LeaveLock() {
  g_call = nullptr;
  CallState ending = std::exchange(g_callState, {});
  group_lock::Give();
  return ending;
}

bool g_exitHooksRegistered = false;  // for the interpreter's present life

// Open streams stop first (their threads may wait for the group lock). A
// call still waiting stops and gives the lock back; a thread the interpreter
// ended inside a call gave it back as it unwound. The wait for the lock is
// bounded all the same, and the port closed after it; the settling pause
// then can't be interrupted, as there is no interpreter left to hear it.
void ModuleAtExit() {
  g_lifetime.fetch_add(1, std::memory_order_acq_rel);
  CloseAllStreams();
  console_text::FlushToC();
  const bool locked = group_lock::TakeWithin(std::chrono::seconds(2));
  // A thread the interpreter ended inside a call left nothing to restore.
  g_call = nullptr;
  g_callState = {};
  g_module.ReleaseGroup();
  if (locked) group_lock::Give();
  g_exitHooksRegistered = false;
}

constexpr auto kStopWait = std::chrono::seconds(1);

// Until every call under way has stopped and parked (a stranded call
// does at its next hearing slice, or once its library call returns), or
// `kStopWait` went by; without the interpreter, so that a thread already
// waiting to take it back gets it, and then stops as the others do.
void WaitForCallsToStop() {
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (g_callsUnderWay.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Run by the interpreter's atexit, with the interpreter whole: after the
// non-daemon threads were joined, before the interpreter ends the others.
// From here on the calls still waiting are stranded; they stop before the
// interpreter goes on to end, so that none is ended inside a retake.
PyObject* InterpreterEnding(PyObject*, PyObject*) {
  g_lifetime.fetch_add(1, std::memory_order_acq_rel);
  PyThreadState* saved = PyEval_SaveThread();
  WaitForCallsToStop();
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef g_endingDef = {"_vtscn_interpreter_ending", InterpreterEnding, METH_NOARGS, nullptr};

// False with nothing set when atexit can't take it: the exit hook then
// strands the waiting calls itself, later.
void RegisterEndingNotice() {
  const OwnedRef atexit(PyImport_ImportModule("atexit"));
  const OwnedRef notice(atexit != nullptr ? PyCFunction_NewEx(&g_endingDef, nullptr, nullptr) : nullptr);
  const OwnedRef done(notice != nullptr ? PyObject_CallMethod(atexit.get(), "register", "O", notice.get()) : nullptr);
  if (done == nullptr) PyErr_Clear();
}

// For each life of the interpreter: an embedding program may end it and
// start another, whose end must close the port again.
void RegisterExitHooks() {
  if (g_exitHooksRegistered) return;
  g_exitHooksRegistered = Py_AtExit(ModuleAtExit) == 0;
  if (g_exitHooksRegistered) RegisterEndingNotice();
}

// ---- fork ------------------------------------------------------------------

void BeforeFork() {
  HoldStreamsForFork();
  console_text::HoldForFork();
}

void AfterForkInParent() {
  console_text::ReleaseAfterFork();
  ReleaseStreamsAfterFork();
}

// The child's one thread is the one that forked: the stream threads, the
// calls of other threads and the lock they held stayed in the parent, and so
// does the platform. The child starts as at load; its exit hook closes
// nothing of the parent's.
void AfterForkInChild() {
  console_text::ForgetInChild();
  ForgetStreamsInChild();
  group_lock::ForgetInChild();
  g_call = nullptr;
  g_callState = {};
  g_callsUnderWay.store(0, std::memory_order_relaxed);
  g_module.ForgetInChild();
}

}  // namespace

void TakeOver() { g_takeovers.fetch_add(1, std::memory_order_acq_rel); }

bool Overtaken() { return g_call != nullptr && g_call->overtaken; }

bool RefusedAsBusyHere() {
  if (!group_lock::HeldHere()) return false;
  PyErr_SetString(PyExc_RuntimeError, kBusyInThisThread);
  return true;
}

GroupCall::GroupCall() : m_entered(Enter(m_interrupted)) {}

GroupCall::~GroupCall() {
  if (!m_entered) return;
  CallState ending = LeaveLock();
  RetakeInterpreter(ending);
  CountOut(ending);
}

void GroupCall::Leave() {
  CallState ending = LeaveLock();
  m_entered = false;
  RetakeOrPark(ending);
  // A signal handler's exception from the text stays set: the methods raise
  // what is set when the call ends.
  static_cast<void>(console_text::WriteQueued());
}

// A call ended while it waited for the lock, or as it took the interpreter
// back at its end, already has its count given up for lost: the interpreter
// ends threads only after the calls under way were waited for.
void ParkEndedThread() {
  CallState ending;
  if (group_lock::HeldHere()) ending = LeaveLock();
  ParkForever(ending);
}

void Install() {
  RegisterExitHooks();
  if (host::Live().pause != nullptr) return;
  plat::Sys().AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
  host::Live() = {
      PauseHearingInterrupts,
      [] { return g_call != nullptr && g_call->stopRequested; },
      [] {
        if (g_call != nullptr) ReleaseInterpreter(*g_call);
      },
  };
  // Queued: text written by the group lock's holder (it may have released the
  // interpreter) and by the stream's threads (they never hold it).
  console_text::Install([] { return group_lock::HeldHere() || group_lock::NativeThreadHere(); });
}

}  // namespace bridge
