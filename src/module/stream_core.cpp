#include "module/stream_core.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"

void LatenessHistogram::Add(StreamClock::duration lateness) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(lateness).count();
  const auto bucket = static_cast<std::size_t>(std::clamp<std::int64_t>(us / kBucketUs, 0, kBuckets - 1));
  ++m_counts[bucket];
  ++m_total;
  m_maxUs = std::max<std::int64_t>(m_maxUs, us);
}

double LatenessHistogram::PercentileMs(double fraction) const {
  if (m_total == 0) return 0.0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(m_total)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < m_counts.size(); ++i) {
    seen += m_counts[i];
    // A bucket's upper edge, never above the largest lateness seen.
    if (seen >= rank) return std::min(static_cast<double>((i + 1) * kBucketUs) / 1000.0, MaxMs());
  }
  return MaxMs();
}

// ---- checking a frame whole ---------------------------------------------------

namespace {

template <class ViewOf>
std::optional<FrameFault> FirstRefused(std::span<const int> ids, std::span<const double> targets, ViewOf view) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const TargetRefusal refusal = RefusalOf(targets[i], view(ids[i]));
    if (refusal != TargetRefusal::None) return FrameFault{ids[i], i, refusal};
  }
  return std::nullopt;
}

// A leg as the board last published it, in the terms the group checks.
LegView ViewOnBoard(const StatusBoard::Snapshot& board, int id) {
  if (!ActuatorGroup::ValidId(id)) return {};
  const AxisFacts& f = board.axes[static_cast<std::size_t>(id)];
  LegView leg;
  leg.requested = (f.flags & AxisFacts::Requested) != 0;
  leg.groupReady = board.group.ready;
  leg.homed = (f.flags & AxisFacts::Homed) != 0;
  leg.scale.unitsPerMm = f.unitsPerMm;
  leg.scale.minPos = f.minPos;
  leg.scale.maxPos = f.maxPos;
  leg.scale.maxTravelMm = f.maxTravelMm;
  leg.position = f.position;
  return leg;
}

}  // namespace

std::optional<FrameFault> CheckFrame(const ActuatorGroup& group, std::span<const int> ids,
                                     std::span<const double> targets) {
  auto fault =
      FirstRefused(ids, targets, [&](int id) { return ActuatorGroup::ValidId(id) ? group.ViewOf(id) : LegView{}; });
  if (fault && group.StoredAlarm() != 0) {
    fault->alarm = group.StoredAlarm();
    fault->alarmId = group.AlarmId();
  }
  return fault;
}

std::optional<FrameFault> CheckFrame(const StatusBoard::Snapshot& board, std::span<const int> ids,
                                     std::span<const double> targets) {
  auto fault = FirstRefused(ids, targets, [&](int id) { return ViewOnBoard(board, id); });
  if (fault && board.group.alarm != 0) {
    fault->alarm = board.group.alarm;
    fault->alarmId = board.group.alarmId;
  }
  return fault;
}

// ---- the stream ---------------------------------------------------------------

namespace {
StreamClock::duration ToPeriod(double rateHz) {
  return std::chrono::duration_cast<StreamClock::duration>(std::chrono::duration<double>(1.0 / rateHz));
}

// A quiet time longer than any stream runs is held as a century: the clock's
// ticks can't hold much more, and a deadline beyond them would wrap.
std::optional<StreamClock::duration> ToQuietTime(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  constexpr std::chrono::duration<double> kCentury = std::chrono::hours(24 * 365 * 100);
  return std::chrono::duration_cast<StreamClock::duration>(std::min(std::chrono::duration<double>(*seconds), kCentury));
}

}  // namespace

StreamCore::StreamCore(std::vector<int> ids, double rateHz, GroupAccess access, std::optional<double> parkAfterS,
                       std::function<void()> takeOver)
    : m_ids(std::move(ids)),
      m_rateHz(rateHz),
      m_period(ToPeriod(rateHz)),
      m_parkAfter(ToQuietTime(parkAfterS)),
      m_parkAfterS(parkAfterS.value_or(0.0)),
      m_access(std::move(access)),
      m_takeOver(std::move(takeOver)) {}

StreamCore::~StreamCore() { Close(); }

void StreamCore::Start() {
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_lastPut = StreamClock::now();
  }
  plat::Sys().RequestTimerResolution();
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    plat::Sys().ReleaseTimerResolution();
    throw;
  }
}

