// The loader and the call layer against the real simulated library files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_library.h"
#include "group/actuator_group.h"
#include "motionlib/call.h"
#include "motionlib/loader.h"
#include "state/module_state.h"

namespace fs = std::filesystem;
using motion::Fn;

namespace {

// The test program sits in the build folder, beside the simulated library.
std::wstring BuildFolder() {
  const std::wstring self = plat::Sys().ModuleFileName(plat::ThisModuleAtLoad());
  // Cuts the module's own path at its last separator, so the result is the folder without a
  // trailing separator.
  return self.substr(0, self.find_last_of(plat::PathSeparator()));
}

std::wstring InBuild(std::initializer_list<const wchar_t*> parts) {
  std::wstring path = BuildFolder();
  for (const wchar_t* part : parts) path += plat::PathSeparator() + std::wstring(part);
  return path;
}

const std::wstring kBuild = BuildFolder();
const std::wstring kSim = InBuild({plat::MotionLibraryFileName()});
const std::wstring kNoVersion = InBuild({L"fixtures", L"noversion", plat::MotionLibraryFileName()});
const std::wstring kPartial = InBuild({L"fixtures", L"partial", plat::MotionLibraryFileName()});
const std::wstring kAbsent = InBuild({L"absent", plat::MotionLibraryFileName()});

// Puts the process-wide library path and the platform table back as a test
// found them.
class GlobalsGuard {
 public:
  // Saves the path on construction and writes it back on destruction, so a test may clear or
  // change it freely.
  GlobalsGuard() : m_path(g_process.libraryPath) {}
  ~GlobalsGuard() { g_process.libraryPath = m_path; }

