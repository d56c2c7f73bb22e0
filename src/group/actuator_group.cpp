// Configuration, setters, motion commands, alarm check and close.
#include "actuator_group.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

#include "platform/console.h"

using motion::Fn;

namespace {
constexpr char kSpeedRange[] = "Speed: Error Out Of Range [100-15000]!";
constexpr char kAccelRange[] = "Accel: Error Out Of Range [1-1000]!";

bool SpeedOk(int speed) { return InRange(speed, ActuatorGroup::kMinSpeed, ActuatorGroup::kMaxSpeed); }
bool AccelOk(int accel) { return InRange(accel, ActuatorGroup::kMinAccel, ActuatorGroup::kMaxAccel); }
}  // namespace

void ActuatorGroup::Configure(const GroupSettings& given) {
  m_settings = given;
  for (Axis& axis : m_axes) axis = Axis{};
  m_libHandle = nullptr;
  m_portOpen = false;
  m_alarm = 0;
  m_alarmId = -1;
  m_problems.clear();
  Publish();
}

// ---- setters ---------------------------------------------------------------

namespace {
// A value in range, or its range message (the messages end without a line feed).
bool SpeedOrSay(int speed, const char* message = kSpeedRange) {
  if (SpeedOk(speed)) return true;
  ConsolePrint("%s", message);
  return false;
}

bool AccelOrSay(int accel) {
  if (AccelOk(accel)) return true;
  ConsolePrint("%s", kAccelRange);
  return false;
}
}  // namespace

bool ActuatorGroup::WriteParams(int id, std::initializer_list<std::pair<int, int>> entries) {
  WriteRecord record;
  for (const auto& [number, value] : entries) record.Add(number, value);
  return Lib<Fn::write_param>(id, &record.Record()) == 1;
}

bool ActuatorGroup::WriteHomeSpeedParam(int homeSpeed, int id) {
  if (!IsReady() || !Requested(id) || !SpeedOk(homeSpeed)) return false;
  return WriteParams(id, {{vteng::param::kHomeSpeed, homeSpeed}});
}

bool ActuatorGroup::WriteSpeedParam(int speed, int id) {
  if (!IsReady() || !Requested(id) || !SpeedOrSay(speed)) return false;
  m_settings.speed = speed;
  return WriteParams(id, {{vteng::param::kSpeed, speed}});
}

bool ActuatorGroup::WriteAccelParam(int accel, int id) {
  if (!IsReady() || !Requested(id) || !AccelOrSay(accel)) return false;
  m_settings.accel = accel;
  return WriteParams(id, {{vteng::param::kAccel, accel}});
}

bool ActuatorGroup::WriteSpeedAccelParam(int speed, int accel, int id) {
  if (!IsReady() || !Requested(id) || !SpeedOrSay(speed) || !AccelOrSay(accel)) return false;
  m_settings.speed = speed;
  m_settings.accel = accel;
  return WriteParams(id, {{vteng::param::kSpeed, speed}, {vteng::param::kAccel, accel}});
}

// The velocity the group sends is always the home speed; these setters only
// change what goes with it.
bool ActuatorGroup::SetSpeedVelocity(int speed, int id) {
  if (!IsReady() || !Requested(id) || !SpeedOrSay(speed)) return false;
  m_settings.speed = speed;
  return Lib<Fn::write_velocity>(id, m_settings.homeSpeed, m_settings.accel) == 1;
}

bool ActuatorGroup::SetAccelVelocity(int accel, int id) {
  if (!IsReady() || !Requested(id) || !AccelOrSay(accel)) return false;
  m_settings.accel = accel;
  return Lib<Fn::write_velocity>(id, m_settings.homeSpeed, accel) == 1;
}

bool ActuatorGroup::SetSpeedAccelVelocity(int speed, int accel, int id) {
  if (!IsReady() || !Requested(id) || !SpeedOrSay(speed, "speed: Error Out Of Range [100-15000]!") ||
      !AccelOrSay(accel)) {
    return false;
  }
  m_settings.speed = speed;
  m_settings.accel = accel;
  return Lib<Fn::write_velocity>(id, m_settings.homeSpeed, accel) == 1;
}

// Every write is tried; the setter answers true only when the actuator
// accepted all of them. Otherwise the group keeps the values it had, which
// are the ones the actuator still holds.
template <class Writes>
bool ActuatorGroup::ChangeSettings(int id, Writes writes) {
  const GroupSettings before = m_settings;
  const bool accepted = writes();
  if (!accepted) m_settings = before;
  DumpState(id);
  return accepted;
}

