#include "group/status.h"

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
  a.strokeMm = static_cast<double>(std::llabs(static_cast<std::int64_t>(reportedLength))) / vteng::kUnitsPerMm;
  a.positionKnown = (flags & PositionKnown) != 0;
  a.positionMm = ToMm(position, unitsPerMm);
  a.pending = (flags & Pending) != 0;
  a.pendingMm = ToMm(pendingTarget, unitsPerMm);
  a.alarm = alarm;
  a.ready = (flags & Ready) != 0;
  return a;
}

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

std::uint32_t AxisSlot::BeginWrite() {
  const std::uint32_t version = m_version.load(kRelaxed);
  m_version.store(version + 1, kRelaxed);
  std::atomic_thread_fence(std::memory_order_release);
  return version;
}

void AxisSlot::EndWrite(std::uint32_t version) { m_version.store(version + 2, std::memory_order_release); }

void AxisSlot::Write(const AxisFacts& f) {
  const std::uint32_t version = BeginWrite();
  m_unitsPerMm.store(f.unitsPerMm, kRelaxed);
  m_position.store(f.position, kRelaxed);
  m_pendingTarget.store(f.pendingTarget, kRelaxed);
  m_deviceCode.store(f.deviceCode, kRelaxed);
  m_reportedLength.store(f.reportedLength, kRelaxed);
  m_alarm.store(f.alarm, kRelaxed);
  m_flags.store(f.flags, kRelaxed);
  EndWrite(version);
}

void AxisSlot::WriteMove(std::int32_t position, bool pending) {
  // The one writer reads its own last write.
  const std::uint32_t flags = m_flags.load(kRelaxed);
  const std::uint32_t version = BeginWrite();
  m_position.store(position, kRelaxed);
  m_flags.store(pending ? flags | AxisFacts::Pending : flags & ~std::uint32_t{AxisFacts::Pending}, kRelaxed);
  EndWrite(version);
}

AxisFacts AxisSlot::Read() const {
  AxisFacts f;
  for (;;) {
    const std::uint32_t before = m_version.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      std::this_thread::yield();
      continue;
    }
    f.unitsPerMm = m_unitsPerMm.load(kRelaxed);
    f.position = m_position.load(kRelaxed);
    f.pendingTarget = m_pendingTarget.load(kRelaxed);
    f.deviceCode = m_deviceCode.load(kRelaxed);
    f.reportedLength = m_reportedLength.load(kRelaxed);
    f.alarm = m_alarm.load(kRelaxed);
    f.flags = m_flags.load(kRelaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m_version.load(kRelaxed) == before) return f;
  }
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
