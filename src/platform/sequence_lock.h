// A version that turns odd while its one writer changes what it guards, so
// that readers take no lock: a reader notes the version, reads, and reads
// again when a write overlapped. Used where a lock on every read would cost
// as much as the work (the published status, the memo of library lookups).
//
// The orderings come from fences, which cost nothing on the reading path.
// ThreadSanitizer can't follow fences, so under it the same orderings come
// from read-modify-writes of the version, which it can.
#pragma once

#include <atomic>
#include <cstdint>

namespace seqlock {

using Version = std::atomic<std::uint32_t>;

// The writer's start: the version turns odd, and no store of the write
// becomes visible before it. Answers the version before.
inline std::uint32_t BeginWrite(Version& version) {
#if defined(__SANITIZE_THREAD__)
  return version.fetch_add(1, std::memory_order_acq_rel);
#else
  const std::uint32_t before = version.load(std::memory_order_relaxed);
  version.store(before + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  return before;
#endif
}

// The writer's end: everything written is visible before the version is even.
inline void EndWrite(Version& version, std::uint32_t before) { version.store(before + 2, std::memory_order_release); }

// A reader's start: the version to compare with, odd while a write is on.
inline std::uint32_t BeginRead(const Version& version) { return version.load(std::memory_order_acquire); }

// A reader's end: true when no write began since BeginRead answered `before`
// (and none was on then), so everything read in between is one state.
inline bool Unchanged(Version& version, std::uint32_t before) {
  if ((before & 1U) != 0) return false;
#if defined(__SANITIZE_THREAD__)
  return version.fetch_add(0, std::memory_order_release) == before;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  return version.load(std::memory_order_relaxed) == before;
#endif
}

}  // namespace seqlock