bool ActuatorGroup::ChangeSpeed(int speed, int id) {
  if (!IsReady() || !SpeedOk(speed)) return false;
  return ChangeSettings(id, [&] {
    m_settings.speed = speed;
    return WriteSpeedParam(speed, id);
  });
}

bool ActuatorGroup::ChangeHomeSpeed(int homeSpeed, int id) {
  if (!IsReady() || !SpeedOk(homeSpeed)) return false;
  return ChangeSettings(id, [&] {
    m_settings.homeSpeed = homeSpeed;
    return WriteHomeSpeedParam(homeSpeed, id);
  });
}

bool ActuatorGroup::ChangeAccel(int accel, int id) {
  if (!IsReady() || !AccelOk(accel)) return false;
  return ChangeSettings(id, [&] {
    m_settings.accel = accel;
    const bool param = WriteAccelParam(accel, id);
    return SetAccelVelocity(accel, id) && param;
  });
}

bool ActuatorGroup::ChangeSpeedAndAccel(int speed, int accel, int id) {
  if (!IsReady() || !SpeedOk(speed) || !AccelOk(accel)) return false;
  return ChangeSettings(id, [&] {
    m_settings.speed = speed;
    m_settings.accel = accel;
    const bool param = WriteSpeedAccelParam(speed, accel, id);
    return SetSpeedAccelVelocity(speed, accel, id) && param;
  });
}

bool ActuatorGroup::RestoreDefaultSpeeds(int id) {
  if (!IsReady()) return false;
  return ChangeSettings(id, [&] {
    m_settings.homeSpeed = 2000;
    m_settings.speed = 7800;
    const bool param = WriteSpeedParam(7800, id);
    return SetSpeedVelocity(2000, id) && param;
  });
}

// ---- motion ----------------------------------------------------------------

namespace {
std::int32_t Saturate32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}
}  // namespace

// The velocity command always carries the home speed; the configured speed
// stays what parameter 1028 is compared and written with.
void ActuatorGroup::HomeVelocityStep(int id) {
  if (!IsReady() || !SpeedOrSay(m_settings.homeSpeed)) return;
  Lib<Fn::write_velocity>(id, m_settings.homeSpeed, m_settings.accel);
}

void ActuatorGroup::Store(int id, StoredCommand::Kind kind, std::int32_t value) {
  m_axes[id].stored = {kind, value, m_axes[id].position};
  PublishAxis(id);
}

bool ActuatorGroup::StoreAlreadyThere(int id) {
  StoredCommand& stored = m_axes[id].stored;
  const bool stale = stored.kind != StoredCommand::Kind::None && stored.kind != StoredCommand::Kind::AlreadyThere;
  if (stale && Lib<Fn::clear_preload_command>(id) != 1) return false;
  stored = {StoredCommand::Kind::AlreadyThere, 0, m_axes[id].position};
  PublishAxis(id);
  return true;
}

bool ActuatorGroup::StartStored(int id) {
  Axis& axis = m_axes[id];
  if (axis.stored.kind == StoredCommand::Kind::AlreadyThere) {
    axis.stored = {};
    PublishAxis(id);
    return true;
  }
  // A step was stored relative to where the actuator stood then; started
  // from anywhere else it would land where the script never asked.
  if (axis.stored.kind == StoredCommand::Kind::Step && axis.stored.base != axis.position) return false;
  // A coordinated frame since the command was stored left other speeds.
  if (!RestoreSpeeds(id)) return false;
  if (Lib<Fn::start_preload_command>(id) != 1) {
    CheckAlarm(id);
    return false;
  }
  // A start uses the stored command up.
  if (axis.stored.kind == StoredCommand::Kind::Step) {
    axis.position = Saturate32(static_cast<std::int64_t>(axis.position) + axis.stored.value);
  } else if (axis.stored.kind == StoredCommand::Kind::Absolute) {
    axis.position = axis.stored.value;
  } else if (axis.stored.kind == StoredCommand::Kind::Home) {
    axis.position = 0;
    axis.needsHoming = false;
  }
  axis.stored = {};
  MarkMoving(id);
  return true;
}

void ActuatorGroup::MarkMoving(int id) {
  m_axes[id].moving = true;
  PublishAxis(id);
}

void ActuatorGroup::MarkFinished(int id) {
  m_axes[id].moving = false;
  PublishAxis(id);
}

bool ActuatorGroup::GoHome(int id) {
  if (!IsReady() || !Requested(id) || !RestoreSpeeds(id)) return false;
  HomeVelocityStep(id);
  if (Lib<Fn::hmove_org>(id, vteng::kHomeModeOrigin) == 1) {
    Store(id, StoredCommand::Kind::Home, 0);
    return true;
  }
  CheckAlarm(id);
  return false;
}

