/*
 * Turns the JSON file that VTENG_SIM_CONFIG names into a Config, checking every value as it goes.
 * LoadConfig reads the whole file, parses it, and has ParseConfig walk the top level, then the
 * port, the ID list and the per-actuator entries, each filling fields of the one Config. Any
 * problem calls Fail, which throws a ConfigError that only LoadConfig catches; it then returns a
 * Config whose port fails. Unknown keys are errors, so a misspelt key is never silently ignored.
 */
#include "sim_config.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

namespace vsim {
namespace {

using json = nlohmann::json;
using vteng::kAxes;

// The message is worded to follow the file's path, as in "config file X can't be opened".
struct ConfigError {
  std::string what;
};

[[noreturn]] void Fail(const std::string& what) { throw ConfigError{what}; }

// An absent key keeps the fallback; a present one must be an integer that fits 32 bits, so
// 3000000000 fails.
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

// A node that is not an object fails before its keys are checked.
void OnlyKeys(const json& node, const std::set<std::string>& allowed, const std::string& where) {
  if (!node.is_object()) Fail(where + " must be an object");
  for (const auto& item : node.items()) {
    if (allowed.count(item.key()) == 0) Fail("unknown key '" + item.key() + "' in " + where);
  }
}

// The whole key must be consumed: "3" gives 3, while "3a" stops after one character and fails, and
// "16" fails the range check.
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

// {"<moment>": N, "alarm": code}: the alarm is named by the code it raises,
// as the other alarm keys name it; the moment is the only other key.
ScriptedAlarm ReadScriptedAlarm(const json& node, const char* key, const char* moment, int least,
                                const std::string& where) {
  // Absent gives an empty ScriptedAlarm, whose code 0 means nothing is scripted.
  if (!node.contains(key)) return {};
  const std::string shape = where + ": '" + key + "' must be {\"" + moment + "\": N, \"alarm\": code}";
  const json& v = node.at(key);
  if (!v.is_object() || !v.contains(moment) || !v.contains("alarm")) Fail(shape);
  // Both keys are already known to be present, so this only rejects a third key.
  OnlyKeys(v, {moment, "alarm"}, std::string("'") + key + "' of " + where);
  ScriptedAlarm scripted{IntAt(v, moment, 0), IntAt(v, "alarm", 0)};
  // `least` is 1 for move numbers, since the first move is 1, and 0 for milliseconds.
  if (scripted.when < least) {
    Fail(where + ": '" + key + "." + moment + "' must be " + std::to_string(least) + " or more");
  }
  if (scripted.code == 0) Fail(where + ": '" + key + ".alarm' must be an alarm code other than 0");
  return scripted;
}

void ReadParams(const json& node, ActuatorConfig& a, const std::string& where) {
  if (!node.contains("params")) return;
  const json& params = node.at("params");
  if (!params.is_object()) Fail(where + ": 'params' must be an object of number: value");
  for (const auto& item : params.items()) {
    std::size_t used = 0;
    long long number = -1;
    try {
      // Base 0 accepts decimal, hex and octal: "0x404" and "1028" both give 1028, and "010" gives
      // 8.
      number = std::stoll(item.key(), &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    // Negative numbers such as "-1" and trailing text are rejected here.
    if (used != item.key().size() || number < 0 || number > INT32_MAX) {
      Fail(where + ": parameter number '" + item.key() + "' is not a number");
    }
    // Two spellings of one number, such as "1028" and "0x404", write the same entry, so whichever
    // is read last wins.
    a.params[static_cast<int>(number)] = IntAt(params, item.key().c_str(), 0);
  }
}

void ReadActuator(const json& node, ActuatorConfig& a, const std::string& where) {
  OnlyKeys(node,
           {"stroke_mm", "device_code", "silent", "alarm", "alarm_after_next_command", "alarm_on_move", "alarm_at_ms",
            "refuse_start", "never_finish", "write_param_result", "params"},
           where);
  // Each read falls back to the field's current value, so absent keys keep the ActuatorConfig
  // defaults.
  a.strokeMm = IntAt(node, "stroke_mm", a.strokeMm);
  if (a.strokeMm <= 0 || a.strokeMm > 10000) Fail(where + ": 'stroke_mm' must be 1 to 10000");
  a.deviceCode = IntAt(node, "device_code", a.deviceCode);
  a.silent = BoolAt(node, "silent", a.silent);
  a.alarm = IntAt(node, "alarm", a.alarm);
  a.alarmAfterNext = IntAt(node, "alarm_after_next_command", a.alarmAfterNext);
  a.alarmOnMove = ReadScriptedAlarm(node, "alarm_on_move", "move", 1, where);
  a.alarmAtMs = ReadScriptedAlarm(node, "alarm_at_ms", "ms", 0, where);
  a.refuseStart = BoolAt(node, "refuse_start", a.refuseStart);
  a.neverFinish = BoolAt(node, "never_finish", a.neverFinish);
  a.writeParamResult = IntAt(node, "write_param_result", a.writeParamResult);
  ReadParams(node, a, where);
}

double ReadTimeScale(const json& root, double fallback) {
  if (!root.contains("time_scale")) return fallback;
  const json& v = root.at("time_scale");
  // Rejects 0, negative values and infinities; a time scale of 0 would freeze simulated time.
  if (!v.is_number() || !(v.get<double>() > 0.0) || !std::isfinite(v.get<double>())) {
    Fail("'time_scale' must be a number above 0");
  }
  return v.get<double>();
}

// Up to ten seconds a call: enough for any bus, short of a simulator that
// seems to hang.
double ReadCallLatency(const json& port) {
  if (!port.contains("call_latency_ms")) return 0.0;
  const json& v = port.at("call_latency_ms");
  constexpr double kLongest = 10000.0;
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0.0 || v.get<double>() > kLongest) {
    Fail("'port.call_latency_ms' must be a number from 0 to 10000");
  }
  return v.get<double>();
}

void ReadPort(const json& root, Config& c) {
  if (!root.contains("port")) return;
  const json& port = root.at("port");
  OnlyKeys(port, {"name", "ready_after_ms", "call_latency_ms", "fault", "sio_error"}, "'port'");
  if (port.contains("name")) {
    if (!port.at("name").is_string()) Fail("'port.name' must be a text such as \"COM3\"");
    c.portName = port.at("name").get<std::string>();
  }
  // When "port" is present without this key, this gives 20, the same value as the Config default.
  c.readyAfterMs = IntAt(port, "ready_after_ms", 20);
  if (c.readyAfterMs < 0) Fail("'port.ready_after_ms' must not be negative");
  c.callLatencyMs = ReadCallLatency(port);
  if (port.contains("fault")) {
    const json& f = port.at("fault");
    // A value that is not a string becomes empty text, which matches no choice and fails.
    const std::string fault = f.is_string() ? f.get<std::string>() : "";
    if (fault == "none") c.portFault = PortFault::None;
    else if (fault == "never_ready") c.portFault = PortFault::NeverReady;
    else if (fault == "fail") c.portFault = PortFault::Fail;
    else Fail("'port.fault' must be \"none\", \"never_ready\" or \"fail\"");
  }
  c.sioError = IntAt(port, "sio_error", 0);
}

void ReadIds(const json& root, Config& c) {
  if (!root.contains("ids")) return;
  const json& ids = root.at("ids");
  if (!ids.is_array()) Fail("'ids' must be a list of IDs from 0 to 15");
  // A list switches every ID off and then switches on only the IDs it names, so [] leaves an empty
  // bus and duplicates do no harm.
  for (auto& a : c.actuators) a.answers = false;
  for (const json& id : ids) {
    // The range is checked on the long long value before get<int> narrows it.
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() >= kAxes) {
      Fail("'ids' must be a list of IDs from 0 to 15");
    }
    c.actuators[id.get<int>()].answers = true;
  }
}

void ReadActuators(const json& root, Config& c) {
  if (!root.contains("actuators")) return;
  const json& list = root.at("actuators");
  if (!list.is_object()) Fail("'actuators' must be an object keyed by ID");
  for (const auto& item : list.items()) {
    const int axis = AxisFromKey(item.key());
    // ReadActuator never sets `answers`, so an entry for an ID left out of "ids" configures a
    // drive that stays off the bus.
    ReadActuator(item.value(), c.actuators[axis], "actuator " + item.key());
  }
}

Config ParseConfig(const json& root) {
  Config c;
  // "ids" is read before "actuators"; any key may be absent.
  OnlyKeys(root, {"time_scale", "port", "ids", "actuators"}, "the top level");
  c.timeScale = ReadTimeScale(root, c.timeScale);
  ReadPort(root, c);
  ReadIds(root, c);
  ReadActuators(root, c);
  return c;
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Plain C stdio: C++ streams would pull the locale machinery into the host
// process for one small file.
std::string ReadWholeFile(const char* path) {
  // The unique_ptr closes the file on every exit from this function.
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path, "rb"));
  if (file == nullptr) Fail("can't be opened");
  std::string text;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  return text;
}

json ParseJson(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // Fail never returns, so control cannot run off the end without a value.
    Fail(std::string("is not valid JSON: ") + e.what());
  }
}

}  // namespace

Config LoadConfig() {
  const char* path = std::getenv("VTENG_SIM_CONFIG");
  // No variable, or an empty one, gives the default configuration, in which all 16 actuators
  // answer.
  if (path == nullptr || path[0] == '\0') return Config{};
  try {
    return ParseConfig(ParseJson(ReadWholeFile(path)));
  } catch (const ConfigError& e) {
    // Every problem the reading and checking raise lands here.
    std::fprintf(stderr, "vteng64 (simulated): config file %s %s; the port will not open\n", path, e.what.c_str());
    Config broken;
    broken.broken = true;
    // Once the port is opened it fails at once, and get_sio_error reports 1.
    broken.portFault = PortFault::Fail;
    broken.sioError = 1;
    return broken;
  }
}

}  // namespace vsim
