// The actuator group: up to 16 actuators on one serial port, driven through
// the motion library.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "group/settings.h"
#include "group/status.h"
#include "motionlib/call.h"
#include "motionlib/loader.h"
#include "motionlib/records.h"
#include "vteng/vteng.h"

inline bool InRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// A command stored in an actuator and not started yet. The tracked position
// moves only when a start of it is accepted, so that it always says where the
// actuator was really made to go.
struct StoredCommand {
  enum class Kind {
    None,          // nothing stored that the group knows of
    Step,          // a relative move: adds `value` when started
    Absolute,      // a move to `value` (centre)
    Home,          // homing: a move to 0 that also makes the position known again
    AlreadyThere,  // asked for the tracked position: nothing to start
  };
  Kind kind = Kind::None;
  std::int32_t value = 0;
  std::int32_t base = 0;  // the tracked position when it was stored
};

// Millimetre scale and limits of one actuator, from the stroke length it
// reported at bring-up. Until then (or without a usable length) its maximum
// travel is 0, so every millimetre move is refused.
struct AxisScale {
  double unitsPerMm = vteng::kUnitsPerMm;
  std::int32_t minPos = 0;
  std::int32_t maxPos = 0;
  std::int32_t centerPos = 0;
  float maxTravelMm = 0.0f;
};

// Where a point `mm` millimetres from home lies on `scale`, in `position`:
// false outside the travel (above 5 mm, below the maximum) or beyond what a
// device position holds. A bool and an out value rather than an optional,
// so that a frame's check of every leg keeps them in registers.
inline bool PositionOnScale(double mm, const AxisScale& scale, std::int32_t& position) {
  if (!(mm > 5.0 && mm < static_cast<double>(scale.maxTravelMm))) return false;
  // A target no device position holds is refused rather than wrapped: a
  // scale from bring-up never gives one, but the conversion must stay
  // defined whatever the scale. It truncates toward zero, as the device
  // counts, and is defined for exactly the points less than one unit beyond
  // the limits, so the test is two comparisons.
  const double exact = -(mm * scale.unitsPerMm);
  constexpr double kBelow = static_cast<double>(std::numeric_limits<std::int32_t>::min()) - 1.0;
  constexpr double kAbove = static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0;
  if (!(exact > kBelow && exact < kAbove)) return false;
  position = static_cast<std::int32_t>(exact);
  return true;
}