bool ActuatorGroup::GoCenter(int id) {
  if (!Requested(id) || !IsReady() || m_axes[id].needsHoming || !RestoreSpeeds(id)) return false;
  HomeVelocityStep(id);
  if (!IsReady()) return false;
  const AxisScale& scale = m_axes[id].scale;
  const std::int32_t pos = scale.centerPos;
  if (pos >= scale.maxPos || pos < scale.minPos) return false;
  if (pos == m_axes[id].position) return StoreAlreadyThere(id);
  if (Lib<Fn::hmove_abs>(id, pos) != 1) {
    // Refused as any other move is: the drive may be in alarm, and only
    // asking it tells the operator which leg.
    CheckAlarm(id);
    return false;
  }
  Store(id, StoredCommand::Kind::Absolute, pos);
  return true;
}

// A target equal to the tracked position sends nothing, before the limit
// tests.
bool ActuatorGroup::MoveToMm(double mm, Move when, int id) {
  std::int32_t target = 0;
  return RefusalOfMove(mm, id, &target) == TargetRefusal::None && MoveToChecked(target, when, id);
}

bool ActuatorGroup::MoveToChecked(std::int32_t target, Move when, int id) {
  if (target == m_axes[id].position) return when == Move::Stored ? StoreAlreadyThere(id) : true;
  return RestoreSpeeds(id) && SendStep(target, when, id);
}

bool ActuatorGroup::SendStep(std::int32_t target, Move when, int id) {
  Axis& axis = m_axes[id];
  // Checked already against the scale's limits but for the home position (a
  // park's), which lies at the scale's end, where no millimetre target goes.
  std::int32_t step = 0;
  if (!StepBetween(axis.position, target, step)) return false;
  const int result = when == Move::Stored ? Lib<Fn::hmove_jog>(id, step) : Lib<Fn::move_jog>(id, step);
  if (result != 1) {
    // A refused move is how an alarm raised by the move shows first.
    CheckAlarm(id);
    return false;
  }
  if (when == Move::Stored) {
    Store(id, StoredCommand::Kind::Step, step);
  } else {
    axis.position = target;
    axis.moving = true;
    // "Nothing to start" held only for the position the actuator just left.
    if (axis.stored.kind == StoredCommand::Kind::AlreadyThere) axis.stored = {};
    if (m_board != nullptr)
      m_board->PublishMove(static_cast<std::size_t>(id), axis.position, axis.stored.kind != StoredCommand::Kind::None);
  }
  return true;
}

// ---- coordinated frames, waiting and parking ----------------------------------

namespace {
// A leg's share of the longest way, applied to a configured value and kept
// within what the drive takes. Below the least, the leg moves a little ahead
// of the others, by less than its own short way.
int Scaled(int configured, std::int64_t way, std::int64_t longest, int least) {
  const double exact = static_cast<double>(configured) * static_cast<double>(way) / static_cast<double>(longest);
  return std::max(least, std::min(configured, static_cast<int>(std::lround(exact))));
}
}  // namespace

bool ActuatorGroup::HoldSpeeds(int id, DriveSpeeds speeds) {
  Axis& axis = m_axes[id];
  const bool configured = speeds == ConfiguredSpeeds();
  if (axis.scaledSpeeds ? *axis.scaledSpeeds == speeds : configured) return true;
  if (!WriteParams(id, {{vteng::param::kSpeed, speeds.speed}, {vteng::param::kAccel, speeds.accel}})) return false;
  axis.scaledSpeeds = configured ? std::nullopt : std::optional<DriveSpeeds>(speeds);
  return true;
}

bool ActuatorGroup::MoveTogether(std::span<const int> ids, std::span<const std::int32_t> targets, int& failedId) {
  const auto wayOf = [&](std::size_t i) -> std::int64_t {
    const std::int64_t way = std::int64_t{targets[i]} - m_axes[ids[i]].position;
    return way < 0 ? -way : way;
  };
  std::int64_t longest = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) longest = std::max(longest, wayOf(i));
  const DriveSpeeds full = ConfiguredSpeeds();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (wayOf(i) == 0) continue;
    const DriveSpeeds share{Scaled(full.speed, wayOf(i), longest, kMinSpeed),
                            Scaled(full.accel, wayOf(i), longest, kMinAccel)};
    if (!HoldSpeeds(ids[i], share)) {
      failedId = ids[i];
      CheckAlarm(ids[i]);
      return false;
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (wayOf(i) != 0 && !SendStep(targets[i], Move::Now, ids[i])) {
      failedId = ids[i];
      return false;
    }
  }
  return true;
}

