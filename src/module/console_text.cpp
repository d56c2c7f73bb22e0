// The module's console text (reports, bring-up lines, listings) goes to
// sys.stdout and the alarm notice to sys.stderr, so that Python programs can
// capture them. Text written by the group lock's holder is queued, since the
// holder may not hold the interpreter, and written each time the bridge takes
// the interpreter back (every hearing slice, and when the call ends); text
// written outside a group call with the interpreter held goes out at once.
// Without a usable stream (None, a write that raises, or no interpreter any
// more) the text goes to the C runtime's stream as before.
#include "module/console_text.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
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
  PendingText text;
  if (!TakePending(text) || (text.out.empty() && text.err.empty())) return;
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

void Flush() { FlushPending(); }

void FlushToC() { FlushPendingToC(); }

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
