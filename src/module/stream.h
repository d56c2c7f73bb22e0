// vtscn.Stream: a native thread of the module that sends the latest targets
// of its actuators as one frame at a fixed rate, on an absolute schedule,
// without ever taking the interpreter lock, so that a busy Python program
// can't make the motion stutter.
#pragma once

#include <span>

#include "module/python.h"

// Creates the Stream type for the module (stable ABI: PyType_FromSpec);
// null with the exception set on failure.
PyObject* MakeStreamType();

// Stops every stream still open and waits for its thread; the exit hook
// calls it before it closes the port.
void CloseAllStreams();

// close(): stops every open stream and waits for its thread, each sending
// the last targets put as its final frame; with the interpreter held by the
// caller, and released while the frames wait for the group lock (its holder
// may need the interpreter back to end its call).
void CloseOpenStreams();

// Closes, with the interpreter held, every open stream that sends to one of
// `ids` (a park takes those legs over); each sends its last put first.
void CloseStreamsOver(std::span<const int> ids);

// Around fork(): the list of open streams is held across it; the child then
// forgets the parent's streams (their threads are not in the child), which
// answer as closed there.
void HoldStreamsForFork();
void ReleaseStreamsAfterFork();
void ForgetStreamsInChild();
