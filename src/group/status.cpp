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
  a.homed = (flags & Homed) != 0;
  a.moving = (flags & Moving) != 0;
  return a;
}

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

// Every word is relaxed: the board's version orders a whole write against a
// whole read.
const auto kStoreWord = [](auto& word, const auto& fact) { word.store(fact, kRelaxed); };
const auto kLoadWord = [](const auto& word, auto& fact) { fact = word.load(kRelaxed); };

}  // namespace

template <class Slot, class Facts, class Each>
void AxisSlot::Pair(Slot& slot, Facts& f, Each each) {
  each(slot.m_unitsPerMm, f.unitsPerMm);
  each(slot.m_position, f.position);
  each(slot.m_pendingTarget, f.pendingTarget);
  each(slot.m_deviceCode, f.deviceCode);
  each(slot.m_reportedLength, f.reportedLength);
  each(slot.m_alarm, f.alarm);
  each(slot.m_minPos, f.minPos);
  each(slot.m_maxPos, f.maxPos);
  each(slot.m_maxTravelMm, f.maxTravelMm);
  each(slot.m_flags, f.flags);
}

void AxisSlot::Store(const AxisFacts& f) { Pair(*this, f, kStoreWord); }

void AxisSlot::StoreMove(std::int32_t position, bool pending) {
  // The one writer reads its own last write.
  const std::uint32_t flags = m_flags.load(kRelaxed);
  m_position.store(position, kRelaxed);
  // A move made at once is under way until a poll sees it finished.
  const std::uint32_t moved = flags | AxisFacts::Moving;
  m_flags.store(pending ? moved | AxisFacts::Pending : moved & ~std::uint32_t{AxisFacts::Pending}, kRelaxed);
}

AxisFacts AxisSlot::Load() const {
  AxisFacts f;
  Pair(*this, f, kLoadWord);
  return f;
}

// Why the last bring-up stopped is stored on its own (StoreFailedStep), and
// only read here.
template <class Slot, class Facts, class Each>
void GroupSlot::Pair(Slot& slot, Facts& g, Each each) {
  each(slot.m_port, g.port);
  each(slot.m_portOpen, g.portOpen);
  each(slot.m_ready, g.ready);
  each(slot.m_alarm, g.alarm);
  each(slot.m_alarmId, g.alarmId);
}

void GroupSlot::Store(const GroupFacts& g) { Pair(*this, g, kStoreWord); }

GroupFacts GroupSlot::Load() const {
  GroupFacts g;
  Pair(*this, g, kLoadWord);
  g.failedStep = static_cast<FailedStep>(m_failedStep.load(kRelaxed));
  return g;
}

std::uint32_t StatusBoard::BeginWrite() { return seqlock::BeginWrite(m_version); }

void StatusBoard::EndWrite(std::uint32_t version) { seqlock::EndWrite(m_version, version); }

template <class Load>
auto StatusBoard::Consistent(Load load) const {
  for (;;) {
    const std::uint32_t before = seqlock::BeginRead(m_version);
    if ((before & 1U) != 0) {
      std::this_thread::yield();
      continue;
    }
    auto value = load();
    if (seqlock::Unchanged(m_version, before)) return value;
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
