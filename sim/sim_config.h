// The simulator's configuration: the port and the virtual actuators as the
// VTENG_SIM_CONFIG file describes them (sim/README.md lists its keys).
#pragma once

#include <map>
#include <string>

#include "vteng/vteng.h"

namespace vsim {

// An alarm the config raises at a moment of its choosing: `when` is the
// move's number (1 = the first) or simulated ms after the port got ready.
struct ScriptedAlarm {
  long long when = 0;
  int code = 0;  // 0: none scripted
};

struct ActuatorConfig {
  bool answers = true;  // false: no actuator with this ID on the bus
  bool silent = false;  // on the bus, but never answers
  int strokeMm = 100;
  int deviceCode = 0x0105;
  int alarm = 0;              // alarm code raised at once
  int alarmAfterNext = 0;     // alarm code raised after the next motion command
  ScriptedAlarm alarmOnMove;  // the drive trips as this move would start
  ScriptedAlarm alarmAtMs;    // raised this long after the port got ready
  bool refuseStart = false;   // start_preload_command answers 0
  bool neverFinish = false;   // check_pfin never answers 1 once a move started
  int writeParamResult = 1;   // what write_param answers
  std::map<int, int> params;
};

enum class PortFault { None, NeverReady, Fail };

struct Config {
  double timeScale = 1.0;
  double readyAfterMs = 20.0;
  // Real milliseconds every call spends on the bus before it is answered
  // (unscaled by timeScale): a slow serial line, or many drives on it.
  double callLatencyMs = 0.0;
  PortFault portFault = PortFault::None;
  int sioError = 0;
  std::string portName;  // the one port that exists; empty: any
  static constexpr int kNoSuchPortError = 2;
  ActuatorConfig actuators[vteng::kAxes];
  bool broken = false;  // the config file could not be used: the port fails
};

// The configuration VTENG_SIM_CONFIG names, or the default one without it.
// A file that can't be read or used is named on stderr with the problem and
// gives a configuration whose port fails at once: the simulator never guesses
// around a broken file.
Config LoadConfig();

}  // namespace vsim
