// Configuration, setters, forwarding, alarm check, close and the state dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_library.h"
#include "group/actuator_group.h"
#include "state/module_state.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// Counts newline characters, so a final line without one is not counted.
int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(Configure, ReplacesOutOfRangeValuesWithDefaults) {
  struct Case {
    int stroke, accel, servo, speed, home, homeOnInit, centerOnInit;
    int wantStroke, wantAccel, wantServo, wantSpeed, wantHome, wantHomeOnInit, wantCenterOnInit;
  };
  // Each row is a setting set against what Configure keeps. Out-of-range values fall back to the
  // defaults 100 mm, 200, 7, 7800 and 2000; the edges shown are kept (speed 100 and 15000, home
  // 100 and 5000). Any nonzero flag reads as true, as with -3 and 5.
  const Case cases[] = {
      {120, 50, 11, 99, 6000, 5, 0, 100, 200, 7, 7800, 2000, 1, 0},
      {50, 70, 6, 100, 100, 0, -3, 50, 70, 6, 100, 100, 0, 1},
      {200, 1000, 10, 15000, 5000, 1, 1, 200, 1000, 10, 15000, 5000, 1, 1},
      {150, 1001, 5, 15001, 5001, 0, 0, 150, 200, 7, 7800, 2000, 0, 0},
      {0, -200, -7, -7800, -2000, 0, 0, 100, 200, 7, 7800, 2000, 0, 0},
  };
  std::array<std::int32_t, 16> slots = GroupSettings::MakeEmptySlots();
  // Only ID 5 is requested, so its slot is 0 while its neighbour 4 stays -1.
  slots[5] = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row with stroke " << c.stroke << ", accel " << c.accel);
    ActuatorGroup g;
    g.Configure(GroupSettings::From(3, 5, slots,
                                    {c.stroke, c.accel, c.servo, c.speed, c.home, 0, c.homeOnInit, c.centerOnInit, 9}));
    const GroupSettings& s = g.Settings();
    EXPECT_EQ(s.strokeMm, c.wantStroke);
    EXPECT_EQ(s.accel, c.wantAccel);
    EXPECT_EQ(s.servoParamSet, c.wantServo);
    EXPECT_EQ(s.speed, c.wantSpeed);
    EXPECT_EQ(s.homeSpeed, c.wantHome);
    EXPECT_EQ(s.homeOnInit, c.wantHomeOnInit != 0);
    EXPECT_EQ(s.centerOnInit, c.wantCenterOnInit != 0);
    EXPECT_TRUE(s.verbose);
    EXPECT_EQ(s.comPort, 3);
    EXPECT_EQ(s.firstId, 5);
    EXPECT_EQ(s.idSlots[5], 0);
    EXPECT_EQ(s.idSlots[4], -1);
    EXPECT_FALSE(g.PortOpen());
    EXPECT_FALSE(g.IsReady());
  }
}

