#include "device_model.h"

#include <algorithm>
#include <cmath>

namespace vsim {
namespace {

namespace param = vteng::param;
using vteng::kAxes;
using vteng::kDeviceCodeAddress;
using vteng::kUnitsPerMm;
constexpr int kStateOpening = 1;
constexpr int kStateFailed = vteng::kPortFailed;
constexpr int kStateReady = vteng::kPortReady;
constexpr int kIdError = 256;  // what check_alrm answers for an ID nobody answers to

// The stroke length the actuator holds (parameter 3), in device units.
double StrokeLength(const Actuator& a) {
  const auto it = a.live.find(param::kStrokeLength);
  return it != a.live.end() ? std::fabs(static_cast<double>(it->second)) : 0.0;
}

double UnitsPerMm(const Actuator& a) { return a.cfg.strokeMm > 0 ? StrokeLength(a) / a.cfg.strokeMm : kUnitsPerMm; }

double Aim(const Actuator& a, const Command& command) {
  switch (command.kind) {
    case Command::Home: return 0.0;
    case Command::Absolute: return command.value;
    case Command::Relative: return a.target + command.value;
  }
  return a.target;
}

bool Reachable(const Actuator& a, double aim) { return aim <= 0.0 && aim >= -StrokeLength(a); }

}  // namespace

Sim::Sim() : m_start(std::chrono::steady_clock::now()), m_cfg(LoadConfig()) {
  for (int axis = 0; axis < kAxes; ++axis) Reset(axis);
}

double Sim::NowMs() const {
  const std::chrono::duration<double, std::milli> real = std::chrono::steady_clock::now() - m_start;
  return real.count() * m_cfg.timeScale;
}

// The alarm at a scripted time needs no call of its own: it is raised by the
// first call that comes after it, before that call is answered.
void Sim::Advance() {
  if (PortState() != kStateReady) return;
  const double sinceReady = NowMs() - m_readyAt;
  for (Actuator& a : m_axes) {
    if (a.timedAlarmDue && sinceReady >= static_cast<double>(a.cfg.alarmAtMs.when)) {
      a.alarm = a.cfg.alarmAtMs.code;
      a.timedAlarmDue = false;
    }
  }
}

int Sim::init_tmbs_config(const char* port, int, int, int, int, std::int32_t*) {
  if (!m_cfg.portName.empty() && (port == nullptr || m_cfg.portName != port)) {
    m_state = kStateFailed;  // no such port: it fails at once, with a serial error
    m_sioError = Config::kNoSuchPortError;
    return 0;
  }
  if (m_cfg.portFault == PortFault::Fail) {
    m_state = kStateFailed;
    m_sioError = m_cfg.sioError;
    return 0;
  }
  if (m_state != kStateOpening && m_state != kStateReady) {
    m_state = kStateOpening;
    m_openedAt = NowMs();
  }
  return PortState() == kStateReady ? 1 : 0;
}

int Sim::get_sio_error() const { return m_state == kStateFailed ? m_sioError : 0; }

int Sim::close_tmbs() {
  m_state = 0;
  return 1;
}

int Sim::read_param(int axis, ParamRecord* record) {
  Actuator* a = Answering(axis);
  if (a == nullptr || record == nullptr) return 0;
  for (int i = 0; i < ParamRecord::kSlots; ++i) {
    if (record->number[i] == -1) continue;
    const auto it = a->live.find(record->number[i]);
    record->value[i] = it != a->live.end() ? it->second : 0;
  }
  return 1;
}

int Sim::write_param(int axis, ParamRecord* record) {
  Actuator* a = Answering(axis);
  if (a == nullptr || record == nullptr) return 0;
  if (a->cfg.writeParamResult != 1) return a->cfg.writeParamResult;
  for (int i = 0; i < ParamRecord::kSlots; ++i) {
    if (record->number[i] != -1) a->live[record->number[i]] = record->value[i];
  }
  return 1;
}

int Sim::save_param(int axis) {
  Actuator* a = Answering(axis);
  if (a == nullptr) return 0;
  a->saved = a->live;
  return 1;
}

int Sim::read_svmem(int axis, int address, std::int32_t* out) {
  Actuator* a = Answering(axis);
  if (a == nullptr || out == nullptr) return 0;
  if (address == kDeviceCodeAddress) {
    *out = a->cfg.deviceCode;
  } else {
    const auto it = a->live.find(address);
    *out = it != a->live.end() ? it->second : 0;
  }
  return 1;
}

int Sim::select_svparm(int axis, int which, int value) {
  Actuator* a = Answering(axis);
  if (a == nullptr) return 0;
  if (which == 0) a->live[param::kServoSet] = value;
  return 1;
}

// Alarms are stored per actuator and survive until reset_alarm. An ID that
// nobody answers to reads as an ID error.
int Sim::check_alrm(int axis) {
  if (axis < 0 || axis >= kAxes || PortState() != kStateReady) return 0;
  const Actuator& a = m_axes[axis];
  if (!a.cfg.answers) return kIdError;
  return a.alarm;
}

int Sim::reset_alarm(int axis) {
  if (axis < 0 || axis >= kAxes || PortState() != kStateReady) return 0;
  m_axes[axis].alarm = 0;
  return 1;
}

int Sim::clear_preload_command(int axis) {
  Actuator* a = Answering(axis);
  if (a == nullptr) return 0;
  a->stored.reset();
  return 1;
}

int Sim::move_jog(int axis, int delta) {
  Actuator* a = Answering(axis);
  if (a == nullptr || a->alarm != 0) return 0;
  const double aim = Aim(*a, {Command::Relative, delta});
  if (!Reachable(*a, aim) || TripsOnThisMove(*a)) return 0;
  Start(*a, aim);
  return 1;
}

int Sim::start_preload_command(int axis) {
  Actuator* a = Answering(axis);
  if (a == nullptr || a->alarm != 0 || a->cfg.refuseStart || !a->stored) return 0;
  if (TripsOnThisMove(*a)) return 0;
  const double aim = Aim(*a, *a->stored);
  a->stored.reset();
  Start(*a, aim);
  return 1;
}

int Sim::check_pfin(int axis) {
  Actuator* a = Answering(axis);
  if (a == nullptr) return 0;
  if (a->cfg.neverFinish && a->everStarted) return 0;
  return NowMs() >= a->motion.EndMs() ? 1 : 0;
}

int Sim::PortState() {
  if (m_state == kStateOpening && m_cfg.portFault == PortFault::None && NowMs() - m_openedAt >= m_cfg.readyAfterMs) {
    m_state = kStateReady;
    m_readyAt = m_openedAt + m_cfg.readyAfterMs;
  }
  return m_state;
}

// The actuator with this ID when the port is up and it answers; else null.
Actuator* Sim::Answering(int axis) {
  if (axis < 0 || axis >= kAxes || PortState() != kStateReady) return nullptr;
  Actuator& a = m_axes[axis];
  return (a.cfg.answers && !a.cfg.silent) ? &a : nullptr;
}

int Sim::Store(int axis, Command command) {
  Actuator* a = Answering(axis);
  if (a == nullptr || a->alarm != 0) return 0;
  if (command.kind != Command::Home && !Reachable(*a, Aim(*a, command))) return 0;
  a->stored = command;
  return 1;
}

// Counts a move the drive accepted; the one the config scripts trips the
// drive as it would start: the alarm is held and that move never starts.
bool Sim::TripsOnThisMove(Actuator& a) {
  ++a.moves;
  if (a.cfg.alarmOnMove.code == 0 || a.moves != a.cfg.alarmOnMove.when) return false;
  a.alarm = a.cfg.alarmOnMove.code;
  return true;
}

// A trapezoidal profile from the speed (1028, in 0.01 mm/s) and the
// acceleration (1029, in 10 mm/s^2) the drive holds, re-planned from the
// motion in progress.
void Sim::Start(Actuator& a, double aim) {
  const double now = NowMs();
  // A stroke length written as 0 would stall the profile: keep the factory scale then.
  const double reported = UnitsPerMm(a);
  const double unitsPerMm = reported > 0.0 ? reported : kUnitsPerMm;
  const double speed = std::max(1, a.live[param::kSpeed]) / 100.0 * unitsPerMm / 1000.0;  // units per ms
  const double accel = std::max(1, a.live[param::kAccel]) * 10.0 * unitsPerMm / 1.0e6;    // units per ms^2
  a.motion = Plan(now, StateAt(a.motion, now), aim, speed, accel);
  a.target = aim;
  a.everStarted = true;
  if (a.pendingAlarm != 0) {
    a.alarm = a.pendingAlarm;
    a.pendingAlarm = 0;
  }
}

void Sim::Reset(int axis) {
  Actuator& a = m_axes[axis];
  a = Actuator{};
  a.cfg = m_cfg.actuators[axis];
  const int length = static_cast<int>(std::lround(a.cfg.strokeMm * kUnitsPerMm));
  // Factory values: bank 0, the position window bank, motor type and stats.
  a.live[param::kStrokeLength] = -length;  // device units, negative
  a.live[param::kHomeSpeed] = 2000;
  a.live[param::kSpeedBank0] = 7800;
  a.live[param::kAccelBank0] = 200;
  a.live[param::kServoSet] = 7;
  a.live[param::kWindowBank] = 0x0001;
  a.live[param::kPositionWindow] = 0x12FF;
  a.live[param::kSpeed] = 7800;  // 0.01 mm/s
  a.live[param::kAccel] = 200;   // 10 mm/s^2
  a.live[param::kServoSetWindow] = 7;
  a.live[0x6800] = 0x00FF;
  a.live[kDeviceCodeAddress] = a.cfg.deviceCode;
  a.live[0x6802] = a.cfg.strokeMm;
  a.live[0x7400] = 1;  // power-on count
  for (const auto& [number, value] : a.cfg.params) a.live[number] = value;
  a.saved = a.live;
  a.alarm = a.cfg.alarm;
  a.pendingAlarm = a.cfg.alarmAfterNext;
  a.timedAlarmDue = a.cfg.alarmAtMs.code != 0;
}

// Where the actuator is now, in device units.
long Sim::Position(int axis) const { return std::lround(StateAt(m_axes[axis].motion, NowMs()).position); }

void Sim::AppendActuator(JsonLine& line, int axis, bool planned) const {
  if (axis < 0 || axis >= kAxes) return;
  line.Key("pos").Int(Position(axis));
  if (planned) AppendMove(line, m_axes[axis].motion);
}

}  // namespace vsim
