// The real simulated library with one of its 21 functions made unavailable
// through the platform table: bring-up and every operation run to the end,
// with results as "skipped, counts as 0" implies, and every wait bounded.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "group/actuator_group.h"
#include "motionlib/call.h"
#include "state/module_state.h"

namespace fs = std::filesystem;

namespace {

std::wstring SimPath() {
  const std::wstring self = plat::Sys().ModuleFileName(plat::ThisModuleAtLoad());
  return self.substr(0, self.find_last_of(plat::PathSeparator()) + 1) + plat::MotionLibraryFileName();
}

const char* g_missing = nullptr;
std::uint64_t g_virtualMs = 0;
std::string g_console;

struct Row {
  const char* missing;
  int initCode;         // InitManager
  const char* answers;  // the operations below, in order: 1 done, 0 refused
};

void Put(const std::string& text) {
  static std::list<std::string> kept;
  kept.push_back(text);
  ::putenv(kept.back().data());
}

TEST(MissingFunctions, EveryOneIsSkippedAndNothingHangs) {
  const fs::path dir = fs::temp_directory_path() / "vtscn-missing-functions";
  fs::create_directories(dir);
  std::ofstream(dir / "sim.json") << R"({"time_scale": 1000000})";
  Put("VTENG_SIM_CONFIG=" + (dir / "sim.json").string());
  const std::wstring savedPath = g_process.libraryPath;
  g_process.libraryPath = SimPath();

  // Operations, in order: go_position ID 1, load_position ID 0, submit_check
  // ID 0, go_home ID 1, submit ID 1, clear_position ID 1, go_center ID 0,
  // set_speed_accel ID 0, set_default_speed ID 1.
  const Row rows[] = {
      {"init_tmbs_config", 3, "000000000"},  // the port never opens: the group stays closed
      {"get_tmbs_state", 3, "000000000"},
      {"get_sio_error", 2, "111111111"},
      {"close_tmbs", 2, "111111111"},
      {"load_param", 2, "111111111"},
      {"read_param", 2, "000111011"},   // nothing detected: no scale, so no millimetre move and no centre
      {"write_param", 2, "111111100"},  // the setters' writes are never accepted
      {"save_param", 2, "111111111"},
      {"read_svmem", 2, "000111011"},
      {"select_svparm", 2, "111111111"},
      {"write_velocity", 2, "111111100"},
      {"check_alrm", 2, "111111111"},
      {"reset_alarm", 2, "111111111"},
      {"clear_preload_command", 2, "111110111"},  // the clear is refused
      {"hmove_org", 2, "111001111"},              // homing refused, so nothing to start
      {"hmove_abs", 2, "111111011"},  // the centre was never stored: moves are computed from where the actuator is
      {"hmove_jog", 2, "100111111"},  // nothing stored, so nothing to start
      {"move_jog", 2, "011111111"},
      {"start_preload_command", 2, "110101111"},  // nothing starts; the immediate moves still work
      {"check_status", 2, "110111111"},           // the wait never sees the move finished
      {"check_pfin", 2, "110111111"},
  };
  static_assert(sizeof rows / sizeof rows[0] == vteng::kCount, "one row per function");

  for (const Row& row : rows) {
    g_missing = row.missing;
    g_virtualMs = 0;
    g_console.clear();
    const plat::ScopedOverride table;
    plat::Sys().FindSymbol = [](plat::LibHandle lib, const char* name) -> void* {
      return std::string(name) == g_missing ? nullptr : plat::Native().FindSymbol(lib, name);
    };
    plat::Sys().Pause = [](std::uint32_t ms) { g_virtualMs += ms; };
    plat::Sys().ConsoleWrite = [](const char* text, std::size_t length) { g_console.append(text, length); };
    plat::Sys().AlarmNotice = [](const wchar_t*, const wchar_t*) { FAIL() << "no alarm is expected"; };

    ModuleState manager;
    std::array<std::int32_t, vteng::kAxes> slots = GroupSettings::MakeEmptySlots();
    slots[0] = slots[1] = 0;
    manager.Request(slots);
    const InitTuning tuning{100, 200, 7, 7800, 2000, 0, 1, 1, 0};  // home and centre at bring-up
    const bool ready = manager.Init(3, 0, tuning, SimPath()) == ModuleState::InitOutcome::Ready;
    EXPECT_EQ(ready, row.initCode == 2) << row.missing;
    if (manager.Group() == nullptr) {
      // A failed bring-up releases the group: nothing is left to drive.
      EXPECT_FALSE(ready) << row.missing;
      EXPECT_EQ(row.answers, "000000000") << row.missing;
      continue;
    }
    ActuatorGroup& g = *manager.Group();
    using Move = ActuatorGroup::Move;
    EXPECT_LT(g_virtualMs, 2u * (5000u + 1000u) + 4u * 6000u) << row.missing << ": bring-up is bounded";

    std::uint64_t before = g_virtualMs;
    std::string answers;
    for (bool done :
         {g.MoveToMm(30.0, Move::Now, 1), g.MoveToMm(40.0, Move::Stored, 0), g.SubmitSafe(0), g.GoHome(1), g.Submit(1),
          g.ClearCommand(1), g.GoCenter(0), g.ChangeSpeedAndAccel(3000, 300, 0), g.RestoreDefaultSpeeds(1)}) {
      answers += done ? '1' : '0';
    }
    EXPECT_EQ(answers, row.answers) << row.missing;
    EXPECT_EQ(g.StoredAlarm(), 0) << row.missing;
    EXPECT_LE(g_virtualMs - before, 5002u) << row.missing << ": one bounded wait at most";
    manager.ReleaseGroup();
  }
  g_process.libraryPath = savedPath;
  Put("VTENG_SIM_CONFIG=");
  fs::remove_all(dir);
}

}  // namespace
