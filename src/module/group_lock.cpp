#include "module/group_lock.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace group_lock {
namespace {

constexpr auto kGiveUpCheck = std::chrono::milliseconds(20);

// The lock is an atomic flag, taken by one exchange when free (every call of
// a streaming script), with a mutex and a condition only for the threads
// that wait for it, rather than a timed mutex: a timed mutex's bounded wait
// goes through a call that some thread checkers don't see, and they then
// report every hold as a race.
std::atomic<bool> g_held{false};
std::atomic<int> g_waiters{0};
std::mutex g_guard;
std::condition_variable g_freed;
// Written only by the holder, compared only with the reader's own ID: a
// thread always sees its own writes, so no ordering is needed.
std::atomic<std::thread::id> g_owner{};
// Set on a thread once it entered a NativeGroupCall; such a thread never
// holds the interpreter in its life.
thread_local bool g_nativeThread = false;

bool TakeIfFree() {
  bool expected = false;
  if (!g_held.compare_exchange_strong(expected, true)) return false;
  g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

}  // namespace

bool HeldHere() { return g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool NativeThreadHere() { return g_nativeThread; }

bool TryTake() { return TakeIfFree(); }

// A waiter counts itself before it looks at the flag, under the mutex; the
// giver clears the flag before it looks at the count (both sequentially
// consistent): either the waiter sees the lock free, or the giver sees the
// waiter and wakes it under the mutex.
bool TakeWithin(std::chrono::milliseconds wait) {
  if (TakeIfFree()) return true;
  std::unique_lock<std::mutex> hold(g_guard);
  g_waiters.fetch_add(1);
  const bool taken = g_freed.wait_for(hold, wait, [] { return TakeIfFree(); });
  g_waiters.fetch_sub(1);
  return taken;
}

void Give() {
  g_owner.store(std::thread::id{}, std::memory_order_relaxed);
  g_held.store(false);
  if (g_waiters.load() == 0) return;
  { const std::lock_guard<std::mutex> hold(g_guard); }
  g_freed.notify_one();
}

// A fresh lock takes the old one's place without the old one being
// destroyed: destroying or unlocking a mutex another thread holds is not
// allowed, and that thread is not in this process.
void ForgetInChild() {
  new (&g_guard) std::mutex();
  new (&g_freed) std::condition_variable();
  g_waiters.store(0);
  g_held.store(false);
  g_owner.store(std::thread::id{}, std::memory_order_relaxed);
}

NativeGroupCall::NativeGroupCall(const std::atomic<bool>& giveUp) {
  g_nativeThread = true;
  while (!giveUp.load() && !m_entered) m_entered = TakeWithin(kGiveUpCheck);
}

NativeGroupCall::~NativeGroupCall() {
  if (m_entered) Give();
}

}  // namespace group_lock