bool StreamCore::Put(std::span<const double> targets) {
  const std::lock_guard<std::mutex> hold(m_lock);
  if (m_closing || m_stall) return false;
  m_targets.assign(targets.begin(), targets.end());
  m_fresh = true;
  m_lastPut = StreamClock::now();
  return true;
}

void StreamCore::Close() {
  {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_closing = true;
  }
  m_wake.notify_all();
  JoinOnce();
}

void StreamCore::CloseWithin(std::chrono::milliseconds wait) {
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_closing = true;
    m_wake.notify_all();
    if (m_thread.joinable()) m_wake.wait_for(hold, wait, [this] { return m_ended; });
  }
  m_giveUp = true;
  JoinOnce();
}

// Every closer returns once the thread ended: the first joins it, the others
// wait for that inside call_once.
void StreamCore::JoinOnce() {
  std::call_once(m_joined, [this] {
    if (!m_thread.joinable()) return;
    m_thread.join();
    plat::Sys().ReleaseTimerResolution();
  });
}

bool StreamCore::Closing() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_closing;
}

std::optional<FrameFault> StreamCore::TakeFault() {
  const std::lock_guard<std::mutex> hold(m_lock);
  if (!m_fault || m_faultTaken) return std::nullopt;
  m_faultTaken = true;
  return m_fault;
}

bool StreamCore::Stopped() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_fault.has_value();
}

bool StreamCore::Stalled() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return m_stall.has_value();
}

std::optional<Stall> StreamCore::TakeStall() {
  const std::lock_guard<std::mutex> hold(m_lock);
  if (!m_stall || m_stallTaken || !m_ended) return std::nullopt;
  m_stallTaken = true;
  return m_stall;
}

StreamFigures StreamCore::Figures() const {
  const std::lock_guard<std::mutex> hold(m_lock);
  return {m_framesSent,
          m_idleTicks,
          m_lateTicks,
          m_refusedFrames,
          m_lateness.PercentileMs(0.5),
          m_lateness.PercentileMs(0.99),
          m_lateness.MaxMs(),
          m_stall.has_value(),
          m_stall && m_stall->parked};
}

void StreamCore::ForgetThreadInChild() {
  new (&m_lock) std::mutex();
  new (&m_wake) std::condition_variable();
  new (&m_thread) std::thread();
  new (&m_joined) std::once_flag();
  m_closing = true;
  m_ended = true;
  m_giveUp = true;
  m_fresh = false;
  m_faultTaken = true;
  m_stallTaken = true;
}

// Nothing may leave the thread: what the group throws stops the stream as a
// refused frame would.
void StreamCore::Run() {
  try {
    RunTicks();
  } catch (const std::exception&) {
    // A park that threw keeps its stall, told as a park that failed.
    const std::lock_guard<std::mutex> hold(m_lock);
    if (!m_fault && !m_stall) m_fault = FrameFault{};
  }
  {
    // Wakes a closer waiting within its bound.
    const std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
  }
  m_wake.notify_all();
}

// Tick k is due at start + k periods, whatever the earlier ticks took: the
// schedule never drifts. A late tick runs at once and counts as late when it
// is more than a period behind. Once closing, what is still fresh goes out at
// once and the thread ends. Once the quiet time runs out, the legs are parked
// and the thread ends.
void StreamCore::RunTicks() {
  // Ahead of ordinary threads where the system allows it: with every core
  // busy, a tick would otherwise wait for a time slice. Refused, the stream
  // still runs at ordinary priority.
  plat::Sys().RaiseThreadPriority();
  const StreamClock::time_point start = StreamClock::now();
  for (std::uint64_t k = 1;; ++k) {
    const StreamClock::time_point due = start + m_period * static_cast<StreamClock::rep>(k);
    bool closing = false;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      const Wake wake = SleepUntil(hold, due);
      if (wake == Wake::Stall) {
        hold.unlock();
        return ParkLegs();
      }
      closing = wake == Wake::Close;
      if (m_fault) {
        if (closing) return;
        continue;
      }
      if (!m_fresh && !closing) ++m_idleTicks;
    }
    const std::vector<double> targets = TakeFresh();
    if (!targets.empty()) SendFrame(targets, closing ? StreamClock::now() : due);
    if (closing) return;
  }
}

