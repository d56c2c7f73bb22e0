// A call into the group gives the interpreter lock up at its first library
// call or pause and takes it back when it ends; while it waits it takes the
// interpreter back every kHearingSlice to hear Ctrl-C, which the core hears
// of as a request to stop waiting, and to write the console text queued
// meanwhile (console_text.h).
//
// A thread the interpreter ends at its exit does so inside a retake of the
// interpreter lock. Every retake happens with nothing of the call's state
// left to restore, so the unwinding leaves the group lock free and no
// interpreter state of a dead thread behind.
#include "module/bridge.h"

#include <chrono>
#include <cstdint>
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

// The call holding the group lock, as its thread sees it.
struct CallState {
  PyThreadState* released = nullptr;  // the interpreter state given up, or null while holding it
  bool stopRequested = false;         // an interrupt was heard during this call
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

void ReleaseInterpreter(CallState& call) {
  if (call.released == nullptr) call.released = PyEval_SaveThread();
}

// The state is taken out of the call first: a thread ended inside the retake
// leaves nothing to restore a second time.
void RetakeInterpreter(CallState& call) {
  if (call.released != nullptr) PyEval_RestoreThread(std::exchange(call.released, nullptr));
}

// Runs the signal handlers with the interpreter taken back; true when one
// raised (KeyboardInterrupt stays set), with the interpreter still held.
bool InterruptRaised(CallState& call) {
  RetakeInterpreter(call);
  console_text::Flush();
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
  if (group_lock::HeldHere()) {
    PyErr_SetString(PyExc_RuntimeError, kBusyInThisThread);
    return false;
  }
  CallState state;
  if (!group_lock::TryTake()) {
    ReleaseInterpreter(state);
    while (!group_lock::TakeWithin(kHearingSlice)) {
      if (InterruptRaised(state)) {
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

// Open streams stop first (their threads may wait for the group lock). A
// thread the interpreter froze may never give the lock back, so the port is
// closed after a bounded wait for it; the settling pause then can't be
// interrupted, as there is no interpreter left to hear it.
void ModuleAtExit() {
  CloseAllStreams();
  console_text::FlushToC();
  const bool locked = group_lock::TakeWithin(std::chrono::seconds(2));
  // A thread the interpreter ended inside a call left nothing to restore.
  g_call = nullptr;
  g_callState = {};
  g_module.ReleaseGroup();
  if (locked) group_lock::Give();
}

}  // namespace

GroupCall::GroupCall() : m_entered(Enter(m_interrupted)) {}

GroupCall::~GroupCall() {
  if (!m_entered) return;
  CallState ending = LeaveLock();
  RetakeInterpreter(ending);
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
