// Simulated motion library: the 21 functions of the real library over
// virtual actuators with real state, so that scripts run end to end without
// hardware. Configured through VTENG_SIM_CONFIG (JSON), journalled through
// VTENG_SIM_JOURNAL (JSON Lines). See sim/README.md.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vteng/json_line.h"
#include "vteng/utc_time.h"
#include "vteng/vteng.h"

using json = nlohmann::json;

namespace {

namespace param = vteng::param;
using vteng::kAxes;
using vteng::kDeviceCodeAddress;
constexpr int kStateOpening = 1;
constexpr int kStateFailed = vteng::kPortFailed;
constexpr int kStateReady = vteng::kPortReady;
constexpr int kIdError = 256;  // what check_alrm answers for an ID nobody answers to
constexpr double kUnitsPerMm = 266.0;

// ---- configuration -------------------------------------------------------------

struct ActuatorConfig {
  bool answers = true;  // false: no actuator with this ID on the bus
  bool silent = false;  // on the bus, but never answers
  int strokeMm = 100;
  int deviceCode = 0x0105;
  int alarm = 0;             // alarm code raised at once
  int alarmAfterNext = 0;    // alarm code raised after the next motion command
  bool refuseStart = false;  // start_preload_command answers 0
  bool neverFinish = false;  // check_pfin never answers 1 once a move started
  int writeParamResult = 1;  // what write_param answers
  std::map<int, int> params;
};

enum class PortFault { None, NeverReady, Fail };

struct Config {
  double timeScale = 1.0;
  double readyAfterMs = 20.0;
  PortFault portFault = PortFault::None;
  int sioError = 0;
  std::string portName;  // the one port that exists; empty: any
  static constexpr int kNoSuchPortError = 2;
  ActuatorConfig actuators[kAxes];
  bool broken = false;  // the config file could not be used: the port fails
};

struct ConfigError {
  std::string what;
};

[[noreturn]] void Fail(const std::string& what) { throw ConfigError{what}; }

int IntAt(const json& node, const char* key, int fallback) {
  if (!node.contains(key)) return fallback;
  const json& v = node.at(key);
  if (!v.is_number_integer()) Fail(std::string("'") + key + "' must be an integer");
  const auto value = v.get<long long>();
  if (value < INT32_MIN || value > INT32_MAX) Fail(std::string("'") + key + "' is out of the 32-bit range");
  return static_cast<int>(value);
}

bool BoolAt(const json& node, const char* key, bool fallback) {
  if (!node.contains(key)) return fallback;
  if (!node.at(key).is_boolean()) Fail(std::string("'") + key + "' must be true or false");
  return node.at(key).get<bool>();
}

void OnlyKeys(const json& node, const std::set<std::string>& allowed, const std::string& where) {
  if (!node.is_object()) Fail(where + " must be an object");
  for (const auto& item : node.items()) {
    if (allowed.count(item.key()) == 0) Fail("unknown key '" + item.key() + "' in " + where);
  }
}

int AxisFromKey(const std::string& key) {
  std::size_t used = 0;
  int axis = -1;
  try {
    axis = std::stoi(key, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != key.size() || axis < 0 || axis >= kAxes) Fail("actuator key '" + key + "' is not an ID from 0 to 15");
  return axis;
}

void ReadActuator(const json& node, ActuatorConfig& a, const std::string& where) {
  OnlyKeys(node,
           {"stroke_mm", "device_code", "silent", "alarm", "alarm_after_next_command", "refuse_start",
            "never_finish", "write_param_result", "params"},
           where);
  a.strokeMm = IntAt(node, "stroke_mm", a.strokeMm);
  if (a.strokeMm <= 0 || a.strokeMm > 10000) Fail(where + ": 'stroke_mm' must be 1 to 10000");
  a.deviceCode = IntAt(node, "device_code", a.deviceCode);
  a.silent = BoolAt(node, "silent", a.silent);
  a.alarm = IntAt(node, "alarm", a.alarm);
  a.alarmAfterNext = IntAt(node, "alarm_after_next_command", a.alarmAfterNext);
  a.refuseStart = BoolAt(node, "refuse_start", a.refuseStart);
  a.neverFinish = BoolAt(node, "never_finish", a.neverFinish);
  a.writeParamResult = IntAt(node, "write_param_result", a.writeParamResult);
  if (node.contains("params")) {
    const json& params = node.at("params");
    if (!params.is_object()) Fail(where + ": 'params' must be an object of number: value");
    for (const auto& item : params.items()) {
      std::size_t used = 0;
      long long number = -1;
      try {
        number = std::stoll(item.key(), &used, 0);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != item.key().size() || number < 0 || number > INT32_MAX) {
        Fail(where + ": parameter number '" + item.key() + "' is not a number");
      }
      a.params[static_cast<int>(number)] = IntAt(params, item.key().c_str(), 0);
    }
  }
}

Config ParseConfig(const json& root) {
  Config c;
  OnlyKeys(root, {"time_scale", "port", "ids", "actuators"}, "the top level");
  if (root.contains("time_scale")) {
    const json& v = root.at("time_scale");
    if (!v.is_number() || !(v.get<double>() > 0.0) || !std::isfinite(v.get<double>())) {
      Fail("'time_scale' must be a number above 0");
    }
    c.timeScale = v.get<double>();
  }
  if (root.contains("port")) {
    const json& port = root.at("port");
    OnlyKeys(port, {"name", "ready_after_ms", "fault", "sio_error"}, "'port'");
    if (port.contains("name")) {
      if (!port.at("name").is_string()) Fail("'port.name' must be a text such as \"COM3\"");
      c.portName = port.at("name").get<std::string>();
    }
    c.readyAfterMs = IntAt(port, "ready_after_ms", 20);
    if (c.readyAfterMs < 0) Fail("'port.ready_after_ms' must not be negative");
    if (port.contains("fault")) {
      const json& f = port.at("fault");
      const std::string fault = f.is_string() ? f.get<std::string>() : "";
      if (fault == "none") c.portFault = PortFault::None;
      else if (fault == "never_ready") c.portFault = PortFault::NeverReady;
      else if (fault == "fail") c.portFault = PortFault::Fail;
      else Fail("'port.fault' must be \"none\", \"never_ready\" or \"fail\"");
    }
    c.sioError = IntAt(port, "sio_error", 0);
  }
  if (root.contains("ids")) {
    const json& ids = root.at("ids");
    if (!ids.is_array()) Fail("'ids' must be a list of IDs from 0 to 15");
    for (auto& a : c.actuators) a.answers = false;
    for (const json& id : ids) {
      if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() >= kAxes) {
        Fail("'ids' must be a list of IDs from 0 to 15");
      }
      c.actuators[id.get<int>()].answers = true;
    }
  }
  if (root.contains("actuators")) {
    const json& list = root.at("actuators");
    if (!list.is_object()) Fail("'actuators' must be an object keyed by ID");
    for (const auto& item : list.items()) {
      const int axis = AxisFromKey(item.key());
      ReadActuator(item.value(), c.actuators[axis], "actuator " + item.key());
    }
  }
  return c;
}

Config LoadConfig() {
  const char* path = std::getenv("VTENG_SIM_CONFIG");
  if (path == nullptr || path[0] == '\0') return Config{};
  try {
    // Plain C stdio: C++ streams would pull the locale machinery into the
    // host process for one small file.
    std::string text;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) Fail("can't be opened");
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
    json root;
    try {
      root = json::parse(text);
    } catch (const json::parse_error& e) {
      Fail(std::string("is not valid JSON: ") + e.what());
    }
    return ParseConfig(root);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "vteng64 (simulated): config file %s %s; the port will not open\n", path, e.what.c_str());
    Config broken;
    broken.broken = true;
    broken.portFault = PortFault::Fail;
    broken.sioError = 1;
    return broken;
  }
}