TargetRefusal ActuatorGroup::RefusalOfPark(std::optional<double> mm, int id, std::int32_t* target) const {
  if (mm) return RefusalOfMove(*mm, id, target);
  if (!ValidId(id)) return TargetRefusal::NotRequested;
  const TargetRefusal state = RefusalOfState(ViewOf(id));
  if (state == TargetRefusal::None && target != nullptr) *target = 0;
  return state;
}

bool ActuatorGroup::WaitForMoves(std::span<const int> ids, WaitLimit limit) {
  m_stopped = false;
  std::vector<int> moving;
  for (int id : ids) {
    if (Requested(id) && m_axes[id].moving) moving.push_back(id);
  }
  return IsReady() && WaitUntilFinished(std::move(moving), limit, Trouble::CheckAlarm) && IsReady();
}

bool ActuatorGroup::Park(std::span<const int> ids, std::span<const double> mms, WaitLimit limit, int& failedId) {
  std::array<std::int32_t, kIds> targets{};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::optional<double> mm = mms.empty() ? std::nullopt : std::optional<double>(mms[i]);
    if (RefusalOfPark(mm, ids[i], &targets[i]) != TargetRefusal::None) {
      failedId = ids[i];
      return false;
    }
  }
  return MoveTogether(ids, std::span<const std::int32_t>(targets.data(), ids.size()), failedId) &&
         WaitForMoves(ids, limit);
}

bool ActuatorGroup::ClearCommand(int id) {
  if (!m_portOpen || !Requested(id)) return false;
  if (Lib<Fn::clear_preload_command>(id) != 1) return false;
  m_axes[id].stored = {};
  PublishAxis(id);
  return true;
}

bool ActuatorGroup::Submit(int id) {
  if (!IsReady() || !Requested(id)) return false;
  return StartStored(id);
}

bool ActuatorGroup::SubmitSafe(int id, WaitLimit limit) { return SubmitSafe(std::span<const int>(&id, 1), limit); }

bool ActuatorGroup::SubmitSafe(std::span<const int> ids, WaitLimit limit) {
  m_stopped = false;
  return StartAndWait(ids, limit);
}

// Every start goes out back to back, then one wait covers them all; an ID
// whose start was refused fails the whole, after every other was tried.
bool ActuatorGroup::StartAndWait(std::span<const int> ids, WaitLimit limit) {
  bool allStarted = true;
  std::vector<int> started;
  for (int id : ids) {
    if (IsReady() && Requested(id) && StartStored(id)) {
      started.push_back(id);
    } else {
      allStarted = false;
    }
  }
  return WaitUntilFinished(std::move(started), limit) && allStarted;
}

// Polls the unfinished ones each millisecond. Every round counts against the
// limit, whatever check_status answered, so a library that never reports a
// finished move can't hold the caller for ever; each actuator still moving
// then gets the alarm check. A clock limit is checked after each round's
// polls, so a move that ends by the deadline is still seen finished and the
// wait overruns it by one round at most.
bool ActuatorGroup::WaitUntilFinished(std::vector<int> moving, WaitLimit limit, Trouble trouble) {
  const std::uint64_t start = plat::Sys().SteadyMicroseconds();
  for (int polls = 0; m_portOpen; ++polls) {
    bool alarmFound = false;
    std::erase_if(moving, [&](int id) {
      if (Lib<Fn::check_status>(id) != 1) {
        alarmFound = (trouble == Trouble::CheckAlarm && CheckAlarm(id)) || alarmFound;
        return false;
      }
      if (Lib<Fn::check_pfin>(id) != 1) return false;
      MarkFinished(id);
      return true;
    });
    if (alarmFound) return false;
    if (moving.empty()) return true;
    if (Reached(limit, polls, start)) {
      for (int id : moving) CheckAlarm(id);
      return false;
    }
    if (!Wait(1)) return false;  // interrupted: the moves go on, no alarm to look for
  }
  return false;
}

bool ActuatorGroup::Reached(WaitLimit limit, int polls, std::uint64_t start) {
  if (limit.rounds >= 0) return polls > limit.rounds;
  return plat::Sys().SteadyMicroseconds() - start >= limit.microseconds;
}

bool ActuatorGroup::Wait(std::uint32_t ms) {
  if (m_stopped) return false;
  host::Pause(ms);
  m_stopped = host::StopRequested();
  return !m_stopped;
}

// ---- alarm and close -------------------------------------------------------

