// The module's console text (reports, bring-up lines, listings) goes to
// sys.stdout and the alarm notice to sys.stderr, so that Python programs can
// capture them. Text written by the group lock's holder is queued, since the
// holder may not hold the interpreter, and written each time the bridge takes
// the interpreter back (every hearing slice, and when the call ends); text
// written outside a group call with the interpreter held goes out at once.
// Without a usable stream (None, one found closed, or no interpreter any
// more) the text goes to the C runtime's stream as before. A write that
// raises anything else is the program's business, as it is for print(): a
// signal handler that ran inside it may have raised to stop the program.
#include "module/console_text.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace console_text {
namespace {

void (*g_nativeConsoleWrite)(const char*, std::size_t) = nullptr;
bool (*g_queueHere)() = nullptr;

// Text waiting for the interpreter, per stream, in the order it was written.
struct PendingText {
  std::string out;
  std::string err;
};
std::mutex g_pendingLock;
PendingText g_pending;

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

// False, at the cost of one load and nothing else, when nothing is queued:
// nearly every call ends so.
bool TakePending(PendingText& text) {
  if (!g_anyPending.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(g_pendingLock);
  g_anyPending.store(false, std::memory_order_relaxed);
  text = std::exchange(g_pending, {});
  return true;
}

void Queue(Stream stream, const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_pendingLock);
  (stream == Stream::Out ? g_pending.out : g_pending.err).append(text, length);
  g_anyPending.store(true, std::memory_order_release);
}

// The exception being raised, taken aside: put back, or let go. Counted by
// hand, as everything in this file (below).
struct HeldException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  void Fetch() { PyErr_Fetch(&type, &value, &traceback); }
  void Restore() { PyErr_Restore(type, value, traceback); }
  void Drop() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
};

// Calls stream.<method>(argument...); false with the exception set when it
// raised.
//
// The references in this file are counted by hand, not held by OwnedRef: a
// write runs Python code, and a daemon thread the interpreter ends there at
// its exit is unwound through these frames without the interpreter, where a
// destructor giving a reference back would abort the process. A reference
// counted by hand is then left alone.
bool CallStreamMethod(PyObject* stream, const char* method, PyObject* argument) {
  PyObject* bound = PyObject_GetAttrString(stream, method);
  if (bound == nullptr) return false;
  PyObject* result = PyObject_CallFunctionObjArgs(bound, argument, nullptr);
  Py_DECREF(bound);
  Py_XDECREF(result);
  return result != nullptr;
}

