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

void AxisSlot::Store(const AxisFacts& f) {
  m_unitsPerMm.store(f.unitsPerMm, kRelaxed);
  m_position.store(f.position, kRelaxed);
  m_pendingTarget.store(f.pendingTarget, kRelaxed);
  m_deviceCode.store(f.deviceCode, kRelaxed);
  m_reportedLength.store(f.reportedLength, kRelaxed);
  m_alarm.store(f.alarm, kRelaxed);
  m_minPos.store(f.minPos, kRelaxed);
  m_maxPos.store(f.maxPos, kRelaxed);
  m_maxTravelMm.store(f.maxTravelMm, kRelaxed);
  m_flags.store(f.flags, kRelaxed);
}

void AxisSlot::StoreMove(std::int32_t position, bool pending) {
  // The one writer reads its own last write.
  const std::uint32_t flags = m_flags.load(kRelaxed);
  m_position.store(position, kRelaxed);
  m_flags.store(pending ? flags | AxisFacts::Pending : flags & ~std::uint32_t{AxisFacts::Pending}, kRelaxed);
}

AxisFacts AxisSlot::Load() const {
  AxisFacts f;
  f.unitsPerMm = m_unitsPerMm.load(kRelaxed);
  f.position = m_position.load(kRelaxed);
  f.pendingTarget = m_pendingTarget.load(kRelaxed);
  f.deviceCode = m_deviceCode.load(kRelaxed);
  f.reportedLength = m_reportedLength.load(kRelaxed);
  f.alarm = m_alarm.load(kRelaxed);
  f.minPos = m_minPos.load(kRelaxed);
  f.maxPos = m_maxPos.load(kRelaxed);
  f.maxTravelMm = m_maxTravelMm.load(kRelaxed);
  f.flags = m_flags.load(kRelaxed);
  return f;
}

void GroupSlot::Store(const GroupFacts& g) {
  m_port.store(g.port, kRelaxed);
  m_portOpen.store(g.portOpen, kRelaxed);
  m_ready.store(g.ready, kRelaxed);
  m_alarm.store(g.alarm, kRelaxed);
  m_alarmId.store(g.alarmId, kRelaxed);
}

GroupFacts GroupSlot::Load() const {
  GroupFacts g;
  g.port = m_port.load(kRelaxed);
  g.portOpen = m_portOpen.load(kRelaxed);
  g.ready = m_ready.load(kRelaxed);
  g.alarm = m_alarm.load(kRelaxed);
  g.alarmId = m_alarmId.load(kRelaxed);
  g.failedStep = static_cast<FailedStep>(m_failedStep.load(kRelaxed));
  return g;
}

// The ordering comes from the version's own operations, not from fences
// (which thread checkers can't follow): the writer's increment acquires, so
// no store of the write moves above it, and the reader's closing
// read-modify-write releases, so no load of the read moves below it. Either
// the reader's closing step comes after the writer's increment (and sees the
// version changed) or it synchronises with it (and no stored word was seen).
std::uint32_t StatusBoard::BeginWrite() { return m_version.fetch_add(1, std::memory_order_acq_rel); }

void StatusBoard::EndWrite(std::uint32_t version) { m_version.store(version + 2, std::memory_order_release); }

template <class Load>
auto StatusBoard::Consistent(Load load) const {
  for (;;) {
    const std::uint32_t before = m_version.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      std::this_thread::yield();
      continue;
    }
    auto value = load();
    if (m_version.fetch_add(0, std::memory_order_release) == before) return value;
  }
}

// Why the last bring-up stopped is the module state's to say: a publish of
// the group keeps it.
void StatusBoard::Publish(const GroupFacts& group, const std::array<AxisFacts, vteng::kAxes>& axes) {
  const std::uint32_t version = BeginWrite();
  m_group.Store(group);
  for (std::size_t id = 0; id < axes.size(); ++id) m_axes[id].Store(axes[id]);
  EndWrite(version);
}

void StatusBoard::PublishAxis(std::size_t id, const AxisFacts& facts) {
  const std::uint32_t version = BeginWrite();
  m_axes[id].Store(facts);
  EndWrite(version);
}

void StatusBoard::PublishMove(std::size_t id, std::int32_t position, bool pending) {
  const std::uint32_t version = BeginWrite();
  m_axes[id].StoreMove(position, pending);
  EndWrite(version);
}

void StatusBoard::SetFailedStep(FailedStep step) {
  const std::uint32_t version = BeginWrite();
  m_group.StoreFailedStep(step);
  EndWrite(version);
}

void StatusBoard::Clear() {
  const std::uint32_t version = BeginWrite();
  m_group.Store(GroupFacts{});
  m_group.StoreFailedStep(FailedStep::None);
  for (AxisSlot& slot : m_axes) slot.Store(AxisFacts{});
  EndWrite(version);
}

StatusBoard::Snapshot StatusBoard::ReadFacts() const {
  return Consistent([this] {
    Snapshot s;
    s.group = m_group.Load();
    for (std::size_t id = 0; id < m_axes.size(); ++id) s.axes[id] = m_axes[id].Load();
    return s;
  });
}

GroupStatus StatusBoard::Read() const {
  const Snapshot facts = ReadFacts();
  GroupStatus status;
  static_cast<GroupFacts&>(status) = facts.group;
  for (std::size_t id = 0; id < m_axes.size(); ++id) status.axes[id] = facts.axes[id].InMillimetres();
  return status;
}

GroupFacts StatusBoard::Group() const {
  return Consistent([this] { return m_group.Load(); });
}
