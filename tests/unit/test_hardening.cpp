// The real simulated library with one of its 21 functions made unavailable
// through the platform table: bring-up and every operation run to the end,
// with results as "skipped, counts as 0" implies, and every wait bounded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "actuator/actuator.h"
#include "engine/globals.h"
#include "engine/motion_api.h"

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
  int initCode;      // InitManager
  int goPosition;    // forwarded results, 0 = the module reports a failure
  int loadPosition;
  int goCenter;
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
  const std::wstring savedPath = g_MyGlobals.m_strDofLibPath;
  g_MyGlobals.m_strDofLibPath = SimPath();

  const Row rows[] = {
      {"init_tmbs_config", 3, 0, 0, 1},  // the port never opens: the group stays closed
      {"get_tmbs_state", 3, 0, 0, 1},
      {"get_sio_error", 2, 1, 1, 1},
      {"close_tmbs", 2, 1, 1, 1},
      {"load_param", 2, 1, 1, 1},
      {"read_param", 2, 0, 0, 0},  // nothing detected: no limits, so no move fits
      {"write_param", 2, 1, 1, 1},
      {"save_param", 2, 1, 1, 1},
      {"read_svmem", 2, 0, 0, 0},
      {"select_svparm", 2, 1, 1, 1},
      {"write_velocity", 2, 1, 1, 1},
      {"check_alrm", 2, 1, 1, 1},
      {"reset_alarm", 2, 1, 1, 1},
      {"clear_preload_command", 2, 1, 1, 1},
      {"hmove_org", 2, 1, 1, 1},
      // The centring at bring-up was never sent (or never started), yet the
      // tracked position holds the centre: the library refuses the moves
      // computed from there, and the module reports them failed.
      {"hmove_abs", 2, 0, 0, 0},
      {"hmove_jog", 2, 1, 0, 1},
      {"move_jog", 2, 0, 1, 1},
      {"start_preload_command", 2, 0, 0, 1},
      {"check_status", 2, 1, 1, 1},
      {"check_pfin", 2, 1, 1, 1},
  };
  static_assert(sizeof rows / sizeof rows[0] == motion::kCount, "one row per function");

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

    CManager manager;
    for (int id : {0, 1}) manager.m_nIds[id] = 0;
    const int tuning[9] = {100, 200, 7, 7800, 2000, 0, 1, 1, 0};  // home and centre at bring-up
    EXPECT_EQ(manager.InitManager(3, 0, tuning), row.initCode) << row.missing;
    EXPECT_LT(g_virtualMs, 2u * (5000u + 1000u) + 4u * 6000u) << row.missing << ": bring-up is bounded";

    std::uint64_t before = g_virtualMs;
    EXPECT_EQ(manager.ForwardMove(30000.0, 0, 1) != 0, row.goPosition != 0) << row.missing;
    EXPECT_EQ(manager.ForwardMove(40000.0, 1, 0) != 0, row.loadPosition != 0) << row.missing;
    EXPECT_EQ(manager.ForwardSubmitSafe(0), 1) << row.missing;
    EXPECT_EQ(manager.ForwardSubmit(1), 1);
    EXPECT_EQ(manager.ForwardClearCommand(1), 1);
    EXPECT_EQ(manager.ForwardGoHome(1), 1);
    EXPECT_EQ(manager.ForwardGoCenter(0) != 0, row.goCenter != 0) << row.missing;
    EXPECT_EQ(manager.ForwardSetSpeedAccel(3000, 300, 0), 1);
    EXPECT_EQ(manager.ForwardSetDefaultSpeed(1), 1);
    EXPECT_EQ(manager.ForwardCheckServoAlarm(), 0) << row.missing;
    EXPECT_LE(g_virtualMs - before, 5002u) << row.missing << ": one bounded wait at most";
    manager.ReleaseGroup();
  }
  g_MyGlobals.m_strDofLibPath = savedPath;
  Put("VTENG_SIM_CONFIG=");
  fs::remove_all(dir);
}

}  // namespace
