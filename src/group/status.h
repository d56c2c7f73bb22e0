// What the group last published about itself, kept apart from the group so
// that a reader never waits behind a call that holds the group for seconds
// (a watchdog asking for the alarm while another thread waits for a move).
#pragma once

#include <array>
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

// Why the last bring-up stopped short, if it did.
enum class FailedStep { None, Arguments, Library, Port, Interrupted };

struct GroupStatus {
  int port = 0;
  bool portOpen = false;
  bool ready = false;
  int alarm = 0;
  int alarmId = -1;  // the ID the stored alarm was found on; -1 when none
  FailedStep failedStep = FailedStep::None;
  std::array<AxisStatus, vteng::kAxes> axes{};
};

// The published copy, under its own lock: held only for a copy, never
// across a library call or a pause.
class StatusBoard {
 public:
  void Publish(const GroupStatus& status) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    const FailedStep step = m_status.failedStep;
    m_status = status;
    m_status.failedStep = step;
  }
  // One actuator changed and nothing of the group's own state: a move costs
  // a copy of its entry, not of all sixteen.
  void PublishAxis(std::size_t id, const AxisStatus& axis) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_status.axes[id] = axis;
  }
  void SetFailedStep(FailedStep step) {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_status.failedStep = step;
  }
  void Clear() {
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_status = GroupStatus{};
  }
  GroupStatus Read() const {
    const std::lock_guard<std::mutex> hold(m_mutex);
    return m_status;
  }

 private:
  mutable std::mutex m_mutex;
  GroupStatus m_status;
};
