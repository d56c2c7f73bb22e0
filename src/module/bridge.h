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
  // Not entered because a signal handler raised while it waited for the lock
  // (rather than refused as a call from inside another).
  bool Interrupted() const { return m_interrupted; }
  // Reached without Leave() only by a thread ended inside the call, which
  // took the interpreter back itself.
  ~GroupCall();
  GroupCall(const GroupCall&) = delete;
  GroupCall& operator=(const GroupCall&) = delete;
  bool Entered() const { return m_entered; }
  void Leave();

 private:
  bool m_interrupted = false;
  bool m_entered;
};

// How a call into the group ended; every end but Done leaves its exception set.
enum class CallEnd {
  Done,         // the body ran to its end; nothing is pending
  Failed,       // refused (a call from inside another) or the body threw
  Interrupted,  // a signal handler raised: before the lock, or while the body waited
};

// Runs `body` under the group lock and says how it ended. A body that threw
// fails the call with the exception's text as a RuntimeError.
//
// Only standard exceptions are caught: the core throws nothing else, and a
// thread the interpreter ends at its exit is unwound through here by the C
// library (a forced unwind, not an exception of ours), which must pass.
template <class Body>
CallEnd InGroupCall(Body body) {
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

}  // namespace bridge
