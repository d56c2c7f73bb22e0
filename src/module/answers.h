// How a method answers: its reports and results, the bound of a waiting
// method's timeout, and the guard that keeps a reference of a thread the
// interpreter ends inside a call.
#pragma once

#include "group/actuator_group.h"
#include "module/failure_reason.h"
#include "module/methods.h"
#include "module/python.h"

// The method's answer to the group's `result`. `alarmId` names the actuator
// of an alarm answer (check_scn); -1: unknown. A failure leaves `why` as the
// thread's last error, with the report's code.
PyObject* Answer(const Method& m, int result, FailureReason&& why, int alarmId = -1);
// The not-initialised report, with why init is not up.
PyObject* NotInitialised(const Method& m);
// The wrong-parameters report; the parser's text is the reason.
PyObject* WrongArguments(const Method& m);

// Seconds of the steady clock, however long the library takes to answer each
// poll: positive and finite, or refused with ValueError. None keeps `limit`.
bool LimitFor(PyObject* timeout, WaitLimit& limit);

// Runs `body`, which may give the interpreter up and take it back. A thread
// the interpreter ends there (a daemon thread at the interpreter's exit) is
// unwound without it: `kept` then keeps its reference, never given back,
// since giving it back without the interpreter aborts the program. Nothing
// else leaves `body`: the core's exceptions are caught inside.
template <class Body>
PyObject* KeptIfEnded(OwnedRef& kept, Body body) {
  try {
    return body();
  } catch (...) {
    static_cast<void>(kept.release());
    throw;
  }
}