// Each group setter: the range message when refused, or what it sends.
TEST(Setters, RangesMessagesAndRecords) {
  struct Case {
    const char* name;
    void (*run)(ActuatorGroup&);
    std::string console;
    std::string fn;  // what is sent, "" for nothing
    Pairs record;
    std::vector<long long> args;
  };
  // In each write_velocity row the middle argument is 2000, the default home speed, and the last
  // is the accel: the default 200 when only speed is set, else the accel given.
  const Case cases[] = {
      {"home speed ok",
       [](ActuatorGroup& g) { g.WriteHomeSpeedParam(12000, 3); },
       "",
       "write_param",
       {{10, 12000}},
       {3}},
      {"home speed low, no message", [](ActuatorGroup& g) { g.WriteHomeSpeedParam(99, 3); }, "", "", {}, {}},
      {"speed ok", [](ActuatorGroup& g) { g.WriteSpeedParam(15000, 1); }, "", "write_param", {{1028, 15000}}, {1}},
      {"speed high",
       [](ActuatorGroup& g) { g.WriteSpeedParam(15001, 1); },
       "Speed: Error Out Of Range [100-15000]!",
       "",
       {},
       {}},
      {"accel ok", [](ActuatorGroup& g) { g.WriteAccelParam(1, 0); }, "", "write_param", {{1029, 1}}, {0}},
      {"accel zero",
       [](ActuatorGroup& g) { g.WriteAccelParam(0, 0); },
       "Accel: Error Out Of Range [1-1000]!",
       "",
       {},
       {}},
      {"speed+accel ok",
       [](ActuatorGroup& g) { g.WriteSpeedAccelParam(3000, 300, 2); },
       "",
       "write_param",
       {{1028, 3000}, {1029, 300}},
       {2}},
      {"speed+accel speed first",
       [](ActuatorGroup& g) { g.WriteSpeedAccelParam(50, 0, 2); },
       "Speed: Error Out Of Range [100-15000]!",
       "",
       {},
       {}},
      {"speed+accel accel",
       [](ActuatorGroup& g) { g.WriteSpeedAccelParam(500, 1001, 2); },
       "Accel: Error Out Of Range [1-1000]!",
       "",
       {},
       {}},
      {"speed velocity",
       [](ActuatorGroup& g) { g.SetSpeedVelocity(5000, 4); },
       "",
       "write_velocity",
       {},
       {4, 2000, 200}},
      {"speed velocity low",
       [](ActuatorGroup& g) { g.SetSpeedVelocity(50, 4); },
       "Speed: Error Out Of Range [100-15000]!",
       "",
       {},
       {}},
      {"accel velocity",
       [](ActuatorGroup& g) { g.SetAccelVelocity(500, 4); },
       "",
       "write_velocity",
       {},
       {4, 2000, 500}},
      {"speed+accel velocity",
       [](ActuatorGroup& g) { g.SetSpeedAccelVelocity(5000, 600, 4); },
       "",
       "write_velocity",
       {},
       {4, 2000, 600}},
      {"speed+accel velocity lower-case s",
       [](ActuatorGroup& g) { g.SetSpeedAccelVelocity(50, 600, 4); },
       "speed: Error Out Of Range [100-15000]!",
       "",
       {},
       {}},
      {"bad ID sends nothing", [](ActuatorGroup& g) { g.WriteSpeedParam(5000, 16); }, "", "", {}, {}},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    c.run(g);
    EXPECT_EQ(lib.console, c.console) << c.name;
    if (c.fn.empty()) {
      EXPECT_TRUE(lib.calls.empty()) << c.name;
      continue;
    }
    // A setter that acts sends exactly one call; a refusal sends none, with or without a console
    // message.
    ASSERT_EQ(lib.calls.size(), 1u) << c.name;
    const LibCall& call = lib.calls[0];
    EXPECT_EQ(call.fn, c.fn) << c.name;
    EXPECT_EQ(call.args, c.args) << c.name;
    EXPECT_EQ(call.record, c.record) << c.name;
  }
}

TEST(Setters, RecordIsLaidOutSlotBySlot) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  g.WriteSpeedAccelParam(3000, 300, 2);
  ASSERT_EQ(lib.calls.size(), 1u);
  // Slot 0 stays empty with number -1 and value 0; speed takes slot 1 and accel slot 2, and every
  // unused value is 0.
  std::vector<int> numbers(32, -1), values(32, 0);
  numbers[1] = 1028;
  numbers[2] = 1029;
  values[1] = 3000;
  values[2] = 300;
  EXPECT_EQ(lib.calls[0].numbers, numbers);
  EXPECT_EQ(lib.calls[0].values, values);
  EXPECT_EQ(lib.calls[0].args, std::vector<long long>{2});
  // Besides sending the record, a successful setter updates the stored settings.
  EXPECT_EQ(g.Settings().speed, 3000);
  EXPECT_EQ(g.Settings().accel, 300);
}