// Sleeps to the absolute deadline (the monotonic clock's own), or to the end
// of the quiet time when that comes first; a put meanwhile moves that end on.
// A target put but not sent yet when the quiet time ends (a quiet time
// shorter than a period) is dropped: the park supersedes it.
StreamCore::Wake StreamCore::SleepUntil(std::unique_lock<std::mutex>& hold, StreamClock::time_point due) {
  for (;;) {
    const std::optional<StreamClock::time_point> quietEnds = QuietEnds();
    const StreamClock::time_point until = quietEnds ? std::min(due, *quietEnds) : due;
    if (m_wake.wait_until(hold, until, [this] { return m_closing; })) return Wake::Close;
    const StreamClock::time_point now = StreamClock::now();
    if (const auto ends = QuietEnds(); ends && now >= *ends) {
      m_stall = Stall{m_parkAfterS, false, {-1, "the park did not run to its end"}};
      m_fresh = false;
      return Wake::Stall;
    }
    if (now >= due) return Wake::Tick;
  }
}

std::optional<StreamClock::time_point> StreamCore::QuietEnds() const {
  if (!m_parkAfter || m_fault) return std::nullopt;
  return m_lastPut + *m_parkAfter;
}

// The stream's own park, as the script's park() would make it to home: the
// legs taken over, one coordinated move of them, then a bounded wait. Closing the
// stream meanwhile waits for it; the exit hook's close gives up only a park
// still waiting for the group lock.
void StreamCore::ParkLegs() {
  Stall outcome{m_parkAfterS, false, {-1, "the stream was closed before it could take the legs over"}};
  if (m_takeOver) m_takeOver();
  m_access(m_giveUp, [&](ActuatorGroup* group) { outcome = ParkOnGroup(group); });
  const std::lock_guard<std::mutex> hold(m_lock);
  m_stall = outcome;
}

Stall StreamCore::ParkOnGroup(ActuatorGroup* group) const {
  if (group == nullptr) return {m_parkAfterS, false, {-1, "init has not created the group"}};
  int failedId = -1;
  if (group->Park(m_ids, {}, kStallParkWait, failedId)) return {m_parkAfterS, true, {}};
  return {m_parkAfterS, false, ReasonOfPark(*group, m_ids, failedId)};
}

std::vector<double> StreamCore::TakeFresh() {
  const std::lock_guard<std::mutex> hold(m_lock);
  if (!m_fresh) return {};
  m_fresh = false;
  return m_targets;
}

// One frame: one hold of the group lock, checked whole, then every leg its
// own target. Only what the library alone refuses stops it mid-frame.
void StreamCore::SendFrame(const std::vector<double>& targets, StreamClock::time_point due) {
  std::optional<FrameFault> fault;
  StreamClock::duration lateness{};
  const bool held = m_access(m_giveUp, [&](ActuatorGroup* group) {
    lateness = StreamClock::now() - due;
    fault = SendOnGroup(group, targets);
  });
  if (held) Record(fault, lateness);
}

std::optional<FrameFault> StreamCore::SendOnGroup(ActuatorGroup* group, const std::vector<double>& targets) {
  if (group == nullptr) return FrameFault{m_ids.front(), 0, TargetRefusal::NotReady};
  if (auto refused = CheckFrame(*group, m_ids, targets)) return refused;
  for (std::size_t i = 0; i < m_ids.size(); ++i) {
    if (group->MoveToMm(targets[i], ActuatorGroup::Move::Now, m_ids[i])) continue;
    // A move the library refused may have raised the alarm it shows.
    return FrameFault{m_ids[i], i, TargetRefusal::None, group->StoredAlarm(), group->AlarmId()};
  }
  return std::nullopt;
}

// A frame refused whole sent nothing: it counts as refused, not as sent.
void StreamCore::Record(std::optional<FrameFault> fault, StreamClock::duration lateness) {
  const std::lock_guard<std::mutex> hold(m_lock);
  const bool sentNothing = fault && fault->refusal != TargetRefusal::None;
  if (!sentNothing) ++m_framesSent;
  m_lateness.Add(lateness);
  if (lateness > m_period) ++m_lateTicks;
  if (fault) {
    ++m_refusedFrames;
    m_fault = fault;
  }
}
