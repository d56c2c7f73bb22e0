#include "module/group_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace group_lock {
namespace {

constexpr auto kGiveUpCheck = std::chrono::milliseconds(20);

// The lock is a flag under a plain mutex with a condition to wait on, rather
// than a timed mutex: a timed mutex's bounded wait goes through a call that
// some thread checkers don't see, and they then report every hold as a race.
std::mutex g_guard;
std::condition_variable g_freed;
bool g_held = false;  // under g_guard
// Written only by the holder, compared only with the reader's own ID: a
// thread always sees its own writes, so no ordering is needed.
std::atomic<std::thread::id> g_owner{};
// Set on a thread once it entered a NativeGroupCall; such a thread never
// holds the interpreter in its life.
thread_local bool g_nativeThread = false;

void TakeOwnership() {
  g_held = true;
  g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

}  // namespace

bool HeldHere() { return g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool NativeThreadHere() { return g_nativeThread; }

bool TryTake() {
  const std::lock_guard<std::mutex> hold(g_guard);
  if (g_held) return false;
  TakeOwnership();
  return true;
}

bool TakeWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(g_guard);
  if (!g_freed.wait_for(hold, wait, [] { return !g_held; })) return false;
  TakeOwnership();
  return true;
}

void Give() {
  {
    const std::lock_guard<std::mutex> hold(g_guard);
    g_owner.store(std::thread::id{}, std::memory_order_relaxed);
    g_held = false;
  }
  g_freed.notify_one();
}

NativeGroupCall::NativeGroupCall(const std::atomic<bool>& giveUp) {
  g_nativeThread = true;
  while (!giveUp.load() && !m_entered) m_entered = TakeWithin(kGiveUpCheck);
}

NativeGroupCall::~NativeGroupCall() {
  if (m_entered) Give();
}

}  // namespace group_lock