bool ActuatorGroup::CheckAlarm(int id) {
  if (!m_portOpen || !ValidId(id)) return false;
  // A library without check_alrm answers 0 here: no alarm found.
  const int found = Lib<Fn::check_alrm>(id);
  if (found == 0) return false;
  m_alarm = found;
  m_alarmId = id;
  m_axes[id].alarm = found;
  m_axes[id].needsHoming = true;
  ResetAxisAlarm(id);
  Publish();
  ConsolePrint("Attention: ID Error or Alarm Is Set! Check Your Actuator ID#%d of COM#%d.\n", id, m_settings.comPort);
  plat::Sys().AlarmNotice(L"Attention: ID Error or Alarm Is Set! Check Your Actuator ID or Alarm.",
                          L"Vorta Device Extension");
  return true;
}

// A reset drive stops where it is: its move is over, unfinished.
void ActuatorGroup::ResetAxisAlarm(int id) {
  m_axes[id].moving = false;
  if (Lib<Fn::clear_preload_command>(id) == 1) m_axes[id].stored = {};
  Lib<Fn::reset_alarm>(id);
}

// Every requested actuator is asked, detected or not, so that status() shows
// what each answered; only the detected ones decide.
bool ActuatorGroup::ClearAlarm() {
  if (!m_portOpen) return false;
  for (int id = 0; id < kIds; ++id) {
    if (!Requested(id)) continue;
    if (Lib<Fn::check_alrm>(id) == 0) continue;
    m_axes[id].needsHoming = true;
    ResetAxisAlarm(id);
  }
  int stillId = -1;
  for (int id = 0; id < kIds; ++id) {
    if (!Requested(id)) continue;
    m_axes[id].alarm = Lib<Fn::check_alrm>(id);
    if (m_axes[id].alarm != 0 && m_axes[id].detected && stillId < 0) stillId = id;
  }
  m_alarm = stillId < 0 ? 0 : m_axes[stillId].alarm;
  m_alarmId = stillId;
  Publish();
  return stillId < 0;
}

void ActuatorGroup::Close(Settle settle) {
  if (!m_portOpen) return;
  m_portOpen = false;
  Publish();
  Lib<Fn::close_tmbs>();
  if (settle == Settle::Wait) host::Pause(500);
}

// ---- published state -------------------------------------------------------

AxisFacts ActuatorGroup::FactsOf(int id) const {
  const Axis& axis = m_axes[id];
  const StoredCommand& stored = axis.stored;
  AxisFacts f;
  f.unitsPerMm = axis.scale.unitsPerMm;
  f.position = axis.position;
  f.pendingTarget = stored.kind == StoredCommand::Kind::Step
                        ? Saturate32(static_cast<std::int64_t>(stored.base) + stored.value)
                    : stored.kind == StoredCommand::Kind::AlreadyThere ? axis.position
                                                                       : stored.value;
  f.deviceCode = axis.deviceCode;
  f.reportedLength = axis.reportedLength;
  f.alarm = axis.alarm;
  f.minPos = axis.scale.minPos;
  f.maxPos = axis.scale.maxPos;
  f.maxTravelMm = axis.scale.maxTravelMm;
  const bool requested = Requested(id);
  f.flags = (requested ? AxisFacts::Requested : 0U) | (axis.detected ? AxisFacts::Detected : 0U) |
            (axis.detected && !axis.needsHoming ? AxisFacts::PositionKnown : 0U) |
            (stored.kind != StoredCommand::Kind::None ? AxisFacts::Pending : 0U) |
            (IsReady() && requested && axis.detected && axis.alarm == 0 && !axis.needsHoming ? AxisFacts::Ready : 0U) |
            (!axis.needsHoming ? AxisFacts::Homed : 0U) | (axis.moving ? AxisFacts::Moving : 0U);
  return f;
}

void ActuatorGroup::PublishAxis(int id) const {
  if (m_board != nullptr) m_board->PublishAxis(static_cast<std::size_t>(id), FactsOf(id));
}

// Called by the thread holding the group after each change a reader may
// want; the copy is small and fixed in size.
void ActuatorGroup::Publish() const {
  if (m_board == nullptr) return;
  GroupFacts group;
  group.port = m_settings.comPort;
  group.portOpen = m_portOpen;
  group.ready = IsReady();
  group.alarm = m_alarm;
  group.alarmId = m_alarm != 0 ? m_alarmId : -1;
  std::array<AxisFacts, kIds> facts;
  for (int id = 0; id < kIds; ++id) facts[static_cast<std::size_t>(id)] = FactsOf(id);
  m_board->Publish(group, facts);
}
