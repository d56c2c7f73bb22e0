// What the group last published about itself, kept apart from the group so
// that a reader never waits behind a call that holds the group for seconds
// (a watchdog asking for the alarm while another thread waits for a move).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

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
  int alarm = 0;       // the alarm code last found on it
  bool ready = false;  // a command to it would be accepted now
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
  };
  double unitsPerMm = 0.0;
  std::int32_t position = 0;
  std::int32_t pendingTarget = 0;  // where the stored command goes
  std::int32_t deviceCode = 0;
  std::int32_t reportedLength = 0;
  std::int32_t alarm = 0;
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

// One actuator's published facts. Written only by the thread holding the
// group lock and read by any thread without waiting for it: a reader that
// meets a write in progress reads again (a sequence lock, its fields atomics
// so that a read overlapping a write is retried rather than undefined).
class AxisSlot {
 public:
  void Write(const AxisFacts& facts);
  // After a move made at once: the position changed and, with it, whether a
  // command is still stored; every other fact stays. The path a streaming
  // script takes hundreds of times a second, so not a whole write.
  void WriteMove(std::int32_t position, bool pending);
  AxisFacts Read() const;

 private:
  // Around every write: the version turns odd, then even again.
  std::uint32_t BeginWrite();
  void EndWrite(std::uint32_t version);

  std::atomic<std::uint32_t> m_version{0};  // odd while a write is in progress
  std::atomic<double> m_unitsPerMm{0.0};
  std::atomic<std::int32_t> m_position{0};
  std::atomic<std::int32_t> m_pendingTarget{0};
  std::atomic<std::int32_t> m_deviceCode{0};
  std::atomic<std::int32_t> m_reportedLength{0};
  std::atomic<std::int32_t> m_alarm{0};
  std::atomic<std::uint32_t> m_flags{0};
};

// The published copy. The group's own state is under a mutex held only for
// a copy, never across a library call or a pause; each actuator's sits in
// its slot, so that a move publishes without a lock.
class StatusBoard {
 public:
  void Publish(const GroupFacts& group, const std::array<AxisFacts, vteng::kAxes>& axes);
  // One actuator changed and nothing of the group's own state.
  void PublishAxis(std::size_t id, const AxisFacts& facts) { m_axes[id].Write(facts); }
  void PublishMove(std::size_t id, std::int32_t position, bool pending) { m_axes[id].WriteMove(position, pending); }
  void SetFailedStep(FailedStep step);
  void Clear();
  GroupStatus Read() const;
  // The stored alarm and its actuator: all a watchdog polling for it needs.
  GroupFacts Group() const;

 private:
  mutable std::mutex m_mutex;
  GroupFacts m_group;
  std::array<AxisSlot, vteng::kAxes> m_axes;
};