// Whether `stream` says it is closed; asked with no exception set.
bool SaysClosed(PyObject* stream) {
  PyObject* closed = PyObject_GetAttrString(stream, "closed");
  if (closed == nullptr) {
    PyErr_Clear();
    return false;
  }
  const int truth = PyObject_IsTrue(closed);
  Py_DECREF(closed);
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

// After a write or flush raised: true, with the exception dropped, when the
// stream was closed under it (there is then no stream to write to, as with
// None). Anything else (a signal handler that ran during the write and
// raised, the stream's own error) stays set: the program gets it as print()
// would give it.
bool DropIfClosed(PyObject* stream) {
  HeldException raised;
  raised.Fetch();
  if (!SaysClosed(stream)) {
    raised.Restore();
    return false;
  }
  raised.Drop();
  return true;
}

enum class Written { Yes, NoStream, Raised };

Written WriteAndFlush(PyObject* target, const std::string& text) {
  PyObject* line = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (line == nullptr) return Written::Raised;
  const bool written = CallStreamMethod(target, "write", line);
  Py_DECREF(line);
  if (!written) return DropIfClosed(target) ? Written::NoStream : Written::Raised;
  // The text is in the stream once write() took it: a flush that fails must
  // not send it twice.
  if (!CallStreamMethod(target, "flush", nullptr) && !DropIfClosed(target)) return Written::Raised;
  return Written::Yes;
}

// Writes `text` to sys.stdout or sys.stderr and flushes it. NoStream when
// there is no such stream (None) or it was closed, the text then unwritten;
// Raised, with the exception set, when writing raised anything else.
Written WriteToPython(Stream stream, const std::string& text) {
  PyObject* target = PySys_GetObject(stream == Stream::Out ? "stdout" : "stderr");
  if (target == nullptr || target == Py_None) return Written::NoStream;
  Py_INCREF(target);  // a write may rebind sys.stdout and drop the last reference
  const Written outcome = WriteAndFlush(target, text);
  Py_DECREF(target);
  return outcome;
}

// False with the exception set when the write raised.
bool WriteThroughInterpreter(Stream stream, const std::string& text) {
  if (text.empty()) return true;
  const Written outcome = WriteToPython(stream, text);
  if (outcome == Written::NoStream) WriteToC(stream, text);
  return outcome != Written::Raised;
}

// With the interpreter held: writes out whatever is queued, leaving the
// caller's own exception (a heard interrupt, the call's error) as it was.
// False when a write raised: its exception is then set in place of the
// caller's, as an exception raised while another is handled replaces it, and
// the text after it is not written, as print() would not write it.
bool WritePending() {
  // Nearly every call ends with nothing queued: no text to make or drop then.
  if (!g_anyPending.load(std::memory_order_acquire)) return true;
  PendingText text;
  if (!TakePending(text) || (text.out.empty() && text.err.empty())) return true;
  HeldException callers;
  callers.Fetch();
  if (WriteThroughInterpreter(Stream::Out, text.out) && WriteThroughInterpreter(Stream::Err, text.err)) {
    callers.Restore();
    return true;
  }
  callers.Drop();
  return false;
}

// An exception a write raised where the caller can't raise it (it answers a
// value regardless): the interpreter raises it as soon as control is back in
// Python code, right after the call. When that can't be arranged (another
// thread than the main one) an interrupt is made pending again, and anything
// else said on stderr.
int RaiseHeld(void* held) {
  auto* exception = static_cast<HeldException*>(held);
  exception->Restore();
  delete exception;
  return -1;
}

// The interpreter makes the calls it is asked for on its main thread, where
// signal handlers run too: another thread's exception is said on stderr
// rather than raised in the main thread. Asked with no exception set.
bool OnMainThread() {
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading != nullptr ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main != nullptr ? PyObject_GetAttrString(main, "ident") : nullptr;
  const unsigned long mainIdent = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
  const bool known = ident != nullptr && PyErr_Occurred() == nullptr;
  PyErr_Clear();
  return known && mainIdent == PyThread_get_thread_ident();
}

void RaiseAfterTheCall() {
  auto* exception = new (std::nothrow) HeldException;
  if (exception != nullptr) {
    exception->Fetch();
    if (OnMainThread() && Py_AddPendingCall(RaiseHeld, exception) == 0) return;
    exception->Restore();
    delete exception;
  }
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
    PyErr_Clear();
    PyErr_SetInterrupt();
    return;
  }
  PyErr_WriteUnraisable(nullptr);
}

void FlushPending() {
  if (!WritePending()) RaiseAfterTheCall();
}

// No interpreter any more (the exit hook, after finalisation): what is still
// queued goes first, to the C streams.
void FlushPendingToC() {
  PendingText text;
  if (!TakePending(text)) return;
  WriteToC(Stream::Out, text.out);
  WriteToC(Stream::Err, text.err);
}

// Inside this thread's group call the interpreter may be released: queue.
// Outside one the face holds the interpreter: write now, after anything
// queued before.
void Emit(Stream stream, const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return;
  if (g_queueHere()) {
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

}  // namespace

bool WriteQueued() { return WritePending(); }

void Flush() { FlushPending(); }

void FlushToC() { FlushPendingToC(); }

void HoldForFork() { g_pendingLock.lock(); }

void ReleaseAfterFork() { g_pendingLock.unlock(); }

// Text queued by the parent's threads is theirs to write, not the child's.
void ForgetInChild() {
  g_pending = {};
  g_anyPending.store(false, std::memory_order_relaxed);
  g_pendingLock.unlock();
}

void Install(bool (*queueHere)()) {
  if (g_nativeConsoleWrite != nullptr) return;
  g_queueHere = queueHere;
  g_nativeConsoleWrite = plat::Sys().ConsoleWrite;
  plat::Sys().ConsoleWrite = ConsoleWriteThroughPython;
#if !defined(_WIN32)
  // Windows shows the notice as a message box, which stays as it is.
  plat::Sys().AlarmNotice = AlarmNoticeThroughPython;
#endif
}

}  // namespace console_text
