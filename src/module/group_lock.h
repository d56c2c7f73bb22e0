// The module's one group lock, with the thread that holds it. Every call into
// the actuator group holds it: the interpreter's threads through the bridge,
// the native stream through NativeGroupCall.
#pragma once

#include <atomic>
#include <chrono>

namespace group_lock {

// Held by the calling thread: a call from inside another call of the same
// thread (a signal handler, an argument's conversion) must be refused rather
// than wait for itself, and the holder's console text is queued.
bool HeldHere();
// The calling thread is one of the module's own native threads (a stream's),
// which never holds the interpreter: whatever it writes must wait for a
// thread that does.
bool NativeThreadHere();
bool TryTake();
// False when `wait` went by without it.
bool TakeWithin(std::chrono::milliseconds wait);
void Give();
// In the child of a fork: the lock's holder, if any, was a thread of the
// parent that does not exist here. The child starts with the lock free.
void ForgetInChild();

// Holds the group lock on a thread that has no interpreter (the native
// stream): waits for it as long as another call holds it, and never touches
// the interpreter.
class NativeGroupCall {
 public:
  // Gives up waiting once `giveUp` reads true (the stream is being closed:
  // at exit the holder may be a thread the interpreter froze).
  explicit NativeGroupCall(const std::atomic<bool>& giveUp);
  ~NativeGroupCall();
  NativeGroupCall(const NativeGroupCall&) = delete;
  NativeGroupCall& operator=(const NativeGroupCall&) = delete;
  bool Entered() const { return m_entered; }

 private:
  bool m_entered = false;
};

}  // namespace group_lock
