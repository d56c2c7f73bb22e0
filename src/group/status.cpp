#include "group/status.h"

#include <bit>
#include <cstdlib>
#include <thread>

namespace {

// A device position (home 0, the stroke negative) in millimetres from home.
double ToMm(std::int32_t position, double unitsPerMm) {
  // Negated as an integer: home is 0.0, never -0.0.
  return unitsPerMm > 0.0 ? static_cast<double>(-static_cast<std::int64_t>(position)) / unitsPerMm : 0.0;
}

}  // namespace

AxisStatus AxisFacts::InMillimetres() const {
  AxisStatus a;
  a.requested = (flags & Requested) != 0;
  a.detected = (flags & Detected) != 0;
  a.deviceCode = deviceCode;
  // The stroke a length stands for is the same whatever the scale.
  a.strokeMm = static_cast<double>(std::llabs(static_cast<std::int64_t>(reportedLength))) / 266.0;
  a.positionKnown = (flags & PositionKnown) != 0;
  a.positionMm = ToMm(position, unitsPerMm);
  a.pending = (flags & Pending) != 0;
  a.pendingMm = ToMm(pendingTarget, unitsPerMm);
  a.alarm = alarm;
  a.ready = (flags & Ready) != 0;
  return a;
}

void AxisSlot::Write(const AxisFacts& facts) {
  const auto words = std::bit_cast<std::array<std::uint64_t, kWords>>(facts);
  const std::uint32_t version = m_version.load(std::memory_order_relaxed);
  m_version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < kWords; ++i) m_words[i].store(words[i], std::memory_order_relaxed);
  m_version.store(version + 2, std::memory_order_release);
}

AxisFacts AxisSlot::Read() const {
  std::array<std::uint64_t, kWords> words{};
  for (;;) {
    const std::uint32_t before = m_version.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      std::this_thread::yield();
      continue;
    }
    for (std::size_t i = 0; i < kWords; ++i) words[i] = m_words[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m_version.load(std::memory_order_relaxed) == before) break;
  }
  return std::bit_cast<AxisFacts>(words);
}

void StatusBoard::Publish(const GroupFacts& group, const std::array<AxisFacts, vteng::kAxes>& axes) {
  {
    const std::lock_guard<std::mutex> hold(m_mutex);
    const FailedStep step = m_group.failedStep;
    m_group = group;
    m_group.failedStep = step;
  }
  for (std::size_t id = 0; id < axes.size(); ++id) m_axes[id].Write(axes[id]);
}

void StatusBoard::SetFailedStep(FailedStep step) {
  const std::lock_guard<std::mutex> hold(m_mutex);
  m_group.failedStep = step;
}

void StatusBoard::Clear() {
  {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_group = GroupFacts{};
  }
  for (AxisSlot& slot : m_axes) slot.Write(AxisFacts{});
}

GroupStatus StatusBoard::Read() const {
  GroupStatus status;
  static_cast<GroupFacts&>(status) = Group();
  for (std::size_t id = 0; id < m_axes.size(); ++id) status.axes[id] = m_axes[id].Read().InMillimetres();
  return status;
}

GroupFacts StatusBoard::Group() const {
  const std::lock_guard<std::mutex> hold(m_mutex);
  return m_group;
}
