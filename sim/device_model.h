// The virtual hardware: a port and 16 actuators with real state, each library
// function one member named and shaped as VTENG_FUNCTIONS in vteng.h says, so
// that the exports are generated from that list. Not thread-safe: the exports
// serve one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "journal.h"
#include "motion_profile.h"
#include "sim_config.h"
#include "vteng/json_line.h"
#include "vteng/vteng.h"

namespace vsim {

struct Command {
  enum Kind { Home, Absolute, Relative } kind;
  int value;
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
  long long moves = 0;         // moves started or tripped on, for the scripted alarm
  bool timedAlarmDue = false;  // the alarm at a scripted time is yet to come
  std::optional<Command> stored;
};

class Sim {
 public:
  Sim();

  // Simulated milliseconds since the library was loaded.
  double NowMs() const;

  // Lets what the config scripts for a moment happen before a call is served.
  void Advance();

  // -- the library's functions --
  int init_tmbs_config(const char* port, int, int, int, int, std::int32_t*);
  int get_tmbs_state() { return PortState(); }
  int get_sio_error() const;
  int close_tmbs();
  int load_param(int axis) { return Answering(axis) != nullptr ? 1 : 0; }
  int read_param(int axis, ParamRecord* record);
  int write_param(int axis, ParamRecord* record);
  int save_param(int axis);
  int read_svmem(int axis, int address, std::int32_t* out);
  int select_svparm(int axis, int which, int value);
  int write_velocity(int axis, int, int) { return Answering(axis) != nullptr ? 1 : 0; }
  int check_alrm(int axis);
  int reset_alarm(int axis);
  int clear_preload_command(int axis);
  int hmove_org(int axis, int mode) { return Store(axis, {Command::Home, mode}); }
  int hmove_abs(int axis, int position) { return Store(axis, {Command::Absolute, position}); }
  int hmove_jog(int axis, int delta) { return Store(axis, {Command::Relative, delta}); }
  int move_jog(int axis, int delta);
  int start_preload_command(int axis);
  int check_status(int axis) { return Answering(axis) != nullptr ? 1 : 0; }
  int check_pfin(int axis);

  bool Journaling() const { return m_journal.IsOpen(); }
  double CallLatencyMs() const { return m_cfg.callLatencyMs; }

  // One call, written as the module's trace writes it, then what only the
  // simulator knows: where the named actuator stands, and the plan of a move
  // the call started, so that a reader can tell where it was between calls.
  template <vteng::Fn F, class... Args>
  void Journal(int ret, Args... args) {
    JsonLine line;
    vteng::AppendCall<F>(line, NowMs(), ret, args...);
    if constexpr (NamesActuator(F)) AppendActuator(line, FirstOf(args...), StartsMove(F) && ret == 1);
    m_journal.Write(line.Finish());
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

  int PortState();
  Actuator* Answering(int axis);
  int Store(int axis, Command command);
  bool TripsOnThisMove(Actuator& a);
  void Start(Actuator& a, double aim);
  void Reset(int axis);
  long Position(int axis) const;
  void AppendActuator(JsonLine& line, int axis, bool planned) const;

  std::chrono::steady_clock::time_point m_start;
  Config m_cfg;
  Actuator m_axes[vteng::kAxes];
  int m_state = 0;
  int m_sioError = 0;
  double m_openedAt = 0;
  double m_readyAt = 0;
  JournalFile m_journal;
};

}  // namespace vsim