TEST(Setters, TheModulesSettersRefuseOutOfRangeAndWhenNotReady) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);

  // A refused change leaves the stored speed at the default 7800 and prints nothing.
  EXPECT_FALSE(g.ChangeSpeed(50, 0));
  EXPECT_EQ(g.Settings().speed, 7800);
  EXPECT_TRUE(g.ChangeHomeSpeed(12000, 0)) << "wider than what init accepts";
  EXPECT_EQ(g.Settings().homeSpeed, 12000);
  EXPECT_FALSE(g.ChangeAccel(1001, 0));
  EXPECT_FALSE(g.ChangeSpeedAndAccel(5000, 0, 0));
  EXPECT_TRUE(lib.console.empty()) << "refused without a message";

  lib.Forget();
  EXPECT_TRUE(g.ChangeAccel(500, 3));
  // A successful change sends three calls in this order: the parameter write, write_velocity, then
  // load_param.
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"write_param", "write_velocity", "load_param"}));
  EXPECT_EQ(lib.calls[0].record, (Pairs{{1029, 500}}));
  // The velocity step sends the home speed set above, 12000, not the default 2000, followed by the
  // new accel 500.
  EXPECT_EQ(lib.calls[1].args, (std::vector<long long>{3, 12000, 500}));
  EXPECT_EQ(lib.calls[2].args, std::vector<long long>{3});

  lib.Forget();
  EXPECT_TRUE(g.RestoreDefaultSpeeds(1));
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"write_param", "write_velocity", "load_param"}));
  EXPECT_EQ(lib.calls[0].record, (Pairs{{1028, 7800}}));
  // The home speed goes back to 2000 while the accel stays at the 500 set before.
  EXPECT_EQ(lib.calls[1].args, (std::vector<long long>{1, 2000, 500}));
  EXPECT_EQ(g.Settings().speed, 2000) << "the velocity step leaves the speed at 2000";
  EXPECT_EQ(g.Settings().homeSpeed, 2000);

  // Not ready: a change that can't reach the actuator is no success.
  lib.result["check_alrm"] = 3;
  // An alarm found by CheckAlarm leaves the group not ready, the state every call below meets.
  ASSERT_TRUE(g.CheckAlarm(9));
  lib.result.erase("check_alrm");
  lib.Forget();
  EXPECT_FALSE(g.ChangeSpeed(5000, 0));
  EXPECT_FALSE(g.ChangeHomeSpeed(3000, 0));
  EXPECT_FALSE(g.ChangeAccel(300, 0));
  EXPECT_FALSE(g.ChangeSpeedAndAccel(5000, 300, 0));
  EXPECT_FALSE(g.RestoreDefaultSpeeds(0));
  EXPECT_EQ(g.Settings().speed, 2000);
  // None of the refused changes reaches the library, and the stored speed stays 2000.
  EXPECT_TRUE(lib.calls.empty());
  EXPECT_EQ(g.StoredAlarm(), 3);
}

TEST(DumpState, ListsAllFourSectionsOnlyWhenVerboseAndReady) {
  FakeLibrary lib;
  ActuatorGroup quiet;
  OpenGroup(quiet, lib);
  quiet.DumpState(2);
  // A group opened without verbose still loads parameters but lists nothing.
  EXPECT_EQ(lib.Names(), std::vector<std::string>{"load_param"});
  EXPECT_TRUE(lib.console.empty());

  ActuatorGroup g;
  OpenGroup(g, lib, TestSettings(AllIds(), {.verbose = 1}));
  // Axis 2 already holds the bank scripted by the first OpenGroup; these two extra numbers show
  // hex output, where -1 prints as FFFFFFFF and 255 as FF. Numbers never scripted read back as 0.
  lib.params[2][0x6800] = 255;
  lib.params[2][0x400] = -1;
  g.DumpState(2);
  // The four sections, each filled by one read_param of axis 2, come to 99 lines in all.
  EXPECT_EQ(Lines(lib.console), 99);
  EXPECT_EQ(
      lib.console.rfind("-----------DEVICE STATE--------------\n-----------Amplifier / Motor type--------------\n", 0),
      0u);
  EXPECT_NE(lib.console.find("*SCN Bank26 Param #:6800  =  FF\n"), std::string::npos);
  EXPECT_NE(lib.console.find("*SCN Bank26 Param #:6809  =  0\n"), std::string::npos);
  EXPECT_EQ(lib.console.find("*SCN Bank26 Param #:680A"), std::string::npos);
  EXPECT_NE(lib.console.find("*SCN Bank29 Param #:7411  =  0\n"), std::string::npos);
  EXPECT_EQ(lib.console.find("Param #:7412"), std::string::npos);
  EXPECT_NE(lib.console.find("*SCN Bank1 Param #:400  =  FFFFFFFF\n"), std::string::npos);
  EXPECT_NE(lib.console.find("*SCN Bank0 Param #:0  =  0\n"), std::string::npos);
  EXPECT_EQ(lib.Count("read_param"), 4);
  for (const LibCall& c : lib.CallsOf("read_param")) EXPECT_EQ(c.args, std::vector<long long>{2});

  lib.Forget();
  lib.result["load_param"] = 0;
  g.DumpState(2);
  // load_param answering 0 stops the dump before any read or line.
  EXPECT_TRUE(lib.console.empty()) << "a failed load_param suppresses the listing";

  lib.result["check_alrm"] = 1;
  ASSERT_TRUE(g.CheckAlarm(5));
  lib.Forget();
  // Once an alarm is stored, DumpState sends and prints nothing.
  g.DumpState(2);
  EXPECT_TRUE(lib.calls.empty());
  EXPECT_TRUE(lib.console.empty());
}

