// The native side of vtscn.Stream, with no interpreter in it: a thread that
// sends the latest targets of its actuators as one frame per tick on an
// absolute schedule, the last targets put before close as a final frame, the
// park of its legs when the puts stop coming, and the figures and the one
// fault or stall a script is told about.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "group/actuator_group.h"
#include "group/status.h"
#include "module/failure_reason.h"

using StreamClock = std::chrono::steady_clock;

// Lateness of the ticks, in 10 µs buckets up to 100 ms (and one above): the
// median and 99th percentile of a stream that runs for hours in fixed memory.
class LatenessHistogram {
 public:
  void Add(StreamClock::duration lateness);
  double PercentileMs(double fraction) const;
  double MaxMs() const { return static_cast<double>(m_maxUs) / 1000.0; }

 private:
  static constexpr std::int64_t kBucketUs = 10;
  static constexpr std::int64_t kBuckets = 10001;
  std::array<std::uint64_t, kBuckets> m_counts{};
  std::uint64_t m_total = 0;
  std::int64_t m_maxUs = 0;
};

// The stream's figures, as a script reads them.
struct StreamFigures {
  std::uint64_t framesSent = 0;
  std::uint64_t idleTicks = 0;
  std::uint64_t lateTicks = 0;
  std::uint64_t refusedFrames = 0;
  double latenessMedianMs = 0.0;
  double latenessP99Ms = 0.0;
  double latenessMaxMs = 0.0;
  bool stalled = false;  // no put came for the quiet time: the stream parked its legs and stopped
  bool parked = false;   // that park brought every leg home
};

// A stream stopped because no put came for its quiet time: how long that
// was, and whether its park brought the legs home, or why not in the
// group's terms. `parked` and `failure` are final once the thread ended.
struct Stall {
  double quietS = 0.0;
  bool parked = false;
  FailureReason failure;
};

// Why a frame was not sent whole: the first leg refused and why (None when
// the library refused what the group had accepted), and the alarm the group
// holds then (0 when none).
struct FrameFault {
  int refusedId = -1;
  std::size_t index = 0;  // of the refused leg in the frame
  TargetRefusal refusal = TargetRefusal::None;
  int alarm = 0;
  int alarmId = -1;  // the ID the alarm was found on; -1 when not known
};

// Checks a whole frame before anything is sent: the first leg whose target
// would be refused, or nothing. Against the group under the group lock, or
// against the published board by a thread that must not wait for the lock.
std::optional<FrameFault> CheckFrame(const ActuatorGroup& group, std::span<const int> ids,
                                     std::span<const double> targets);
std::optional<FrameFault> CheckFrame(const StatusBoard::Snapshot& board, std::span<const int> ids,
                                     std::span<const double> targets);

// How the stream reaches the group: runs `body` with the group (null when
// there is none) under the group lock, waiting for the lock until `giveUp`
// reads true; false when it gave up.
using GroupAccess =
    std::function<bool(const std::atomic<bool>& giveUp, const std::function<void(ActuatorGroup*)>& body)>;

class StreamCore {
 public:
  // How long the park of a stalled stream waits for its legs to arrive: by
  // the clock, so that a close during it (the exit hook's too) stays bounded
  // however slowly the library answers each poll.
  static constexpr WaitLimit kStallParkWait = WaitLimit::Within(5'000'000);

  // `parkAfterS`: the quiet time (seconds, positive) after which the stream
  // parks its legs and stops; none: it holds them wherever the last frame
  // put them for as long as it is open. `takeOver`, when given, runs before
  // that park waits for the group lock: it stops the waits of calls already
  // under way, as a script's park does.
  StreamCore(std::vector<int> ids, double rateHz, GroupAccess access, std::optional<double> parkAfterS = {},
             std::function<void()> takeOver = {});
  // Closes, sending the last targets put, if the owner did not.
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const std::vector<int>& Ids() const { return m_ids; }
  double RateHz() const { return m_rateHz; }
  void Start();

  // Queues the newest targets, one per ID, already checked; the next tick
  // sends them. False, with nothing queued, once the stream is closing.
  bool Put(std::span<const double> targets);
  // Stops the thread: targets put since the last frame go out first as a
  // final frame, at once rather than at the next tick. Idempotent; any
  // thread may call it, and every caller returns once the thread has ended.
  void Close();
  // The same at the interpreter's exit: gives up the final frame when the
  // group lock is not free within `wait` (its holder may be a thread the
  // interpreter froze).
  void CloseWithin(std::chrono::milliseconds wait);
  bool Closing() const;
  // The fault that stopped the stream, once: every later call answers none.
  std::optional<FrameFault> TakeFault();
  // Whether a fault stopped the stream (raised already or not).
  bool Stopped() const;
  // Whether the stream stalled (told already or not). From then on it
  // queues nothing; close waits for its park.
  bool Stalled() const;
  // The stall, once, after the thread ended (call Close first): every later
  // call answers none.
  std::optional<Stall> TakeStall();
  StreamFigures Figures() const;
  // In the child of a fork, whose one thread is the one that forked: the
  // stream's thread stayed in the parent, and the lock and the condition may
  // be held or waited on by threads that are not here. Fresh ones replace
  // them (the old ones are never destroyed), and the core answers as closed,
  // with nothing to send and no fault to raise: the platform is the parent's.
  void ForgetThreadInChild();

 private:
  enum class Wake { Tick, Close, Stall };

  void Run();
  void RunTicks();
  // Under m_lock: sleeps until the tick is due, the stream is closed, or the
  // quiet time ran out first (then the stall is recorded).
  Wake SleepUntil(std::unique_lock<std::mutex>& hold, StreamClock::time_point due);
  // When the quiet time runs out: none without one, or once a fault stopped
  // the stream. Under m_lock.
  std::optional<StreamClock::time_point> QuietEnds() const;
  // The stall: one park of the legs at home, under the group lock.
  void ParkLegs();
  Stall ParkOnGroup(ActuatorGroup* group) const;
  // The targets to send now, taken (the next tick sends nothing new unless
  // another put arrives); empty when there is nothing fresh.
  std::vector<double> TakeFresh();
  void SendFrame(const std::vector<double>& targets, StreamClock::time_point due);
  // Sends, or finds what refuses the frame; under the group lock.
  std::optional<FrameFault> SendOnGroup(ActuatorGroup* group, const std::vector<double>& targets);
  void Record(std::optional<FrameFault> fault, StreamClock::duration lateness);
  void JoinOnce();

  const std::vector<int> m_ids;
  const double m_rateHz;
  const StreamClock::duration m_period;
  const std::optional<StreamClock::duration> m_parkAfter;
  const double m_parkAfterS;
  const GroupAccess m_access;
  const std::function<void()> m_takeOver;
  std::thread m_thread;
  std::once_flag m_joined;
  mutable std::mutex m_lock;  // guards everything below
  std::condition_variable m_wake;
  bool m_closing = false;
  bool m_ended = false;               // the thread has ended
  std::atomic<bool> m_giveUp{false};  // stop waiting for the group lock
  std::vector<double> m_targets;
  bool m_fresh = false;
  std::optional<FrameFault> m_fault;  // what stopped the stream
  bool m_faultTaken = false;
  StreamClock::time_point m_lastPut{};  // or the start, when later
  std::optional<Stall> m_stall;         // why the stream stopped, when no put came
  bool m_stallTaken = false;
  std::uint64_t m_framesSent = 0;
  std::uint64_t m_idleTicks = 0;
  std::uint64_t m_lateTicks = 0;
  std::uint64_t m_refusedFrames = 0;
  LatenessHistogram m_lateness;
};
