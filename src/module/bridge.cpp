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
//
// The console text the group writes meanwhile is queued (console_text.h) and
// written out each time the interpreter is taken back.
#include "module/bridge.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "module/console_text.h"
#include "module/stream.h"
#include "motionlib/call.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "state/module_state.h"

namespace bridge {
namespace {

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

constexpr char kBusyInThisThread[] =
    "vtscn is already busy in this thread: a call can't be made from inside another vtscn call "
    "(a signal handler or an argument's conversion)";

// ---- the group lock -----------------------------------------------------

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
  console_text::Flush();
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
    plat::Sys().Pause(ms);
    return;
  }
  ReleaseInterpreter(*call);
  constexpr auto kSliceMs = static_cast<std::uint32_t>(kHearingSlice.count());
  while (ms > 0) {
    const std::uint32_t slice = ms < kSliceMs ? ms : kSliceMs;
    plat::Sys().Pause(slice);
    ms -= slice;
    if (call->stopRequested) continue;
    if (std::chrono::steady_clock::now() - call->lastHeard >= kHearingSlice && HearInterrupt(*call)) return;
  }
}

bool StopRequestedByInterrupt() { return g_call != nullptr && g_call->stopRequested; }

// The group lock's holder queues its console text: it may not hold the
// interpreter, and its text must not interleave with another thread's.
bool HoldsGroupLockHere() { return g_groupOwner.load() == std::this_thread::get_id(); }

bool Enter() {
  if (g_groupOwner.load() == std::this_thread::get_id()) {
    PyErr_SetString(PyExc_RuntimeError, kBusyInThisThread);
    return false;
  }
  CallState state;
  if (!g_groupLock.try_lock()) {
    // Ends holding the lock with the interpreter released, or holding
    // nothing with the handler's exception set.
    ReleaseInterpreter(state);
    while (!g_groupLock.try_lock_for(kHearingSlice)) {
      RetakeInterpreter(state);
      console_text::Flush();
      if (PyErr_CheckSignals() != 0) return false;
      ReleaseInterpreter(state);
    }
  }
  // lastHeard stays at the clock's start: a call's first pause listens at
  // once, and a call that never pauses reads no clock.
  g_groupOwner.store(std::this_thread::get_id());
  g_callState = state;
  g_call = &g_callState;
  return true;
}

CallState LeaveLock() {
  CallState ending = std::exchange(g_callState, {});
  g_call = nullptr;
  g_groupOwner.store(std::thread::id{});
  g_groupLock.unlock();
  return ending;
}

// The settling pause here is not interruptible: there is no interpreter left
// to hear an interrupt. Open streams stop first (their threads may be waiting
// for the group lock). A thread the interpreter froze at its exit may never
// give the group lock back, so the port is closed after a bounded wait for it.
void ModuleAtExit() {
  CloseAllStreams();
  console_text::FlushToC();
  const bool locked = g_groupLock.try_lock_for(std::chrono::seconds(2));
  // No interpreter to release or to hear an interrupt; a thread the
  // interpreter ended inside a call left none of its state to restore.
  g_call = nullptr;
  g_callState = {};
  g_module.ReleaseGroup();
  if (locked) g_groupLock.unlock();
}

}  // namespace

GroupCall::GroupCall() : m_entered(Enter()) {}

GroupCall::~GroupCall() {
  if (!m_entered) return;
  CallState ending = LeaveLock();
  RetakeInterpreter(ending);
}

// g_call stays null: a native thread's pauses are plain pauses.
NativeGroupCall::NativeGroupCall(const std::atomic<bool>& giveUp) : m_entered(false) {
  while (!giveUp.load()) {
    if (g_groupLock.try_lock_for(kHearingSlice)) {
      // As the owner its console text is queued for the interpreter, never
      // written through it from this thread.
      g_groupOwner.store(std::this_thread::get_id());
      m_entered = true;
      return;
    }
  }
}

NativeGroupCall::~NativeGroupCall() {
  if (!m_entered) return;
  g_groupOwner.store(std::thread::id{});
  g_groupLock.unlock();
}

void GroupCall::Leave() {
  CallState ending = LeaveLock();
  m_entered = false;
  RetakeInterpreter(ending);
  console_text::Flush();
}

void Install() {
  static bool exitHookRegistered = false;
  if (!exitHookRegistered) exitHookRegistered = Py_AtExit(ModuleAtExit) == 0;
  if (host::Live().pause != nullptr) return;
  host::Live() = {PauseHearingInterrupts, StopRequestedByInterrupt, ReleaseBeforeLibraryCall};
  console_text::Install(HoldsGroupLockHere);
}

}  // namespace bridge