 private:
  std::wstring m_path;
  // Held as a member, it is destroyed after the destructor body has restored the path.
  plat::ScopedOverride m_table;
};

// A group on a port nothing answers on: bring-up stops after the library.
ActuatorGroup::BringUpResult LoadOnly(ActuatorGroup& group, const std::wstring& path) {
  group.Configure(TestSettings({0}));
  // Replaces the pause with a no-op, so a bring-up that gets no answer on the port does not wait
  // in real time.
  plat::Sys().Pause = [](std::uint32_t) {};
  return group.BringUp(path);
}

TEST(Loader, ReadsTheVersionWordsOfTheSimulatedLibrary) {
  MotionLibrary lib;
  ASSERT_EQ(lib.Load(kSim.c_str()), 1);
  EXPECT_NE(lib.handle, nullptr);
  ASSERT_NE(lib.versionInfo, nullptr);
  const std::vector<std::uint16_t> file(lib.fileVersion, lib.fileVersion + 4);
  const std::vector<std::uint16_t> product(lib.productVersion, lib.productVersion + 4);
  EXPECT_EQ(file, (std::vector<std::uint16_t>{1, 4, 0, 2}));
  EXPECT_EQ(product, (std::vector<std::uint16_t>{1, 4, 0, 0}));
}

TEST(Loader, FailuresAndWhatStaysMapped) {
  MotionLibrary lib;
  // Load returns 0 when the version record is missing, yet the handle stays set and the version
  // words stay zero.
  EXPECT_EQ(lib.Load(kNoVersion.c_str()), 0);
  EXPECT_NE(lib.handle, nullptr) << "a library without version record stays mapped";
  EXPECT_EQ(lib.fileVersion[0], 0);

  // A missing file leaves no handle and a non-zero platform error code for the caller to report.
  EXPECT_EQ(lib.Load(kAbsent.c_str()), 0);
  EXPECT_EQ(lib.handle, nullptr);
  EXPECT_NE(plat::Sys().LastError(), 0u);

  EXPECT_EQ(lib.Load(nullptr), 0);
  EXPECT_EQ(lib.Load(L""), 0);
  EXPECT_EQ(lib.handle, nullptr);
}

TEST(LibraryPath, BesideTheModuleFoundOncePerProcess) {
  GlobalsGuard guard;
  g_process.libraryPath.clear();
  // The counter is static so the capture-less lambda below can reach it; it is reset because the
  // static outlives one run of the test.
  static int asked = 0;
  asked = 0;
  plat::Sys().ModuleFileName = [](plat::ModuleInstance) {
    ++asked;
    // The module is reported inside the build folder, so the library path resolves to kSim beside
    // it.
    return kBuild + plat::PathSeparator() + L"the-module-file";
  };
  EXPECT_EQ(g_process.LibraryPath(), kSim);
  EXPECT_EQ(g_process.LibraryPath(), kSim);
  EXPECT_EQ(asked, 1) << "the path is worked out once per process";
}

TEST(BringUp, SaysWhyTheLibraryDidNotLoad) {
  GlobalsGuard guard;
  static int unloads = 0;
  unloads = 0;
  // Wraps the platform close to count unloads while still closing the library through the native
  // table, so nothing stays mapped after the test.
  plat::Sys().CloseLibrary = [](plat::LibHandle lib) {
    ++unloads;
    plat::Native().CloseLibrary(lib);
  };
  {
    ActuatorGroup group;
    const auto absent = LoadOnly(group, kAbsent);
    EXPECT_EQ(absent.outcome, ActuatorGroup::BringUpOutcome::LibraryNotLoaded);
    EXPECT_FALSE(group.LibraryLoaded());
    const std::wstring line = L"\nERROR: DOF Lib Not Found! " + std::to_wstring(plat::Sys().LastError()) + L"\n";
    EXPECT_EQ(absent.loadError, line);

    const auto unversioned = LoadOnly(group, kNoVersion);
    EXPECT_EQ(unversioned.outcome, ActuatorGroup::BringUpOutcome::LibraryNotLoaded);
    EXPECT_FALSE(group.LibraryLoaded());
    EXPECT_FALSE(unversioned.loadError.empty());
    EXPECT_EQ(unloads, 0) << "mapped although not counted as loaded";
  }
  // Exactly one close: only the unversioned load left a mapping, and the group releases it when
  // destroyed.
  EXPECT_EQ(unloads, 1) << "and unmapped with the group";
}

TEST(CallLayer, AFunctionTheLibraryLacksIsSkippedAndCountsAsZero) {
  MotionLibrary lib;
  // The partial fixture loads with a version record but lacks some exports, such as move_jog and
  // check_alrm.
  ASSERT_EQ(lib.Load(kPartial.c_str()), 1);
  EXPECT_EQ(motion::Find<Fn::move_jog>(lib.handle), nullptr);
  EXPECT_EQ(motion::Find<Fn::check_alrm>(lib.handle), nullptr);
  EXPECT_NE(motion::Find<Fn::hmove_jog>(lib.handle), nullptr);
  // Call returns 0 without calling when Find yields no function; the same holds for a null handle
  // below.
  EXPECT_EQ(motion::Call<Fn::move_jog>(lib.handle, 1, -100), 0);
  EXPECT_EQ(motion::Call<Fn::get_tmbs_state>(nullptr), 0) << "no library: skipped";
}

TEST(CallLayer, RecordBuilders) {
  // MakeReadRecord numbers consecutive parameters from the start: 1024 with 32 entries runs from
  // 1024 to 1055.
  const ParamRecord read = MakeReadRecord(1024, 32);
  EXPECT_EQ(read.number[0], 1024);
  EXPECT_EQ(read.number[31], 1055);
  const ParamRecord section = MakeReadRecord(0x6800, 10);
  EXPECT_EQ(section.number[9], 0x6809);
  // Entries past the count hold -1 and every value stays 0.
  EXPECT_EQ(section.number[10], -1);
  for (int v : section.value) EXPECT_EQ(v, 0);

  WriteRecord write;
  EXPECT_EQ(write.Record().number[0], -1);
  // Add fills slots 1 to 31 in order, so the entry added last, number 30, lands in slot 31, and a
  // 32nd Add returns false.
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(write.Add(i, i));
  EXPECT_FALSE(write.Add(99, 99)) << "slot 0 stays empty, so 31 entries fill it";
  EXPECT_EQ(write.Record().number[0], -1);
  EXPECT_EQ(write.Record().number[31], 30);
}

// Sets environment variables for one test; afterwards they are empty, which
// the simulator reads as unset. putenv keeps the text, so it is kept here.
class Env {
 public:
  void Set(const std::string& name, const std::string& value) {
    Put(name + "=" + value);
    m_names.push_back(name);
  }
  ~Env() {
    for (const auto& name : m_names) Put(name + "=");
  }