// ---- virtual hardware ----------------------------------------------------------

struct Command {
  enum Kind { Home, Absolute, Relative } kind;
  int value;
};

// One stretch of constant acceleration (signed: toward the stroke's end is
// negative), back to back with the next.
struct Phase {
  double startMs = 0, durationMs = 0;
  double from = 0;   // device units
  double speed = 0;  // units per ms at the start
  double accel = 0;  // units per ms^2
};

// A move as the drive plans it: from its position and velocity when the
// command came, to rest at the target, within its speed and acceleration.
struct Motion {
  double startMs = 0;
  double to = 0;  // device units
  std::vector<Phase> phases;
  double EndMs() const { return phases.empty() ? startMs : phases.back().startMs + phases.back().durationMs; }
};

struct Kinematics {
  double position = 0;  // device units
  double speed = 0;     // units per ms
};

struct Actuator {
  ActuatorConfig cfg;
  std::map<int, int> live;   // parameters as the drive holds them now
  std::map<int, int> saved;  // what save_param made permanent
  double target = 0;         // last commanded position
  Motion motion;
  bool everStarted = false;
  int alarm = 0;
  int pendingAlarm = 0;
  std::optional<Command> stored;
};

// The stroke length the actuator holds (parameter 3), in device units.
double StrokeLength(const Actuator& a) {
  const auto it = a.live.find(param::kStrokeLength);
  return it != a.live.end() ? std::fabs(static_cast<double>(it->second)) : 0.0;
}

