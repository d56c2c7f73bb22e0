#include "module/group_lock.h"

#include <mutex>
#include <new>
#include <thread>

namespace group_lock {
namespace {

constexpr auto kGiveUpCheck = std::chrono::milliseconds(20);

std::timed_mutex g_lock;
// Written only by the holder, compared only with the reader's own ID: a
// thread always sees its own writes, so no ordering is needed.
std::atomic<std::thread::id> g_owner{};

void TakeOwnership() { g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed); }

}  // namespace

bool HeldHere() { return g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool TryTake() {
  if (!g_lock.try_lock()) return false;
  TakeOwnership();
  return true;
}

bool TakeWithin(std::chrono::milliseconds wait) {
  if (!g_lock.try_lock_for(wait)) return false;
  TakeOwnership();
  return true;
}

void Give() {
  g_owner.store(std::thread::id{}, std::memory_order_relaxed);
  g_lock.unlock();
}

// A fresh lock takes the old one's place without the old one being
// destroyed: destroying or unlocking a mutex another thread holds is not
// allowed, and that thread is not in this process.
void ForgetInChild() {
  new (&g_lock) std::timed_mutex();
  g_owner.store(std::thread::id{}, std::memory_order_relaxed);
}

NativeGroupCall::NativeGroupCall(const std::atomic<bool>& giveUp) {
  while (!giveUp.load() && !m_entered) m_entered = TakeWithin(kGiveUpCheck);
}

NativeGroupCall::~NativeGroupCall() {
  if (m_entered) Give();
}

}  // namespace group_lock
