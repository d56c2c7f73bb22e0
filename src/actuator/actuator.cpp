// Configuration, setters, motion commands, alarm check and close.
#include "actuator.h"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <limits>

#include "engine/console.h"

using motion::Fn;

namespace {
constexpr char kSpeedRange[] = "Speed: Error Out Of Range [100-15000]!";
constexpr char kAccelRange[] = "Accel: Error Out Of Range [1-1000]!";

constexpr int kHomeSpeedNumber = 10;
constexpr int kSpeedNumber = 1028;
constexpr int kAccelNumber = 1029;

// Both ranges are inclusive, so 100 and 15000 pass here, while 99 and 15001 fail.
bool SpeedOk(int speed) { return InRange(speed, 100, 15000); }
bool AccelOk(int accel) { return InRange(accel, 1, 1000); }
}  // namespace

// Only clears the open flag; close_tmbs is sent by Close, not here.
CSCNTestActuator::~CSCNTestActuator() { m_bOpen = 0; }

void CSCNTestActuator::Configure(int comPort, int firstId, const std::int32_t (&slots)[kIds], int stroke,
                                 int accel, int servoParamSet, int speed, int homeSpeed, int /*reserved*/,
                                 int homeOnInit, int centerOnInit, int verbose) {
  m_nComPort = comPort;
  m_nFirstId = firstId;
  m_nCurAxis = firstId;
  for (int i = 0; i < kIds; ++i) m_nAxisSlot[i] = slots[i];
  // Any stroke other than these four falls back to 100, so 120 becomes 100.
  m_nStroke = (stroke == 50 || stroke == 100 || stroke == 150 || stroke == 200) ? stroke : 100;
  // This accepts 70 to 1000, a narrower range than AccelOk's 1 to 1000. An accel of 50 falls back
  // to 200 here, yet WriteAccelParam later accepts 50.
  m_nAccel = InRange(accel, 70, 1000) ? accel : 200;
  m_nServoParamSet = InRange(servoParamSet, 6, 10) ? servoParamSet : 7;
  m_nSpeed = SpeedOk(speed) ? speed : 7800;
  // A home speed of 6000 falls back to 2000 here, though WriteHomeSpeedParam would accept it.
  m_nHomeSpeed = InRange(homeSpeed, 100, 5000) ? homeSpeed : 2000;
  m_bHomeOnInit = homeOnInit != 0 ? 1 : 0;
  m_bCenterOnInit = centerOnInit != 0 ? 1 : 0;
  m_nVerbose = verbose;
  m_dUnitsPerMm = 266.0;
  // With the limits and travel at zero, GoCenter refuses its target (0 >= 0) and MoveByMillimeter
  // refuses every distance, until other code fills them in.
  m_nMaxPos = m_nMinPos = m_nCenterPos = 0;
  m_fMaxTravelMm = 0.0f;
  for (auto& pos : m_nLastPos) pos = 0;
  m_hDofLib = nullptr;
  // With the flag at 0, IsReady is false, so every setter and motion command does nothing until
  // the port is marked open.
  m_bOpen = 0;
  m_nAlarm = 0;
  m_dLastMm = 0.0;
  m_nMoveResult = 0;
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

// All entries go out in one write record; the result of write_param is not looked at.
void CSCNTestActuator::WriteParams(int id, std::initializer_list<std::pair<int, int>> entries) {
  WriteRecord record;
  for (const auto& [number, value] : entries) record.Add(number, value);
  Lib<Fn::write_param>(id, &record.Record());
}

// Fails silently, with no range message, and leaves m_nHomeSpeed as it was.
void CSCNTestActuator::WriteHomeSpeedParam(int homeSpeed, int id) {
  if (!IsReady() || !ValidId(id) || !SpeedOk(homeSpeed)) return;
  WriteParams(id, {{kHomeSpeedNumber, homeSpeed}});
}

void CSCNTestActuator::WriteSpeedParam(int speed, int id) {
  if (!IsReady() || !ValidId(id) || !SpeedOrSay(speed)) return;
  // The stored speed changes before the write and stays changed whatever write_param answers.
  m_nSpeed = speed;
  WriteParams(id, {{kSpeedNumber, speed}});
}

void CSCNTestActuator::WriteAccelParam(int accel, int id) {
  if (!IsReady() || !ValidId(id) || !AccelOrSay(accel)) return;
  m_nAccel = accel;
  WriteParams(id, {{kAccelNumber, accel}});
}

void CSCNTestActuator::WriteSpeedAccelParam(int speed, int accel, int id) {
  // The checks short-circuit, so a bad speed prints only the speed message and accel is never
  // tested.
  if (!IsReady() || !ValidId(id) || !SpeedOrSay(speed) || !AccelOrSay(accel)) return;
  m_nSpeed = speed;
  m_nAccel = accel;
  WriteParams(id, {{kSpeedNumber, speed}, {kAccelNumber, accel}});
}

// The velocity the group sends is always the home speed; these setters only
// change what goes with it.
void CSCNTestActuator::SetSpeedVelocity(int speed, int id) {
  if (!IsReady() || !ValidId(id) || !SpeedOrSay(speed)) return;
  m_nSpeed = speed;
  Lib<Fn::write_velocity>(id, m_nHomeSpeed, m_nAccel);
}

void CSCNTestActuator::SetAccelVelocity(int accel, int id) {
  if (!IsReady() || !ValidId(id) || !AccelOrSay(accel)) return;
  m_nAccel = accel;
  Lib<Fn::write_velocity>(id, m_nHomeSpeed, accel);
}

void CSCNTestActuator::SetSpeedAccelVelocity(int speed, int accel, int id) {
  // The speed message here begins with a lower-case letter, unlike kSpeedRange.
  if (!IsReady() || !ValidId(id) || !SpeedOrSay(speed, "speed: Error Out Of Range [100-15000]!") ||
      !AccelOrSay(accel)) {
    return;
  }
  m_nSpeed = speed;
  m_nAccel = accel;
  Lib<Fn::write_velocity>(id, m_nHomeSpeed, accel);
}

// ---- motion ----------------------------------------------------------------

void CSCNTestActuator::HomeVelocityStep(int id) {
  // This step does no ID check; its callers do. It also overwrites m_nSpeed with the home speed.
  if (!IsReady() || !SpeedOrSay(m_nHomeSpeed)) return;
  m_nSpeed = m_nHomeSpeed;
  Lib<Fn::write_velocity>(id, m_nHomeSpeed, m_nAccel);
}

void CSCNTestActuator::GoHome(int id) {
  if (!IsReady() || !ValidId(id)) return;
  // The tracked position becomes 0 before hmove_org is sent, and stays 0 even if the library
  // refuses the move.
  m_nLastPos[id] = 0;
  HomeVelocityStep(id);
  if (Lib<Fn::hmove_org>(id, 7) == 1) return;
  CheckAlarm(id);
}

int CSCNTestActuator::GoCenter(int id) {
  // Returns 0 for a bad ID or a refused target, 1 when not ready, and 2 when the actuator is
  // already at the centre.
  if (!ValidId(id)) return 0;
  if (!IsReady()) return 1;
  HomeVelocityStep(id);
  if (!IsReady()) return 0;
  const std::int32_t pos = m_nCenterPos;
  // Allowed positions run from m_nMinPos inclusive up to m_nMaxPos exclusive.
  if (pos >= m_nMaxPos || pos < m_nMinPos) return 0;
  if (pos == m_nLastPos[id]) return 2;
  const int result = Lib<Fn::hmove_abs>(id, pos);
  // The tracked position is updated whatever hmove_abs returned.
  m_nLastPos[id] = pos;
  return result;
}

// The order matters: the distance is recorded before it is tested, the
// millimetre range comes before the ready test, and a target equal to the
// tracked position answers 2 before the ready and limit tests.
int CSCNTestActuator::MoveByMillimeter(double thousandthsMm, int preload, int id) {
  if (!ValidId(id)) return 0;
  m_nMoveResult = 0;
  // The input is in thousandths: 12500 becomes 12.5 mm. At 266 units per mm, the target is
  // trunc(-3325.0) = -3325. A value of 5000 (5.0 mm) is refused, because the bound is strict.
  const double mm = thousandthsMm / 1000.0;
  m_dLastMm = mm;
  if (!(mm > 5.0 && mm < static_cast<double>(m_fMaxTravelMm))) return 0;
  // A scale from a huge reported stroke can put the target beyond what a
  // device position holds; such a move is refused rather than wrapped.
  const double exact = std::trunc(-(mm * m_dUnitsPerMm));
  if (!(exact >= std::numeric_limits<std::int32_t>::min() && exact <= std::numeric_limits<std::int32_t>::max())) {
    return 0;
  }
  const auto target = static_cast<std::int32_t>(exact);
  m_nTarget[id] = target;
  if (target == m_nLastPos[id]) return 2;
  if (!IsReady() || target >= m_nMaxPos || target < m_nMinPos) return 0;
  // The step is computed in 64 bits. Going from a tracked position of -1000 to a target of -3325
  // sends a step of -2325.
  const std::int64_t delta = static_cast<std::int64_t>(target) - m_nLastPos[id];
  if (!InRange(delta, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) return 0;
  const auto step = static_cast<int>(delta);
  // A preload of 1 selects hmove_jog; any other value selects move_jog.
  const int result = preload == 1 ? Lib<Fn::hmove_jog>(id, step) : Lib<Fn::move_jog>(id, step);
  m_nMoveResult = result;
  // The position is recorded whatever the jog call returned.
  m_nLastPos[id] = m_nTarget[id];
  return result;
}

void CSCNTestActuator::ClearCommand(int id) {
  // Needs only an open port, so it still works while an alarm is stored.
  if (m_bOpen != 1 || !ValidId(id)) return;
  Lib<Fn::clear_preload_command>(id);
}

void CSCNTestActuator::Submit(int id) {
  if (!IsReady() || !ValidId(id)) return;
  // A start answered with 1 is taken as accepted; any other answer triggers the alarm check.
  if (Lib<Fn::start_preload_command>(id) == 1) return;
  CheckAlarm(id);
}

// Every poll counts against the limit, whatever check_status answered, so a
// library that never reports a finished move can't hold the caller for ever.
void CSCNTestActuator::SubmitSafe(int id) {
  if (!IsReady() || !ValidId(id)) return;
  // A refused start returns at once, without the alarm check that Submit makes.
  if (Lib<Fn::start_preload_command>(id) != 1) return;
  int polls = 0;
  while (m_bOpen == 1) {
    if (Lib<Fn::check_status>(id) == 1 && Lib<Fn::check_pfin>(id) == 1) return;
    // Polls start at 0 and the test is strict, so the loop pauses 5001 times, about 5 s, before
    // checking the alarm.
    if (polls > kMaxPolls) {
      CheckAlarm(id);
      return;
    }
    plat::Sys().Pause(1);
    ++polls;
  }
}

// ---- alarm and close -------------------------------------------------------

int CSCNTestActuator::CheckAlarm(int id) {
  if (m_bOpen != 1 || !ValidId(id)) return 0;
  // If the library lacks check_alrm, the stored alarm is cleared and no alarm is reported.
  auto* checkAlarm = motion::Find<Fn::check_alrm>(m_hDofLib);
  if (checkAlarm == nullptr) {
    m_nAlarm = 0;
    return 0;
  }
  // A nonzero answer stays stored and keeps IsReady false for every ID. In this file, only a later
  // check that reads 0, or Configure, clears it.
  m_nAlarm = checkAlarm(id);
  if (m_nAlarm == 0) return 0;
  // The preload command is cleared before the alarm is reset; neither call's result is checked.
  Lib<Fn::clear_preload_command>(id);
  Lib<Fn::reset_alarm>(id);
  ConsolePrint("Attention: ID Error or Alarm Is Set! Check Your Actuator ID#%d of COM#%d.\n", id, m_nComPort);
  plat::Sys().AlarmNotice(L"Attention: ID Error or Alarm Is Set! Check Your Actuator ID or Alarm.",
                          L"Vorta Device Extension");
  return 1;
}

void CSCNTestActuator::Close() {
  if (m_bOpen != 1) return;
  // Clearing the flag first makes a second Close return at once.
  m_bOpen = 0;
  Lib<Fn::close_tmbs>();
  plat::Sys().Pause(500);
}