double UnitsPerMm(const Actuator& a) { return a.cfg.strokeMm > 0 ? StrokeLength(a) / a.cfg.strokeMm : kUnitsPerMm; }

Kinematics StateAt(const Motion& m, double now) {
  for (const Phase& p : m.phases) {
    const double t = std::max(0.0, now - p.startMs);
    if (t < p.durationMs) return {p.from + p.speed * t + 0.5 * p.accel * t * t, p.speed + p.accel * t};
  }
  return {m.to, 0.0};
}

// Builds a Motion phase by phase, keeping where and how fast it ends.
class Planner {
 public:
  Planner(double now, Kinematics state, double aim) : m_state(state) {
    m_motion.startMs = m_at = now;
    m_motion.to = aim;
  }
  const Kinematics& State() const { return m_state; }
  void Add(double accel, double durationMs) {
    if (!(durationMs > 0.0)) return;
    m_motion.phases.push_back({m_at, durationMs, m_state.position, m_state.speed, accel});
    m_state.position += m_state.speed * durationMs + 0.5 * accel * durationMs * durationMs;
    m_state.speed += accel * durationMs;
    m_at += durationMs;
  }
  Motion Done() { return std::move(m_motion); }

 private:
  Motion m_motion;
  Kinematics m_state;
  double m_at = 0;
};

// The time-optimal profile to rest at `aim` from the current position and
// velocity, never above `topSpeed` nor beyond `accel`: a drive re-plans a new
// target from where it is and how fast it goes, it does not stop first.
Motion Plan(double now, Kinematics state, double aim, double topSpeed, double accel) {
  Planner plan(now, state, aim);
  const double gap = aim - state.position;
  const double stopping = state.speed * std::fabs(state.speed) / (2.0 * accel);  // signed
  // Heading away, or too fast to stop in time: brake to rest, then come back.
  if (state.speed * gap < 0.0 || std::fabs(stopping) > std::fabs(gap)) {
    plan.Add(state.speed > 0.0 ? -accel : accel, std::fabs(state.speed) / accel);
  }
  const double left = aim - plan.State().position;
  const double dir = left >= 0.0 ? 1.0 : -1.0;
  double speed = std::fabs(plan.State().speed);  // toward the aim, or at rest
  if (speed > topSpeed) {                        // the speed limit was lowered mid-move
    plan.Add(-dir * accel, (speed - topSpeed) / accel);
    speed = topSpeed;
  }
  const double distance = std::fabs(aim - plan.State().position);
  const double peak = std::min(topSpeed, std::sqrt(accel * distance + 0.5 * speed * speed));
  plan.Add(dir * accel, (peak - speed) / accel);
  if (peak > 0.0) {
    const double cruise = std::fabs(aim - plan.State().position) - peak * peak / (2.0 * accel);
    plan.Add(0.0, cruise / peak);
  }
  plan.Add(-dir * accel, std::fabs(plan.State().speed) / accel);
  return plan.Done();
}