 private:
  static void Put(const std::string& text) {
    // A std::list, since putenv keeps a pointer to the text: list nodes never move as more are
    // appended, and the static list outlives every test.
    static std::list<std::string> kept;
    kept.push_back(text);
    ::putenv(kept.back().data());
  }
  std::vector<std::string> m_names;
};

fs::path TempDir(const std::string& tag) {
  static int next = 0;
  // The clock tick plus a counter make each folder name unique across runs and within one run.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path dir =
      fs::temp_directory_path() / ("vtscn-" + tag + "-" + std::to_string(stamp) + "-" + std::to_string(next++));
  fs::create_directories(dir);
  return dir;
}

// The journal's calls, after the session record that each load of the library starts with.
std::vector<nlohmann::json> ReadJournal(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  EXPECT_TRUE(!lines.empty() && lines.front().contains("session")) << "a session record comes first";
  // Only the leading session record is dropped; the rest are the calls in journal order.
  if (!lines.empty() && lines.front().contains("session")) lines.erase(lines.begin());
  return lines;
}

// Polls `done` every millisecond of real time, for at most `limitMs`.
template <class Done>
bool WaitFor(Done done, int limitMs) {
  // Each round checks done first, then sleeps 1 ms; after limitMs rounds it returns false without
  // a final check.
  for (int i = 0; i < limitMs; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Simulator, AFullMoveFollowsTheProfileAndIsJournalledInOrder) {
  const fs::path dir = TempDir("sim");
  // The config puts IDs 0 and 1 on the bus, which is why load_param for ID 2 fails below.
  std::ofstream(dir / "config.json") << R"({"time_scale": 20, "ids": [0, 1]})";
  Env env;
  env.Set("VTENG_SIM_CONFIG", (dir / "config.json").string());
  env.Set("VTENG_SIM_JOURNAL", (dir / "journal.jsonl").string());
  {
    MotionLibrary lib;
    ASSERT_EQ(lib.Load(kSim.c_str()), 1);
    plat::LibHandle h = lib.handle;
    std::int32_t slots[16];
    for (int i = 0; i < 16; ++i) slots[i] = i < 2 ? 0 : -1;
    // The open is retried for up to 2000 ms until it answers 1; each retry is journalled, so the
    // name check below skips init_tmbs_config.
    ASSERT_TRUE(WaitFor([&] { return motion::Call<Fn::init_tmbs_config>(h, "COM3", 20, 3, 1, 0, slots) == 1; }, 2000));
    EXPECT_EQ(motion::Call<Fn::get_tmbs_state>(h), 4);
    EXPECT_EQ(motion::Call<Fn::load_param>(h, 1), 1);
    EXPECT_EQ(motion::Call<Fn::load_param>(h, 2), 0) << "ID 2 is not on the bus";
    EXPECT_EQ(motion::Call<Fn::hmove_jog>(h, 1, -2660), 1);
    // Storing the step does not start it, so check_pfin still answers 1; only after
    // start_preload_command does it answer 0.
    EXPECT_EQ(motion::Call<Fn::check_pfin>(h, 1), 1) << "stored, not started";
    EXPECT_EQ(motion::Call<Fn::start_preload_command>(h, 1), 1);
    EXPECT_EQ(motion::Call<Fn::check_pfin>(h, 1), 0) << "moving";
    ASSERT_TRUE(WaitFor([&] { return motion::Call<Fn::check_pfin>(h, 1) == 1; }, 5000));
    EXPECT_EQ(motion::Call<Fn::start_preload_command>(h, 1), 0) << "the command was used up";
    motion::Call<Fn::close_tmbs>(h);
  }
  const auto journal = ReadJournal(dir / "journal.jsonl");
  std::vector<std::string> names;
  for (const auto& line : journal) {
    const std::string fn = line.at("fn");
    // The number of open attempts and of polls while moving vary from run to run, so opens are
    // dropped and repeated check_pfin calls collapse into one.
    if (fn == "init_tmbs_config" || (fn == "check_pfin" && !names.empty() && names.back() == fn)) continue;
    names.push_back(fn);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"get_tmbs_state", "load_param", "load_param", "hmove_jog", "check_pfin",
                                      "start_preload_command", "check_pfin", "start_preload_command", "close_tmbs"}));
  const auto& first = journal.front();
  EXPECT_EQ(first.at("fn"), "init_tmbs_config");
  EXPECT_EQ(first.at("args"),
            nlohmann::json::parse(R"(["COM3",20,3,1,0,[0,0,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]])"));
  for (const auto& line : journal) {
    if (line.at("fn") == "hmove_jog") {
      EXPECT_EQ(line.at("args"), nlohmann::json::parse("[1,-2660]"));
    }
  }
  const auto lastPfin =
      std::find_if(journal.rbegin(), journal.rend(), [](const auto& l) { return l.at("fn") == "check_pfin"; });
  ASSERT_NE(lastPfin, journal.rend());
  EXPECT_EQ(lastPfin->at("ret"), 1);
  // The journal adds the position to the last check_pfin; after the stored -2660 from 0 it reads
  // -2660.
  EXPECT_EQ(lastPfin->at("pos"), -2660);
  fs::remove_all(dir);
}

TEST(Simulator, AMalformedConfigIsNamedAndThePortFailsAtOnce) {
  const fs::path dir = TempDir("badcfg");
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"{\"ids\": [0, 1,", "not valid JSON"},
      {R"({"idz": [0]})", "unknown key 'idz'"},
      {R"({"actuators": {"16": {}}})", "not an ID from 0 to 15"},
      {R"({"time_scale": -1})", "'time_scale' must be a number above 0"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "config.json", std::ios::trunc) << c.text;
    // Env lives in the loop body, so each case sets and blanks the variable on its own.
    Env env;
    env.Set("VTENG_SIM_CONFIG", (dir / "config.json").string());
    MotionLibrary lib;
    ASSERT_EQ(lib.Load(kSim.c_str()), 1);
    std::int32_t slots[16] = {};
    // Stderr is captured around the open only, where the simulator reports the config error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(motion::Call<Fn::init_tmbs_config>(lib.handle, "COM1", 20, 3, 1, 0, slots), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(motion::Call<Fn::get_tmbs_state>(lib.handle), 2);
    EXPECT_NE(motion::Call<Fn::get_sio_error>(lib.handle), 0);
    EXPECT_NE(err.find((dir / "config.json").string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  fs::remove_all(dir);
}

}  // namespace
