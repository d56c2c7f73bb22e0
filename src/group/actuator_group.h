// The actuator group: up to 16 actuators on one serial port, driven through
// the motion library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <string>

#include "motionlib/loader.h"
#include "motionlib/call.h"
#include "motionlib/records.h"

inline bool InRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

// A command stored in an actuator and not started yet. The tracked position
// moves only when a start of it is accepted, so that it always says where the
// actuator was really made to go.
struct StoredCommand {
  enum class Kind {
    None,          // nothing stored that the group knows of
    Step,          // a relative move: adds `value` when started
    Absolute,      // a move to `value` (centre, or 0 for home)
    AlreadyThere,  // asked for the tracked position: nothing to start
  };
  Kind kind = Kind::None;
  std::int32_t value = 0;
};

// Millimetre scale and limits of one actuator, from the stroke length it
// reported at bring-up. Until then (or without a usable length) its maximum
// travel is 0, so every millimetre move is refused.
struct AxisScale {
  double unitsPerMm = 266.0;
  std::int32_t minPos = 0;
  std::int32_t maxPos = 0;
  std::int32_t centerPos = 0;
  float maxTravelMm = 0.0f;
};

// What the group knows of one actuator.
struct Axis {
  std::int32_t position = 0;  // where it was last made to go; home is 0
  StoredCommand stored;
  AxisScale scale;
};

class ActuatorGroup {
 public:
  static constexpr int kIds = 16;
  // Attempts at opening the port before bring-up gives up (about 5 s of 5 ms
  // pauses plus the library's own time).
  static constexpr int kMaxOpenAttempts = 1000;
  // Completion polls of SubmitSafe (1 ms apart) before the alarm check.
  static constexpr int kMaxPolls = 5000;

  ActuatorGroup() = default;
  ActuatorGroup(const ActuatorGroup&) = delete;
  ActuatorGroup& operator=(const ActuatorGroup&) = delete;
  virtual ~ActuatorGroup();

  // Takes the init arguments; out-of-range tuning values fall back to their
  // defaults. Sends nothing.
  void Configure(int comPort, int firstId, const std::int32_t (&slots)[kIds], int stroke, int accel,
                 int servoParamSet, int speed, int homeSpeed, int reserved, int homeOnInit, int centerOnInit,
                 int verbose);

  // Port open and no alarm stored.
  bool IsReady() const { return m_portOpen == 1 && m_alarm == 0; }
  static bool ValidId(int id) { return id >= 0 && id < kIds; }
  // An ID the group was configured with; no other ID is ever addressed.
  bool Requested(int id) const { return ValidId(id) && m_idSlots[id] != -1; }

  // Setters. Each does nothing unless the group is ready and the ID valid.
  void WriteHomeSpeedParam(int homeSpeed, int id);
  void WriteSpeedParam(int speed, int id);
  void WriteAccelParam(int accel, int id);
  void WriteSpeedAccelParam(int speed, int accel, int id);
  void SetSpeedVelocity(int speed, int id);
  void SetAccelVelocity(int accel, int id);
  void SetSpeedAccelVelocity(int speed, int accel, int id);

  // Motion commands, each true only when what it asked for happened.
  // Positions are tracked per ID; home is 0 and positions along the stroke
  // are negative. An immediate move counts when the library accepts it; a
  // stored one (home, centre, preload) when a start of it is accepted.
  bool GoHome(int id);
  bool GoCenter(int id);
  bool MoveByMillimeter(double thousandthsMm, int preload, int id);
  bool ClearCommand(int id);
  bool Submit(int id);
  // Starts the stored move and waits until the actuator reports it finished.
  bool SubmitSafe(int id);

  // Asks the actuator for its alarm; 1 when one was found (and reported).
  // Finding none leaves an alarm already stored in place.
  int CheckAlarm(int id);
  void Close();

  int LoadDofLibrary(int selector);
  int BringUp(int selector);

  void PrintParamSection(int section, const ParamRecord& record) const;
  int PrintParamBanks(int id, int firstSection, int lastSection);
  void DumpState(int id);

  // Fields. Plain data: the module state and the tests read them directly.
  std::int32_t m_idSlots[kIds] = {};
  MotionLibrary m_library;
  plat::LibHandle m_libHandle = nullptr;
  std::int32_t m_nLibSelector = 0;
  std::int32_t m_homeOnInit = 0;
  std::int32_t m_centerOnInit = 0;
  std::int32_t m_nSvmemOut = 0;
  std::int32_t m_nSvmemAddr = 0;
  Axis m_axes[kIds];
  std::int32_t m_verbose = 0;
  std::uint8_t m_portOpen = 0;
  std::int32_t m_alarm = 0;
  std::int32_t m_nCurAxis = 0;
  std::int32_t m_comPort = 0;
  std::int32_t m_firstId = 0;
  std::int32_t m_strokeMm = 0;
  std::int32_t m_homeSpeed = 0;
  std::int32_t m_speed = 0;
  std::int32_t m_servoParamSet = 0;
  std::int32_t m_nDeviceCode = 0;
  std::int32_t m_accel = 0;
  ParamRecord m_bank0 = MakeReadRecord(0, 0);
  ParamRecord m_bank1 = MakeReadRecord(0, 0);

 private:
  template <motion::Fn F, class... Args>
  int Lib(Args... args) const {
    return motion::Call<F>(m_libHandle, args...);
  }
  void HomeVelocityStep(int id);
  // A stored command was accepted: it replaces whatever was stored before.
  void Store(int id, StoredCommand::Kind kind, std::int32_t value);
  // A stored request for the tracked position: nothing to move, but a
  // command stored earlier must not run in its place.
  bool StoreAlreadyThere(int id);
  // Starts the stored command; true when it was accepted (or there was
  // nothing to move), and the tracked position then follows it.
  bool StartStored(int id);
  bool WaitUntilFinished(int id);
  void SetScaleFromLength(int id, std::int32_t reportedLength);
  // Sends one write record holding these (number, value) entries.
  void WriteParams(int id, std::initializer_list<std::pair<int, int>> entries);
  void BringUpActuator(int id, const std::string& portName);
};
