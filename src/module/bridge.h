// The bridge between the interpreter and the actuator group: one call at a
// time under the module's group lock, the interpreter lock given up while the
// group works and taken back to hear Ctrl-C, re-entry refused, and the exit
// hook that closes the port when the interpreter is gone.
//
// ---- Threads and locks: the rules every file of the module follows ----------
//
// Threads.
//  - Python callers: hold the interpreter when they call in. Every call that
//    reaches the group goes through InGroupCall (below).
//  - A stream's thread (one per open vtscn.Stream, stream_core.cpp): native;
//    it never holds or takes the interpreter, touches no Python object, and
//    takes the group lock for one frame at a time (group_lock::NativeGroupCall).
//  - The exit hook (ModuleAtExit, run by Py_AtExit): the interpreter is gone.
//    It stops the streams, then takes the group lock within a bound (its
//    holder may be a thread the interpreter froze) and closes the port.
//
// Locks, and their order.
//  - The interpreter lock, and the group lock (group_lock.h), in this order
//    only: the group lock's holder may take the interpreter back (to hear
//    Ctrl-C, to write queued console text); nobody waits for the group lock
//    while holding the interpreter (GroupCall waits with it released).
//  - Leaf locks, held for a few instructions with no other lock taken under
//    them: the stream registry (stream.cpp), each stream core's own lock
//    (never held while the stream waits for the group lock), the console
//    queue (console_text.cpp). The status board has no lock: a version.
//
// What a group-call body may touch. Arguments are read into C values before
// the call; the body works on the group and the platform only. From its first
// library call or pause on, the interpreter is released: no Python object,
// no Python API, until the call ends. Its console text is queued
// (console_text.h) and written when the interpreter is back.
//
// Who reads what. The group's const accessors (Settings(), ViewOf(),
// StoredAlarm(), Position() ...) need the group lock like its operations.
// Every other reader (status(), check_scn's watchdog path, Stream(), put's
// frame check) reads the published StatusBoard, never waits for the lock,
// and gets one snapshot: the platform and each leg from the same moment.
//
// The stop flag. A request to stop waiting (Ctrl-C heard, or a park taking
// over: TakeOver) belongs to the call that heard it: every call starts with
// a fresh CallState, so a waiting operation never fails at once because an
// earlier call was interrupted. A new waiting operation reads
// host::StopRequested() and nothing older.
//
// Fork (POSIX). The child keeps none of the parent's threads: streams and the
// group belong to the parent; the child starts as before init.
#pragma once

#include <exception>

#include "module/python.h"

namespace bridge {

// Hands the core the pause and interrupt hooks and the console and alarm
// notice writers (to sys.stdout and sys.stderr), and registers the exit hook;
// once per process, however many module objects are made.
void Install();

// Holds the group lock for one call. A thread that finds it taken waits for
// it with the interpreter released, hearing interrupts; a call refused or
// interrupted here has sent nothing and leaves its exception set. Leave()
// retakes the interpreter outside any destructor: a thread the interpreter
// ends there unwinds from an ordinary frame.
class GroupCall {
 public:
  GroupCall();
  // Not entered because a signal handler raised while it waited for the lock
  // (rather than refused as a call from inside another).
  bool Interrupted() const { return m_interrupted; }
  // Reached without Leave() only by a thread ended inside the call, which
  // took the interpreter back itself: gives the group lock back.
  ~GroupCall();
  GroupCall(const GroupCall&) = delete;
  GroupCall& operator=(const GroupCall&) = delete;
  bool Entered() const { return m_entered; }
  void Leave();

 private:
  bool m_interrupted = false;
  bool m_entered;
};

// True, with the busy error set, when this thread is inside a vtscn call
// already (a signal handler or an argument's conversion calling back in): a
// step that waits for the group lock's holder without taking the lock itself
// (closing streams, whose final frames need it) would wait for ever.
bool RefusedAsBusyHere();

// How a call into the group ended; every end but Done leaves its exception set.
enum class CallEnd {
  Done,         // the body ran to its end; nothing is pending
  Failed,       // refused (a call from inside another) or the body threw
  Interrupted,  // a signal handler raised: before the lock, or while the body waited
};

// A park takes the legs over: every call begun before this stops waiting
// (for a move, a settling pause) at its next hearing slice and gives the
// group lock back, answering that it did not finish.
void TakeOver();
// Inside a group call's body: its wait stopped because a park took over.
bool Overtaken();

// A thread the interpreter ends inside a call (a daemon thread that was
// already waiting to take the interpreter back when it began to end) is
// unwound by the C library. The unwinding stops at the call's edge: the
// method's frame above it may own references, which can only be given back
// with the interpreter held. The thread gives the group lock back if it still
// holds it, and parks for the rest of the process.
[[noreturn]] void ParkEndedThread();

// Runs `body` under the group lock and says how it ended. A body that threw
// fails the call with the exception's text as a RuntimeError.
//
// Only standard exceptions are caught here: the core throws nothing else, and
// a thread the interpreter ends at its exit is unwound through here by the C
// library (a forced unwind, not an exception of ours), which InGroupCall stops.
template <class Body>
CallEnd InGroupCallUnguarded(Body body) {
  std::exception_ptr failure;
  {
    GroupCall call;
    if (!call.Entered()) return call.Interrupted() ? CallEnd::Interrupted : CallEnd::Failed;
    try {
      body();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    call.Leave();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return CallEnd::Failed;
  }
  // The interpreter heard a signal while the body waited, or while its
  // console text was written: the handler's exception is the call's answer.
  return PyErr_Occurred() != nullptr ? CallEnd::Interrupted : CallEnd::Done;
}

// What leaves the unguarded call can only be the C library ending the thread
// (POSIX unwinds it as an exception of its own, caught here by `...` alone:
// it has no object to bind; Windows ends a thread without unwinding it): the
// standard exceptions the core throws are caught inside.
template <class Body>
CallEnd InGroupCall(Body body) {
  try {
    return InGroupCallUnguarded(body);
  } catch (...) {
    ParkEndedThread();
  }
}

}  // namespace bridge