class Sim {
 public:
  Sim() : m_start(std::chrono::steady_clock::now()), m_cfg(LoadConfig()) {
    for (int axis = 0; axis < kAxes; ++axis) Reset(axis);
    if (const char* path = std::getenv("VTENG_SIM_JOURNAL"); path != nullptr && path[0] != '\0') {
      m_journal = std::fopen(path, "a");
      if (m_journal == nullptr) std::fprintf(stderr, "vteng64 (simulated): journal %s can't be opened\n", path);
    }
    JournalSession();
  }
  ~Sim() {
    if (m_journal != nullptr) std::fclose(m_journal);
  }

  double NowMs() const {
    const std::chrono::duration<double, std::milli> real = std::chrono::steady_clock::now() - m_start;
    return real.count() * m_cfg.timeScale;
  }

  // -- the library's functions: one member each, named and shaped as the list
  // in vteng.h says, so that the exports below are generated from that list --

  int init_tmbs_config(const char* port, int, int, int, int, std::int32_t*) {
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
  int get_tmbs_state() { return PortState(); }
  int get_sio_error() const { return m_state == kStateFailed ? m_sioError : 0; }
  int close_tmbs() {
    m_state = 0;
    return 1;
  }

  int load_param(int axis) { return Answering(axis) != nullptr ? 1 : 0; }

  int read_param(int axis, ParamRecord* record) {
    Actuator* a = Answering(axis);
    if (a == nullptr || record == nullptr) return 0;
    for (int i = 0; i < ParamRecord::kSlots; ++i) {
      if (record->number[i] == -1) continue;
      const auto it = a->live.find(record->number[i]);
      record->value[i] = it != a->live.end() ? it->second : 0;
    }
    return 1;
  }

  int write_param(int axis, ParamRecord* record) {
    Actuator* a = Answering(axis);
    if (a == nullptr || record == nullptr) return 0;
    if (a->cfg.writeParamResult != 1) return a->cfg.writeParamResult;
    for (int i = 0; i < ParamRecord::kSlots; ++i) {
      if (record->number[i] != -1) a->live[record->number[i]] = record->value[i];
    }
    return 1;
  }

  int save_param(int axis) {
    Actuator* a = Answering(axis);
    if (a == nullptr) return 0;
    a->saved = a->live;
    return 1;
  }

  int read_svmem(int axis, int address, std::int32_t* out) {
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

  int select_svparm(int axis, int which, int value) {
    Actuator* a = Answering(axis);
    if (a == nullptr) return 0;
    if (which == 0) a->live[param::kServoSet] = value;
    return 1;
  }

  int write_velocity(int axis, int, int) { return Answering(axis) != nullptr ? 1 : 0; }

  // Alarms are stored per actuator and survive until reset_alarm. An ID that
  // nobody answers to reads as an ID error.
  int check_alrm(int axis) {
    if (axis < 0 || axis >= kAxes || PortState() != kStateReady) return 0;
    const Actuator& a = m_axes[axis];
    if (!a.cfg.answers) return kIdError;
    return a.alarm;
  }

  int reset_alarm(int axis) {
    if (axis < 0 || axis >= kAxes || PortState() != kStateReady) return 0;
    m_axes[axis].alarm = 0;
    return 1;
  }

  int clear_preload_command(int axis) {
    Actuator* a = Answering(axis);
    if (a == nullptr) return 0;
    a->stored.reset();
    return 1;
  }

  int hmove_org(int axis, int mode) { return Store(axis, {Command::Home, mode}); }
  int hmove_abs(int axis, int position) { return Store(axis, {Command::Absolute, position}); }
  int hmove_jog(int axis, int delta) { return Store(axis, {Command::Relative, delta}); }

  int move_jog(int axis, int delta) {
    Actuator* a = Answering(axis);
    if (a == nullptr || a->alarm != 0) return 0;
    const Command command{Command::Relative, delta};
    if (!Reachable(*a, Aim(*a, command))) return 0;
    Start(*a, Aim(*a, command));
    return 1;
  }

  int start_preload_command(int axis) {
    Actuator* a = Answering(axis);
    if (a == nullptr || a->alarm != 0 || a->cfg.refuseStart || !a->stored) return 0;
    const double aim = Aim(*a, *a->stored);
    a->stored.reset();
    Start(*a, aim);
    return 1;
  }

  int check_status(int axis) { return Answering(axis) != nullptr ? 1 : 0; }

  int check_pfin(int axis) {
    Actuator* a = Answering(axis);
    if (a == nullptr) return 0;
    if (a->cfg.neverFinish && a->everStarted) return 0;
    return NowMs() >= a->motion.EndMs() ? 1 : 0;
  }

  // Callers test this first, so that without a journal no call pays for
  // writing its line.
  bool Journaling() const { return m_journal != nullptr; }

  // One call, written as the module's trace writes it, then what only the
  // simulator knows: where the named actuator stands, and the plan of a move
  // the call started, so that a reader can tell where it was between calls.
  template <vteng::Fn F, class... Args>
  void Journal(int ret, Args... args) {
    JsonLine line;
    vteng::AppendCall<F>(line, NowMs(), ret, args...);
    if constexpr (NamesActuator(F)) AppendActuator(line, FirstOf(args...), StartsMove(F) && ret == 1);
    WriteLine(line.Finish());
  }

 private:
  // Every function whose shape starts with an int takes the actuator's ID first.
  static constexpr bool NamesActuator(vteng::Fn f) { return vteng::ShapeOf(f)[0] == 'i'; }
  static constexpr bool StartsMove(vteng::Fn f) {
    return f == vteng::Fn::move_jog || f == vteng::Fn::start_preload_command;
  }
  template <class First, class... Rest>
  static First FirstOf(First first, Rest...) {
    return first;
  }

  int PortState() {
    if (m_state == kStateOpening && m_cfg.portFault == PortFault::None && NowMs() - m_openedAt >= m_cfg.readyAfterMs) {
      m_state = kStateReady;
    }
    return m_state;
  }

  // The actuator with this ID when the port is up and it answers; else null.
  Actuator* Answering(int axis) {
    if (axis < 0 || axis >= kAxes || PortState() != kStateReady) return nullptr;
    Actuator& a = m_axes[axis];
    return (a.cfg.answers && !a.cfg.silent) ? &a : nullptr;
  }

  int Store(int axis, Command command) {
    Actuator* a = Answering(axis);
    if (a == nullptr || a->alarm != 0) return 0;
    if (command.kind != Command::Home && !Reachable(*a, Aim(*a, command))) return 0;
    a->stored = command;
    return 1;
  }

  // Where the actuator is now, in device units.
  long Position(int axis) const { return std::lround(StateAt(m_axes[axis].motion, NowMs()).position); }

  void AppendActuator(JsonLine& line, int axis, bool planned) const {
    if (axis < 0 || axis >= kAxes) return;
    line.Key("pos").Int(Position(axis));
    if (planned) AppendMove(line, m_axes[axis].motion);
  }

  static void AppendMove(JsonLine& line, const Motion& m) {
    line.Key("move").OpenObject();
    line.Key("start_ms").Double(m.startMs);
    line.Key("to").Double(m.to);
    line.Key("phases").OpenArray();
    for (const Phase& p : m.phases) {
      line.OpenArray().Double(p.startMs).Double(p.durationMs).Double(p.from).Double(p.speed).Double(p.accel);
      line.CloseArray();
    }
    line.CloseArray().CloseObject();
  }

  void WriteLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), m_journal);
    std::fflush(m_journal);  // a crash right after the call loses nothing
  }

  // Each load of the library starts a session in the journal, so that runs
  // appended to one file stay apart.
  void JournalSession() {
    if (m_journal == nullptr) return;
    const char* config = std::getenv("VTENG_SIM_CONFIG");
    JsonLine line;
    line.Key("t_ms").Real(0.0);
    line.Key("session").OpenObject();
    line.Key("utc").Text(utc::Now().c_str());
    line.Key("config");
    if (config != nullptr && config[0] != '\0') {
      line.Text(config);
    } else {
      line.Null();
    }
    line.CloseObject();
    WriteLine(line.Finish());
  }

  void Reset(int axis) {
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
  }

  static double Aim(const Actuator& a, const Command& command) {
    switch (command.kind) {
      case Command::Home: return 0.0;
      case Command::Absolute: return command.value;
      case Command::Relative: return a.target + command.value;
    }
    return a.target;
  }

  static bool Reachable(const Actuator& a, double aim) {
    return aim <= 0.0 && aim >= -StrokeLength(a);
  }

  // A trapezoidal profile from the speed (1028, in 0.01 mm/s) and the
  // acceleration (1029, in 10 mm/s^2) the drive holds, re-planned from the
  // motion in progress.
  void Start(Actuator& a, double aim) {
    const double now = NowMs();
    // A stroke length written as 0 would stall the profile: keep the factory scale then.
    const double reported = UnitsPerMm(a);
    const double unitsPerMm = reported > 0.0 ? reported : kUnitsPerMm;
    const double speed = std::max(1, a.live[param::kSpeed]) / 100.0 * unitsPerMm / 1000.0;  // units per ms
    const double accel = std::max(1, a.live[param::kAccel]) * 10.0 * unitsPerMm / 1.0e6;     // units per ms^2
    a.motion = Plan(now, StateAt(a.motion, now), aim, speed, accel);
    a.target = aim;
    a.everStarted = true;
    if (a.pendingAlarm != 0) {
      a.alarm = a.pendingAlarm;
      a.pendingAlarm = 0;
    }
  }

  std::chrono::steady_clock::time_point m_start;
  Config m_cfg;
  Actuator m_axes[kAxes];
  int m_state = 0;
  int m_sioError = 0;
  double m_openedAt = 0;
  std::FILE* m_journal = nullptr;
};

std::mutex g_lock;

Sim& TheSim() {
  static Sim sim;
  return sim;
}

// One call through the lock: the model answers, the journal records it.
template <vteng::Fn F, class Member, class... Args>
int Serve(Member member, Args... args) {
  const std::lock_guard<std::mutex> hold(g_lock);
  Sim& sim = TheSim();
  const int ret = (sim.*member)(args...);
  if (sim.Journaling()) sim.Journal<F>(ret, args...);
  return ret;
}

}  // namespace

// A list entry's argument names after a first argument: (a, b) gives ", a, b",
// () gives nothing.
#define SIM_AFTER_FIRST(...) __VA_OPT__(, ) __VA_ARGS__
// Each export is the list's own declaration, so its shape is the one the
// module calls; it serves the call with the member of its name. The partial
// fixture compiles them all: its export list leaves some out.
#define SIM_EXPORT(name, params, names, shape) \
  extern "C" int name params { return Serve<vteng::Fn::name>(&Sim::name SIM_AFTER_FIRST names); }
VTENG_FUNCTIONS(SIM_EXPORT)
#undef SIM_EXPORT
#undef SIM_AFTER_FIRST