// The relative step from `from` to `target`, in `step`: false when a device
// step can't hold it.
inline bool StepBetween(std::int32_t from, std::int32_t target, std::int32_t& step) {
  const std::int64_t delta = static_cast<std::int64_t>(target) - from;
  if (!InRange(delta, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) return false;
  step = static_cast<std::int32_t>(delta);
  return true;
}

// Whether `target` lies within the scale's limits and the step to it from
// `from` within what a device step holds.
inline bool StepFits(const AxisScale& scale, std::int32_t from, std::int32_t target) {
  std::int32_t step = 0;
  return target < scale.maxPos && target >= scale.minPos && StepBetween(from, target, step);
}

// Why a millimetre target would be refused before anything is sent.
enum class TargetRefusal {
  None,
  NotRequested,  // init did not bring the ID up
  NotReady,      // the port is closed or the group holds an alarm
  NotHomed,      // an alarm stopped it somewhere; it waits for homing
  NotFinite,     // NaN or infinite
  OutOfRange,    // beyond the travel or the device's limits
};

// What the check of a target needs to know of one actuator: the group's own
// view under the group lock, or a reader's from the published facts.
struct LegView {
  bool requested = false;
  bool groupReady = false;
  bool homed = false;
  AxisScale scale;
  std::int32_t position = 0;
};

// The one check of a millimetre target, for a single move and for a frame
// checked whole before any leg is sent anything. A target equal to where the
// leg stands is accepted before the limit test: it sends nothing. `target`,
// when given, receives the device position of an accepted target.
inline TargetRefusal RefusalOfState(const LegView& leg) {
  if (!leg.requested) return TargetRefusal::NotRequested;
  if (!leg.groupReady) return TargetRefusal::NotReady;
  if (!leg.homed) return TargetRefusal::NotHomed;
  return TargetRefusal::None;
}

inline TargetRefusal RefusalOf(double mm, const LegView& leg, std::int32_t* target = nullptr) {
  if (const TargetRefusal state = RefusalOfState(leg); state != TargetRefusal::None) return state;
  if (!std::isfinite(mm)) return TargetRefusal::NotFinite;
  std::int32_t onScale = 0;
  if (!PositionOnScale(mm, leg.scale, onScale)) return TargetRefusal::OutOfRange;
  if (onScale != leg.position && !StepFits(leg.scale, leg.position, onScale)) return TargetRefusal::OutOfRange;
  if (target != nullptr) *target = onScale;
  return TargetRefusal::None;
}

// The speed (parameter 1028) and acceleration (1029) a drive holds.
struct DriveSpeeds {
  int speed;
  int accel;
  bool operator==(const DriveSpeeds&) const = default;
};

// What the group knows of one actuator.
struct Axis {
  std::int32_t position = 0;  // where it was last made to go; home is 0
  StoredCommand stored;
  AxisScale scale;
  bool detected = false;  // answered at bring-up with a device code
  std::int32_t deviceCode = 0;
  std::int32_t reportedLength = 0;
  int alarm = 0;  // the alarm code last found on it
  // An alarm may have stopped it anywhere: its position is unknown until a
  // homing command is started, and millimetre moves and centring wait for that.
  bool needsHoming = false;
  // Its last started move has not been seen finished yet.
  bool moving = false;
  // What a coordinated frame left in its drive instead of the configured
  // speeds; the next other move writes those back first.
  std::optional<DriveSpeeds> scaledSpeeds;
};

// Something bring-up found that leaves the platform less than whole, for
// the module to tell the script about.
struct BringUpProblem {
  enum class Kind { NoAnswer, NoDeviceCode, StrokeMismatch, WriteRefused };
  Kind kind;
  int id;
  double reportedMm = 0.0;  // StrokeMismatch: the stroke the actuator reported
  int expectedMm = 0;       // StrokeMismatch: init's stroke
  int result = 0;           // WriteRefused: what the write answered
};

// How long a completion wait may go on before it gives up and looks for an
// alarm: a number of poll rounds 1 ms apart (each also as long as the library
// takes to answer, so a slow bus stretches it), or a span of the steady clock
// however long each round takes.
struct WaitLimit {
  static constexpr WaitLimit Polls(int rounds) { return {rounds, 0}; }
  static constexpr WaitLimit Within(std::uint64_t microseconds) { return {-1, microseconds}; }
  int rounds;                  // -1: bounded by the clock alone
  std::uint64_t microseconds;  // of the steady clock, when `rounds` is -1
};

class ActuatorGroup {
 public:
  static constexpr int kIds = vteng::kAxes;
  // Attempts at opening the port before bring-up gives up (about 5 s of 5 ms
  // pauses plus the library's own time).
  static constexpr int kMaxOpenAttempts = 1000;
  // Completion polls of SubmitSafe (1 ms apart) before the alarm check.
  static constexpr WaitLimit kMaxPolls = WaitLimit::Polls(5000);
  // What the speed and acceleration setters take (home speed as speed).
  static constexpr int kMinSpeed = 100;
  static constexpr int kMaxSpeed = 15000;
  static constexpr int kMinAccel = 1;
  static constexpr int kMaxAccel = 1000;
  // A reported stroke further than this from init's stroke is a mismatch.
  static constexpr double kStrokeTolerance = 0.02;

  ActuatorGroup() = default;
  ActuatorGroup(const ActuatorGroup&) = delete;
  ActuatorGroup& operator=(const ActuatorGroup&) = delete;

  // Takes the settings and forgets every position. Sends nothing.
  void Configure(const GroupSettings& given);

  enum class BringUpOutcome { Up, BadArguments, LibraryNotLoaded, PortNotOpened, Interrupted };
  struct BringUpResult {
    BringUpOutcome outcome;
    std::wstring loadError;  // why the library did not load, when it did not
  };
  // Loads the motion library from `libraryPath`, opens the port and brings
  // up every requested actuator in ascending ID order.
  BringUpResult BringUp(const std::wstring& libraryPath);

  // Port open and no alarm stored.
  bool IsReady() const { return m_portOpen && m_alarm == 0; }
  static bool ValidId(int id) { return id >= 0 && id < kIds; }
  // An ID the group was configured with; no other ID is ever addressed.
  bool Requested(int id) const { return ValidId(id) && m_settings.idSlots[id] != vteng::kNoAxis; }

  // What the group holds, for reading. `id` must be a valid ID.
  const GroupSettings& Settings() const { return m_settings; }
  bool PortOpen() const { return m_portOpen; }
  // A library was loaded by the last bring-up, and the group calls into it.
  bool LibraryLoaded() const { return m_libHandle != nullptr; }
  std::int32_t Position(int id) const { return m_axes[id].position; }
  const AxisScale& Scale(int id) const { return m_axes[id].scale; }
  // The ID the stored alarm was found on; -1 when none is stored.
  int AlarmId() const { return m_alarmId; }
  // What the last bring-up found that leaves the platform less than whole.
  const std::vector<BringUpProblem>& Problems() const { return m_problems; }

  // Parameter and velocity writes; true when the actuator accepted the
  // write. Each sends nothing (false) unless the group is ready, the ID
  // requested and the value in range.
  bool WriteHomeSpeedParam(int homeSpeed, int id);
  bool WriteSpeedParam(int speed, int id);
  bool WriteAccelParam(int accel, int id);
  bool WriteSpeedAccelParam(int speed, int accel, int id);
  bool SetSpeedVelocity(int speed, int id);
  bool SetAccelVelocity(int accel, int id);
  bool SetSpeedAccelVelocity(int speed, int accel, int id);

  // The setters the module offers: false, with nothing stored or sent, when
  // the group is not ready or a value is out of range; then what they write,
  // and the state listing. True only when every write was accepted.
  bool ChangeSpeed(int speed, int id);
  bool ChangeHomeSpeed(int homeSpeed, int id);
  bool ChangeAccel(int accel, int id);
  bool ChangeSpeedAndAccel(int speed, int accel, int id);
  bool RestoreDefaultSpeeds(int id);

  // Motion commands, each true only when what it asked for happened.
  // Positions are tracked per ID; home is 0 and positions along the stroke
  // are negative. An immediate move counts when the library accepts it; a
  // stored one (home, centre, preload) when a start of it is accepted.
  enum class Move { Now, Stored };
  bool GoHome(int id);
  bool GoCenter(int id);
  bool MoveToMm(double mm, Move when, int id);
  // The same to a device target RefusalOfMove gave for this leg in this hold
  // of the group lock: a frame checks every leg once, then sends.
  bool MoveToChecked(std::int32_t target, Move when, int id);
  // What a move of `id` to `mm` would meet before anything is sent.
  TargetRefusal RefusalOfMove(double mm, int id, std::int32_t* target = nullptr) const {
    return ValidId(id) ? RefusalOf(mm, ViewOf(id), target) : TargetRefusal::NotRequested;
  }
  LegView ViewOf(int id) const {
    const Axis& axis = m_axes[id];
    return {Requested(id), IsReady(), !axis.needsHoming, axis.scale, axis.position};
  }
  // A coordinated frame to device targets RefusalOfMove (or RefusalOfPark)
  // gave in this hold of the group lock: each leg's speed and acceleration
  // scaled by its share of the longest way, so that from rest every leg
  // arrives at the same moment and each has covered the same fraction of
  // its way at every instant; the longest runs at the configured speeds.
  // Every speed is written before any leg moves: a refused write moves
  // nothing. `failedId` names the leg that failed.
  bool MoveTogether(std::span<const int> ids, std::span<const std::int32_t> targets, int& failedId);
  // Where a park sends `id`: `mm`, as a move would, or without it the home
  // position (0 mm, fully retracted) by a plain move, which needs a known
  // position like any other.
  TargetRefusal RefusalOfPark(std::optional<double> mm, int id, std::int32_t* target) const;
  // Waits until each listed leg's last started move is seen finished. A leg
  // whose status answers trouble gets the alarm check at once, and an alarm
  // found ends the wait. False also when the group holds an alarm or the
  // limit was reached.
  bool WaitForMoves(std::span<const int> ids, WaitLimit limit = kMaxPolls);
  // A coordinated move of the listed legs to their park targets (`mms`, one
  // per leg, or empty: home), then a wait for it. Checked whole first.
  bool Park(std::span<const int> ids, std::span<const double> mms, WaitLimit limit, int& failedId);
  bool Moving(int id) const { return m_axes[id].moving; }
  bool ClearCommand(int id);
  bool Submit(int id);
  // Starts the stored move and waits until the actuator reports it finished.
  // An interrupted wait leaves the move running and counted as started.
  bool SubmitSafe(int id, WaitLimit limit = kMaxPolls);
  // The same for several actuators: every start back to back, then one wait
  // until each of them reports its move finished.
  bool SubmitSafe(std::span<const int> ids, WaitLimit limit = kMaxPolls);

  // Asks the actuator for its alarm; true when one was found (and reported).
  // Finding none leaves an alarm already stored in place.
  bool CheckAlarm(int id);
  int StoredAlarm() const { return m_alarm; }
  // After the cause was fixed: asks every requested actuator for its alarm,
  // resets those in alarm and asks again. True, with the stored alarm
  // cleared, only when every detected actuator then answers 0.
  bool ClearAlarm();

  // Where the group publishes its state for readers that don't take the
  // group lock; none until the owner hands one over.
  void PublishTo(StatusBoard* target) {
    m_board = target;
    Publish();
  }
  void Publish() const;
  // After a change to actuator `id` alone (a move, a stored or started
  // command, a clear): the group's own state is as last published.
  void PublishAxis(int id) const;
  // Closes the port, then lets the line settle unless the user is waiting
  // on an interrupt.
  enum class Settle { Wait, Skip };
  void Close(Settle settle = Settle::Wait);

  void PrintParamSection(int section, const ParamRecord& record) const;
  int PrintParamBanks(int id, int firstSection, int lastSection);
  void DumpState(int id);

 private:
  template <motion::Fn F, class... Args>
  int Lib(Args... args) const {
    return motion::Call<F>(m_libHandle, args...);
  }
  void HomeVelocityStep(int id);
  // Sends the step to a checked target, at once or stored.
  bool SendStep(std::int32_t target, Move when, int id);
  // Makes the drive hold `speeds`, writing them only when it holds others.
  bool HoldSpeeds(int id, DriveSpeeds speeds);
  // Writes the configured speeds back after a coordinated frame.
  bool RestoreSpeeds(int id) { return !m_axes[id].scaledSpeeds || HoldSpeeds(id, ConfiguredSpeeds()); }
  DriveSpeeds ConfiguredSpeeds() const { return {m_settings.speed, m_settings.accel}; }
  // A start was accepted: the leg moves until a poll sees it finished.
  void MarkMoving(int id);
  void MarkFinished(int id);
  // A stored command was accepted: it replaces whatever was stored before.
  void Store(int id, StoredCommand::Kind kind, std::int32_t value);
  // A stored request for the tracked position: nothing to move, but a
  // command stored earlier must not run in its place.
  bool StoreAlreadyThere(int id);
  // Starts the stored command; true when it was accepted (or there was
  // nothing to move), and the tracked position then follows it.
  bool StartStored(int id);
  bool StartAndWait(std::span<const int> ids, WaitLimit limit = kMaxPolls);
  // What a poll does with a leg whose status answers anything but 1: wait on
  // (the submit commands, until the limit), or look for its alarm at once.
  enum class Trouble { WaitOn, CheckAlarm };
  bool WaitUntilFinished(std::vector<int> moving, WaitLimit limit, Trouble trouble = Trouble::WaitOn);
  // Whether a wait that began at `start` (steady clock) and has polled
  // `polls` rounds has gone on as long as `limit` allows.
  static bool Reached(WaitLimit limit, int polls, std::uint64_t start);
  // Clears the stored command and resets the drive's alarm.
  void ResetAxisAlarm(int id);
  AxisFacts FactsOf(int id) const;
  // Pauses; false when the user asked to stop waiting, and from then on
  // every wait of this bring-up gives up at once.
  bool Wait(std::uint32_t ms);
  template <class Writes>
  bool ChangeSettings(int id, Writes writes);
  // Sends one write record holding these (number, value) entries; true when accepted.
  bool WriteParams(int id, std::initializer_list<std::pair<int, int>> entries);

  // Bring-up, step by step.
  bool LoadLibrary(const std::wstring& path, std::wstring* error);
  bool OpenPort(const std::string& portName);
  void BringUpActuator(int id, const std::string& portName);
  struct Banks {
    ParamRecord bank0;   // numbers 0 to 31
    ParamRecord window;  // the position data window, 1024 to 1055
    int readResult;      // of the bank-0 read
  };
  Banks ReadBanks(int id);
  bool Detected(int id, const Banks& banks);
  void FixPositionWindow(int id, std::int32_t window);
  void SetScaleFromLength(int id, std::int32_t reportedLength);
  void CheckStroke(int id);
  // Writes what differs from the settings; the answer of the reload after
  // writing (or the bank-0 read when nothing differed) decides what follows.
  int SyncParams(int id, const Banks& banks);
  void HomeAndCenter(int id);

  GroupSettings m_settings;
  MotionLibrary m_library;
  plat::LibHandle m_libHandle = nullptr;
  Axis m_axes[kIds];
  bool m_portOpen = false;
  int m_alarm = 0;
  int m_alarmId = -1;                      // the ID m_alarm was found on
  std::vector<BringUpProblem> m_problems;  // of the last bring-up
  bool m_stopped = false;                  // a pause of the current call (bring-up, a wait for moves) was interrupted
  StatusBoard* m_board = nullptr;
};
