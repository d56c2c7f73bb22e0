// The bridge between the interpreter and the actuator group: one call at a
// time under the module's group lock, the interpreter lock given up while the
// group works and taken back to hear Ctrl-C, re-entry refused, and the exit
// hook that closes the port when the interpreter is gone.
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
  // Reached without Leave() only by a thread ended inside the call, which
  // took the interpreter back itself: gives the group lock back.
  ~GroupCall();
  GroupCall(const GroupCall&) = delete;
  GroupCall& operator=(const GroupCall&) = delete;
  bool Entered() const { return m_entered; }
  void Leave();

 private:
  bool m_entered;
};

// A thread the interpreter ends inside a call (a daemon thread that was
// already waiting to take the interpreter back when it began to end) is
// unwound by the C library. The unwinding stops at the call's edge: the
// method's frame above it may own references, which can only be given back
// with the interpreter held. The thread gives the group lock back if it still
// holds it, and parks for the rest of the process.
[[noreturn]] void ParkEndedThread();

// Runs `body` under the group lock. False, with the exception set, when the
// call was refused, interrupted before it got the lock, or the body threw
// (the exception's text, or `unknownError`, as a RuntimeError).
//
// Only standard exceptions are caught here: the core throws nothing else, and
// a thread the interpreter ends at its exit is unwound through here by the C
// library (a forced unwind, not an exception of ours), which InGroupCall stops.
template <class Body>
bool InGroupCallUnguarded(const char* unknownError, Body body) {
  std::exception_ptr failure;
  {
    GroupCall call;
    if (!call.Entered()) return false;
    try {
      body();
    } catch (const std::exception&) {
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

// What leaves the unguarded call can only be the C library ending the thread
// (POSIX unwinds it as an exception of its own, caught here by `...` alone:
// it has no object to bind; Windows ends a thread without unwinding it): the
// standard exceptions the core throws are caught inside.
template <class Body>
bool InGroupCall(const char* unknownError, Body body) {
  try {
    return InGroupCallUnguarded(unknownError, body);
  } catch (...) {
    ParkEndedThread();
  }
}

}  // namespace bridge