TEST(CheckAlarm, AnAlarmIsClearedReportedAndStored) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  lib.result["check_alrm"] = 3;
  EXPECT_TRUE(g.CheckAlarm(4));
  // The alarm sequence, all on the same axis: check, clear the preloaded command, reset the alarm.
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"check_alrm", "clear_preload_command", "reset_alarm"}));
  for (const LibCall& c : lib.calls) EXPECT_EQ(c.args, std::vector<long long>{4});
  EXPECT_EQ(lib.console, "Attention: ID Error or Alarm Is Set! Check Your Actuator ID#4 of COM#2.\n");
  EXPECT_EQ(lib.notices,
            std::vector<std::string>{
                "Vorta Device Extension: Attention: ID Error or Alarm Is Set! Check Your Actuator ID or Alarm."});
  EXPECT_EQ(g.StoredAlarm(), 3);
  EXPECT_EQ(g.AlarmId(), 4);
  EXPECT_FALSE(g.IsReady());

  // From now on only ClearCommand and Close still act.
  lib.Forget();
  EXPECT_FALSE(g.GoHome(4));
  EXPECT_FALSE(g.Submit(4));
  EXPECT_FALSE(g.SubmitSafe(4));
  EXPECT_FALSE(g.GoCenter(4));
  EXPECT_FALSE(g.MoveToMm(20.0, ActuatorGroup::Move::Now, 4));
  EXPECT_TRUE(lib.calls.empty());
  // ClearCommand still acts after an alarm, and it is the only call here that reaches the library.
  EXPECT_TRUE(g.ClearCommand(4));
  EXPECT_EQ(lib.Names(), std::vector<std::string>{"clear_preload_command"});
}

TEST(CheckAlarm, NothingFoundOrNothingToAsk) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  // check_alrm answers 0 by default, so nothing is found.
  EXPECT_FALSE(g.CheckAlarm(1));
  EXPECT_EQ(lib.Names(), std::vector<std::string>{"check_alrm"});
  lib.result["check_alrm"] = 5;
  ASSERT_TRUE(g.CheckAlarm(2));
  lib.result.erase("check_alrm");
  lib.Forget();
  lib.missing.insert("check_alrm");
  // A check_alrm the library lacks counts as nothing found.
  EXPECT_FALSE(g.CheckAlarm(1));
  EXPECT_EQ(g.StoredAlarm(), 5) << "finding nothing never clears a stored alarm";
  lib.missing.clear();
  EXPECT_FALSE(g.CheckAlarm(1));
  EXPECT_EQ(g.StoredAlarm(), 5);
  EXPECT_EQ(g.AlarmId(), 2);
  g.Close();
  lib.Forget();
  lib.result["check_alrm"] = 6;
  // After Close the check neither asks nor notifies, even with an alarm scripted.
  EXPECT_FALSE(g.CheckAlarm(1));
  EXPECT_TRUE(lib.calls.empty());
  EXPECT_EQ(g.StoredAlarm(), 5) << "a closed group asks nothing and keeps its alarm";
  EXPECT_TRUE(lib.notices.empty());
}

