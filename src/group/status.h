// What the group last published about itself, kept apart from the group so
// that a reader never waits behind a call that holds the group for seconds
// (a watchdog asking for the alarm while another thread waits for a move).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/sequence_lock.h"
#include "vteng/vteng.h"

// One actuator as the group last knew it.
struct AxisStatus {
  bool requested = false;
  bool detected = false;  // it answered at bring-up with a device code
  std::int32_t deviceCode = 0;
  double strokeMm = 0.0;       // from the length it reported; 0 when none
  bool positionKnown = false;  // false until detected, and after an alarm until homed again
  double positionMm = 0.0;
  bool pending = false;  // a stored command not started yet
  double pendingMm = 0.0;
  int alarm = 0;        // the alarm code last found on it
  bool ready = false;   // a move to it would be accepted now
  bool homed = false;   // false after an alarm until a homing command starts
  bool moving = false;  // its last started move not seen finished yet
};

// The same in the group's own units, as it is published after every move:
// a few words to copy, turned into millimetres only when someone reads them.
struct AxisFacts {
  enum Flag : std::uint32_t {
    Requested = 1,
    Detected = 2,
    PositionKnown = 4,
    Pending = 8,
    Ready = 16,
    Homed = 32,   // no alarm stopped it since its position was last known
    Moving = 64,  // its last started move not seen finished yet
  };
  double unitsPerMm = 0.0;
  std::int32_t position = 0;
  std::int32_t pendingTarget = 0;  // where the stored command goes
  std::int32_t deviceCode = 0;
  std::int32_t reportedLength = 0;
  std::int32_t alarm = 0;
  // Its travel limits, from the stroke it reported at bring-up, so that a
  // reader can tell whether a target would be accepted without asking the
  // group.
  std::int32_t minPos = 0;
  std::int32_t maxPos = 0;
  float maxTravelMm = 0.0f;
  std::uint32_t flags = 0;  // Flag bits

  AxisStatus InMillimetres() const;
};

// Why the last bring-up stopped short, if it did.
enum class FailedStep { None, Arguments, Library, Port, Interrupted };

// The group's own state, apart from its actuators.
struct GroupFacts {
  int port = 0;
  bool portOpen = false;
  bool ready = false;
  int alarm = 0;
  int alarmId = -1;  // the ID the stored alarm was found on; -1 when none
  FailedStep failedStep = FailedStep::None;
};

struct GroupStatus : GroupFacts {
  std::array<AxisStatus, vteng::kAxes> axes{};
};

// One actuator's published facts, each field an atomic so that a read
// overlapping a write is retried rather than undefined. The board's one
// version covers every slot: a slot is only ever read through the board.
class AxisSlot {
 public:
  void Store(const AxisFacts& facts);
  // After a move made at once: the position changed, the leg is moving and
  // a command may no longer be stored; every other fact stays. The path a streaming
  // script takes hundreds of times a second, so not a whole write.
  void StoreMove(std::int32_t position, bool pending);
  AxisFacts Load() const;

 private:
  // Calls `each(word, fact)` for every fact and the word that holds it: the
  // one list of the fields that Store and Load share.
  template <class Slot, class Facts, class Each>
  static void Pair(Slot& slot, Facts& facts, Each each);

  std::atomic<double> m_unitsPerMm{0.0};
  std::atomic<std::int32_t> m_position{0};
  std::atomic<std::int32_t> m_pendingTarget{0};
  std::atomic<std::int32_t> m_deviceCode{0};
  std::atomic<std::int32_t> m_reportedLength{0};
  std::atomic<std::int32_t> m_alarm{0};
  std::atomic<std::int32_t> m_minPos{0};
  std::atomic<std::int32_t> m_maxPos{0};
  std::atomic<float> m_maxTravelMm{0.0f};
  std::atomic<std::uint32_t> m_flags{0};
};

// The group's own facts, as atomics for the same reason.
class GroupSlot {
 public:
  void Store(const GroupFacts& facts);
  void StoreFailedStep(FailedStep step) { m_failedStep.store(static_cast<int>(step), std::memory_order_relaxed); }
  GroupFacts Load() const;

 private:
  template <class Slot, class Facts, class Each>
  static void Pair(Slot& slot, Facts& facts, Each each);

  std::atomic<int> m_port{0};
  std::atomic<bool> m_portOpen{false};
  std::atomic<bool> m_ready{false};
  std::atomic<int> m_alarm{0};
  std::atomic<int> m_alarmId{-1};
  std::atomic<int> m_failedStep{0};
};

// The published copy. Written only by the thread holding the group lock (one
// writer at a time) and read by any thread without waiting for it: every
// read is one snapshot of the whole board, the group's facts and every
// actuator's from the same moment. A reader that meets a write in progress
// reads again (a sequence lock over the whole board).
class StatusBoard {
 public:
  void Publish(const GroupFacts& group, const std::array<AxisFacts, vteng::kAxes>& axes);
  // One actuator changed and nothing of the group's own state.
  void PublishAxis(std::size_t id, const AxisFacts& facts);
  void PublishMove(std::size_t id, std::int32_t position, bool pending);
  void SetFailedStep(FailedStep step);
  void Clear();
  GroupStatus Read() const;
  // The group's facts and each actuator's raw facts, from one moment.
  struct Snapshot {
    GroupFacts group;
    std::array<AxisFacts, vteng::kAxes> axes;
  };
  Snapshot ReadFacts() const;
  // The stored alarm and its actuator: all a watchdog polling for it needs.
  GroupFacts Group() const;

 private:
  // Around every write: the version turns odd, then even again.
  std::uint32_t BeginWrite();
  void EndWrite(std::uint32_t version);
  // Runs `load` until it ran without a write overlapping it.
  template <class Load>
  auto Consistent(Load load) const;

  // Odd while a write is in progress. Readers may end with a
  // read-modify-write of it (sequence_lock.h), so mutable.
  mutable seqlock::Version m_version{0};
  GroupSlot m_group;
  std::array<AxisSlot, vteng::kAxes> m_axes;
};
