// The module's console text through the interpreter's sys.stdout and
// sys.stderr, queued while the writer may not hold the interpreter.
#pragma once

#include "module/python.h"

namespace console_text {

// Routes the OS table's console and (on POSIX) alarm-notice output through
// here; `queueHere` tells whether the calling thread must queue: it holds
// the group lock, and so perhaps not the interpreter, or it is a stream's
// thread, which never holds it. Once per process.
void Install(bool (*queueHere)());
// With the interpreter held: writes out what is queued, leaving the caller's
// own exception (a heard interrupt, the call's error) as it was. False when
// a write raised (a signal handler that ran inside it, the stream's own
// error): that exception is then set, for the caller to raise.
bool WriteQueued();
// The same for a caller that answers a value whatever happens: an exception
// a write raised is raised by the interpreter right after the call returns.
void Flush();
// Without an interpreter (the exit hook): what is queued goes to the C streams.
void FlushToC();

// Around fork(): the queue's lock is held across it, so that the child finds
// the queue whole; the child then drops what the parent's threads queued.
void HoldForFork();
void ReleaseAfterFork();
void ForgetInChild();

}  // namespace console_text