TEST(Close, PausesOnlyWhenOpen) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  g.Close();
  g.Close();
  // The second Close sends nothing.
  EXPECT_EQ(lib.Names(), std::vector<std::string>{"close_tmbs"});
  // The clock ends at 500 ms with both Close calls made, so the second adds no pause.
  EXPECT_EQ(lib.nowMs, 500u);
  EXPECT_FALSE(g.PortOpen());
}

// A module state whose init brought actuator 1 up against the stand-in,
// with what that sent and printed forgotten.
void InitIdOne(ModuleState& manager, FakeLibrary& lib) {
  std::array<std::int32_t, vteng::kAxes> slots = GroupSettings::MakeEmptySlots();
  slots[1] = 0;
  // IDs are requested before Init; the stroke is scripted next so that bring-up reads it.
  manager.Request(slots);
  ScriptStroke(lib, 1, 100);
  // ASSERT in a void helper only returns from the helper, which is why a caller wraps it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(manager.Init(2, 1, {}, L"/stand-in/vteng64"), ModuleState::InitOutcome::Ready);
  ASSERT_NE(manager.Group(), nullptr);
  ASSERT_TRUE(manager.Group()->PortOpen());
  lib.Forget();
}

TEST(ModuleState, ReleaseGroupClosesWaitsAndFrees) {
  FakeLibrary lib;
  ModuleState manager;
  ASSERT_NO_FATAL_FAILURE(InitIdOne(manager, lib));
  const std::uint64_t start = lib.nowMs;
  manager.ReleaseGroup();
  EXPECT_EQ(manager.Group(), nullptr);
  EXPECT_EQ(lib.Names(), std::vector<std::string>{"close_tmbs"});
  // Measured from start, since init already moved the virtual clock; a second release adds no
  // time.
  EXPECT_EQ(lib.nowMs - start, 600u);
  manager.ReleaseGroup();
  EXPECT_EQ(lib.nowMs - start, 600u);
}

// The module state dies at static destruction, where unloading the motion
// library is unsafe: only the exit hook closes and frees the group.
TEST(ModuleState, DestructionLeavesTheGroupAlone) {
  FakeLibrary lib;
  // Static because the replacement must be a captureless lambda, which converts to the plain
  // function pointer the table holds.
  static int unloads = 0;
  unloads = 0;
  plat::Sys().CloseLibrary = [](plat::LibHandle) { ++unloads; };
  ActuatorGroup* group = nullptr;
  {
    ModuleState manager;
    InitIdOne(manager, lib);
    group = manager.Group();
  }
  EXPECT_TRUE(lib.calls.empty()) << "no close_tmbs";
  EXPECT_EQ(unloads, 0) << "the library stays loaded";
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->PortOpen());
  delete group;  // what the end of the process would reclaim
  // Deleting the group by hand unloads the library exactly once.
  EXPECT_EQ(unloads, 1);
}

TEST(Storage, AnyFailureOnTheWayIsNoStorage) {
  using Lookup = bool (*)(std::wstring*);
  using Exists = bool (*)(const wchar_t*);
  struct Row {
    const char* step;
    Lookup documents;
    Exists exists;
  };
  const Lookup found = [](std::wstring* out) {
    *out = L"/documents";
    return true;
  };
  // Each row makes one step throw, from the Documents lookup or from the folder test; the lambdas
  // capture nothing, so they convert to the table's function pointers.
  const Row rows[] = {
      {"the Documents lookup", [](std::wstring*) -> bool { throw std::bad_alloc(); },
       [](const wchar_t*) { return true; }},
      {"a folder test", found, [](const wchar_t*) -> bool { throw std::runtime_error("the file system went away"); }},
  };
  for (const Row& row : rows) {
    FakeLibrary lib;
    plat::Sys().DocumentsFolder = row.documents;
    plat::Sys().PathExists = row.exists;
    ProcessResources globals;
    // A throw at either step comes back as -1 rather than leaving PrepareStorage.
    EXPECT_EQ(globals.PrepareStorage(), -1) << row.step;
  }
}

}  // namespace
