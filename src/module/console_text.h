// The module's console text through the interpreter's sys.stdout and
// sys.stderr, queued while the writer may not hold the interpreter.
#pragma once

#include "module/python.h"

namespace console_text {

// Routes the OS table's console and (on POSIX) alarm-notice output through
// here; `queueHere` tells whether the calling thread must queue (it holds
// the group lock, and so perhaps not the interpreter). Once per process.
void Install(bool (*queueHere)());
// With the interpreter held: writes out what is queued, leaving the caller's
// own exception (a heard interrupt, the call's error) as it was.
void Flush();
// Without an interpreter (the exit hook): what is queued goes to the C streams.
void FlushToC();

}  // namespace console_text
