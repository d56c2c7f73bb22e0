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
// The module's console text (reports, bring-up lines, listings) goes to
// sys.stdout and the alarm notice to sys.stderr, so that Python programs can
// capture them. A group call's text is queued, since the call may not hold
// the interpreter, and written each time the interpreter is taken back (every
// hearing slice, and when the call ends); text written outside a group call
// with the interpreter held goes out at once. Without a usable stream (None,
// a write that raises, or no interpreter any more) the text goes to the C
// runtime's stream as before.
#include "module/bridge.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

void (*g_nativeConsoleWrite)(const char*, std::size_t) = nullptr;

// Text waiting for the interpreter, per stream, in the order it was written.
struct PendingText {
  std::string out;
  std::string err;
};
std::mutex g_pendingLock;
PendingText g_pending;

constexpr char kBusyInThisThread[] =
    "vtscn is already busy in this thread: a call can't be made from inside another vtscn call "
    "(a signal handler or an argument's conversion)";

// ---- console text -------------------------------------------------------

enum class Stream { Out, Err };

void WriteToC(Stream stream, const std::string& text) {
  if (text.empty()) return;
  if (stream == Stream::Out) {
    g_nativeConsoleWrite(text.data(), text.size());
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

// Set with text queued, so that the end of every call (most queue nothing)
// reads one flag rather than taking the lock.
std::atomic<bool> g_anyPending{false};

PendingText TakePending() {
  if (!g_anyPending.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> hold(g_pendingLock);
  g_anyPending.store(false, std::memory_order_relaxed);
  return std::exchange(g_pending, {});
}

void Queue(Stream stream, const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_pendingLock);
  (stream == Stream::Out ? g_pending.out : g_pending.err).append(text, length);
  g_anyPending.store(true, std::memory_order_release);
}

// Calls stream.<method>(argument...); false with the exception set when it
// raised.
bool CallStreamMethod(PyObject* stream, const char* method, PyObject* argument) {
  PyObject* bound = PyObject_GetAttrString(stream, method);
  if (bound == nullptr) return false;
  PyObject* result = PyObject_CallFunctionObjArgs(bound, argument, nullptr);
  Py_DECREF(bound);
  Py_XDECREF(result);
  return result != nullptr;
}

// Drops the exception a stream's write or flush raised. An interrupt that
// arrived during it is made pending again, so the program still hears it.
void DropWriteError() {
  const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  PyErr_Clear();
  if (interrupted) PyErr_SetInterrupt();
}

// Writes `text` to sys.stdout or sys.stderr and flushes it; false when there
// is no such stream (None) or its write raised, the text then unwritten.
bool WriteToPython(Stream stream, const std::string& text) {
  PyObject* target = PySys_GetObject(stream == Stream::Out ? "stdout" : "stderr");
  if (target == nullptr || target == Py_None) return false;
  Py_INCREF(target);  // a write may rebind sys.stdout and drop the last reference
  PyObject* line = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  const bool written = line != nullptr && CallStreamMethod(target, "write", line);
  Py_XDECREF(line);
  if (!written) DropWriteError();
  // The text is in the stream either way once write() took it: a flush that
  // fails must not send it twice.
  if (written && !CallStreamMethod(target, "flush", nullptr)) DropWriteError();
  Py_DECREF(target);
  return written;
}

void WriteThroughInterpreter(Stream stream, const std::string& text) {
  if (text.empty()) return;
  if (!WriteToPython(stream, text)) WriteToC(stream, text);
}

// With the interpreter held: writes out whatever is queued, leaving the
// caller's own exception (a heard interrupt, the call's error) as it was.
void FlushPending() {
  PendingText text = TakePending();
  if (text.out.empty() && text.err.empty()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  WriteThroughInterpreter(Stream::Out, text.out);
  WriteThroughInterpreter(Stream::Err, text.err);
  PyErr_Restore(type, value, traceback);
}

// No interpreter any more (the exit hook, after finalisation): what is still
// queued goes first, to the C streams.
void FlushPendingToC() {
  const PendingText text = TakePending();
  WriteToC(Stream::Out, text.out);
  WriteToC(Stream::Err, text.err);
}

// Inside this thread's group call the interpreter may be released: queue.
// Outside one the face holds the interpreter: write now, after anything
// queued before.
void Emit(Stream stream, const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return;
  if (g_groupOwner.load() == std::this_thread::get_id()) {
    Queue(stream, text, length);
  } else if (!Py_IsInitialized()) {
    FlushPendingToC();
    WriteToC(stream, std::string(text, length));
  } else {
    Queue(stream, text, length);
    FlushPending();
  }
}

void ConsoleWriteThroughPython(const char* text, std::size_t length) { Emit(Stream::Out, text, length); }

#if !defined(_WIN32)
// The same one line the C runtime's notice writes, on sys.stderr.
void AlarmNoticeThroughPython(const wchar_t* text, const wchar_t* caption) {
  const std::string line =
      plat::Narrow(caption != nullptr ? caption : L"") + ": " + plat::Narrow(text != nullptr ? text : L"") + "\n";
  Emit(Stream::Err, line.data(), line.size());
}
#endif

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
  FlushPending();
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
      FlushPending();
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
  FlushPendingToC();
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

void FlushConsole() { FlushPending(); }

void GroupCall::Leave() {
  CallState ending = LeaveLock();
  m_entered = false;
  RetakeInterpreter(ending);
  FlushPending();
}

void Install() {
  static bool exitHookRegistered = false;
  if (!exitHookRegistered) exitHookRegistered = Py_AtExit(ModuleAtExit) == 0;
  if (g_nativeConsoleWrite != nullptr) return;
  host::Live() = {PauseHearingInterrupts, StopRequestedByInterrupt, ReleaseBeforeLibraryCall};
  g_nativeConsoleWrite = plat::Sys().ConsoleWrite;
  plat::Sys().ConsoleWrite = ConsoleWriteThroughPython;
#if !defined(_WIN32)
  // Windows shows the notice as a message box, which stays as it is.
  plat::Sys().AlarmNotice = AlarmNoticeThroughPython;
#endif
}

}  // namespace bridge
