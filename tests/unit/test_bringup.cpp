// Bring-up against the scripted library, and InitManager around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "fake_library.h"
#include "group/actuator_group.h"
#include "platform/host.h"
#include "state/module_state.h"

namespace {

using Args = std::vector<long long>;
using Pairs = std::vector<std::pair<int, int>>;

const std::wstring kLibraryPath = L"/stand-in/vteng64.so";

// Brings the group up against the stand-in; true when it is up.
bool Up(ActuatorGroup& group) { return group.BringUp(kLibraryPath).outcome == ActuatorGroup::BringUpOutcome::Up; }

// Only speed, home speed and the home, centre and verbose switches vary. The fixed 200 and 7 are
// the values WritesWhatDiffersInItsFixedOrder expects back in 1029, 18 and 1032, and 200 is also
// the third argument of write_velocity.
InitTuning Tuning(int speed, int homeSpeed, int home, int center, int verbose) {
  return {100, 200, 7, speed, homeSpeed, 0, home, center, verbose};
}

// One slot per ID, requesting `ids`.
std::array<std::int32_t, vteng::kAxes> Slots(std::initializer_list<int> ids) {
  // The index is the actuator ID. Setting a slot to 0 requests that ID, and every other slot keeps
  // the value MakeEmptySlots gives it.
  std::array<std::int32_t, vteng::kAxes> slots = GroupSettings::MakeEmptySlots();
  for (int id : ids) slots[static_cast<std::size_t>(id)] = 0;
  return slots;
}

// Configures `group` on COM 2 with ID 0 alone requested.
void ConfigureIdZero(ActuatorGroup& group, int home, int center, int verbose) {
  group.Configure(TestSettings({0}, Tuning(7800, 2000, home, center, verbose)));
}

// lib is declared before group, so it is constructed first and destroyed last, and the group never
// outlives the library it was brought up against.
class BringUpTest : public ::testing::Test {
 protected:
  // A configured group (COM 2) with the given IDs requested.
  void Configure(std::vector<int> ids, int speed = 7800, int homeSpeed = 2000, int home = 0, int center = 0,
                 int verbose = 0) {
    group.Configure(TestSettings(ids, Tuning(speed, homeSpeed, home, center, verbose)));
  }

  FakeLibrary lib;
  ActuatorGroup group;
};

// Speed and home speed are both 2000 and the bank is built from the same numbers, so nothing
// differs. The single load_param is the initial read, and no write, reload or velocity call
// follows.
TEST_F(BringUpTest, AnActuatorThatHoldsEverythingGetsNothingWritten) {
  Configure({3}, 2000, 2000);
  lib.params[3] = HeldBank(100, 2000, 2000);
  EXPECT_TRUE(Up(group));
  EXPECT_TRUE(group.PortOpen());
  EXPECT_TRUE(group.LibraryLoaded());
  EXPECT_EQ(lib.Count("write_param"), 0);
  EXPECT_EQ(lib.Count("load_param"), 1);
  EXPECT_EQ(lib.Count("write_velocity"), 0);
  EXPECT_EQ(lib.console, "Current SCN COM2 ID:3 Detected\n");
  const auto opening = lib.CallsOf("init_tmbs_config");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].text, "COM2");
  EXPECT_EQ(opening[0].args, (Args{20, 3, 1, 0}));
  const auto device = lib.CallsOf("read_svmem");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].args, (Args{3, 0x6801}));
}

// Four bank values differ from the configuration, and one write_param call carries them all in the
// order 10, 14, 18, 1032, 1029, which is not the order the test changed them in. Parameter 14
// differs from 7800 but is written as the home speed, so the record shows 2000 again.
TEST_F(BringUpTest, WritesWhatDiffersInItsFixedOrder) {
  Configure({1});
  lib.params[1] = HeldBank();
  lib.params[1][14] = 2000;  // compared with the speed, written with the home speed
  lib.params[1][18] = 6;
  lib.params[1][1029] = 100;
  lib.params[1][10] = 1000;
  EXPECT_TRUE(Up(group));
  const auto writes = lib.CallsOf("write_param");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].record, (Pairs{{10, 2000}, {14, 2000}, {18, 7}, {1032, 7}, {1029, 200}}));
  EXPECT_EQ(writes[0].numbers[0], -1);
  // Two select_svparm calls and a second load_param follow the write. That second load is the
  // reload after writing, which later tests show decides whether bring-up goes on.
  EXPECT_EQ(lib.CallsOf("select_svparm").size(), 2u);
  EXPECT_EQ(lib.CallsOf("select_svparm")[0].args, (Args{1, 0, 7}));
  EXPECT_EQ(lib.CallsOf("select_svparm")[1].args, (Args{1, 1, 0}));
  EXPECT_EQ(lib.CallsOf("write_velocity").at(0).args, (Args{1, 2000, 200}));
  EXPECT_EQ(lib.Count("load_param"), 2);
}

// The bank holds -7 where 7 is configured. Since |-7| = 7 nothing differs, so nothing is selected
// or written.
TEST_F(BringUpTest, ServoSetIsComparedByMagnitude) {
  Configure({0});
  lib.params[0] = HeldBank();
  lib.params[0][18] = -7;
  EXPECT_TRUE(Up(group));
  EXPECT_EQ(lib.Count("select_svparm"), 0);
  EXPECT_EQ(lib.Count("write_param"), 0);
}

TEST_F(BringUpTest, ScaleAndLimitsComeFromTheReportedStroke) {
  struct Case {
    int reported;
    int minPos, center;
    double unitsPerMm;
  };
  // minPos is minus the stroke's magnitude and centerPos half of that, truncated toward zero (-99
  // / 2 = -49). The scales fit magnitude / 100 with the remainder dropped, so 26650 gives 266 and
  // 99 gives 0.
  const Case cases[] = {
      {26600, -26600, -13300, 266.0},
      {-26650, -26650, -13325, 266.0},
      {0, 0, 0, 266.0},                                         // no stroke: no millimetre move
      {std::numeric_limits<std::int32_t>::min(), 0, 0, 266.0},  // no magnitude fits: no stroke
      {99, -99, -49, 0.0},                                      // shorter than a unit per mm: no scale
  };
  for (const auto& c : cases) {
    // A fresh library and group per case keep call counts and the clock from carrying over between
    // cases.
    FakeLibrary fresh;
    ActuatorGroup g;
    ConfigureIdZero(g, 0, 1, 0);
    fresh.params[0] = HeldBank();
    fresh.params[0][3] = c.reported;
    EXPECT_TRUE(Up(g));
    const AxisScale& scale = g.Scale(0);
    EXPECT_EQ(scale.minPos, c.minPos) << c.reported;
    EXPECT_EQ(scale.maxPos, 0);
    EXPECT_EQ(scale.centerPos, c.center) << c.reported;
    EXPECT_EQ(scale.unitsPerMm, c.unitsPerMm) << c.reported;
    // Travel is 95 mm whenever there is both a scale and a stroke, and 0 otherwise.
    EXPECT_EQ(scale.maxTravelMm, c.unitsPerMm > 0.0 && c.minPos != 0 ? 95.0f : 0.0f) << c.reported;
    // ConfigureIdZero turns centring on, yet hmove_abs is sent only when the limits are not both
    // zero.
    EXPECT_EQ(fresh.Count("hmove_abs"), c.minPos != 0 ? 1 : 0) << "centring needs a position within the limits";
    EXPECT_EQ(g.MoveToMm(20.0, ActuatorGroup::Move::Now, 0), c.unitsPerMm > 0.0 && c.minPos != 0) << c.reported;
  }
}

TEST_F(BringUpTest, PositionWindowIsFixedAndSaved) {
  Configure({2});
  lib.params[2] = HeldBank();
  // Only the low byte changes: 0x1200 is written back as 0x12FF in a one-entry record, and
  // save_param then follows for the same ID.
  lib.params[2][1025] = 0x1200;
  EXPECT_TRUE(Up(group));
  const auto writes = lib.CallsOf("write_param");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].args, Args{2});
  EXPECT_EQ(writes[0].record, (Pairs{{1025, 0x12FF}}));
  EXPECT_EQ(lib.CallsOf("save_param").at(0).args, Args{2});
}

TEST_F(BringUpTest, ASilentActuatorWithAnAlarmDoesNotStopTheOthers) {
  Configure({0, 1}, 7800, 2000, 1, 1);
  lib.params[1] = HeldBank();
  lib.params[1][1025] = 0x1200;
  lib.params[1][15] = 100;
  // ID 0 fails both loading and reading and reports alarm 1. ID 1 answers normally but differs at
  // parameter 15 and in the window at 1025.
  lib.handler["load_param"] = [](const LibCall& c) { return c.args[0] == 0 ? 0 : 1; };
  lib.handler["read_param"] = [](const LibCall& c) { return c.args[0] == 0 ? 0 : 1; };
  lib.handler["check_alrm"] = [](const LibCall& c) { return c.args[0] == 0 ? 1 : 0; };
  // Bring-up still reports Up and ID 1 is detected and written. With an alarm held, though,
  // neither actuator is homed or centred and the group is not ready.
  EXPECT_TRUE(Up(group));
  EXPECT_EQ(lib.console,
            "Attention: ID Error or Alarm Is Set! Check Your Actuator ID#0 of COM#2.\n"
            "Getting Info Failed! Alarm State:1\n"
            "Current SCN COM2 ID:1 Detected\n");
  EXPECT_EQ(lib.notices.size(), 1u);
  const auto writes = lib.CallsOf("write_param");
  ASSERT_EQ(writes.size(), 1u) << "no window fix while the alarm is held";
  EXPECT_EQ(writes[0].record, (Pairs{{15, 200}}));
  EXPECT_EQ(lib.Count("hmove_org"), 0);
  EXPECT_EQ(lib.Count("hmove_abs"), 0);
  EXPECT_FALSE(group.IsReady());
}

// Homing and centring at init must not leave the home speed behind as the
// speed the later actuators are compared and written with.
TEST_F(BringUpTest, EveryActuatorGetsTheConfiguredSpeed) {
  // Homing and centring are on, so each actuator is homed before the next is compared. Had the
  // home speed stayed in place, IDs 1 and 2 would be compared against 2000 instead of 7800 and
  // rewritten.
  Configure({0, 1, 2}, 7800, 2000, 1, 1);
  for (int id : {0, 1, 2}) lib.params[id] = HeldBank();
  EXPECT_TRUE(Up(group));
  EXPECT_EQ(lib.Count("write_param"), 0) << "every actuator already holds 1028 = 7800";
  for (const LibCall& c : lib.CallsOf("write_velocity")) EXPECT_EQ(c.args[1], 2000) << "velocity: the home speed";
}

// Scale and limits are per actuator: the last one detected does not decide
// for the others.
TEST_F(BringUpTest, EachActuatorKeepsItsOwnScale) {
  Configure({0, 1});
  lib.params[0] = HeldBank();
  lib.params[1] = HeldBank();
  // -39900 gives a scale of 399, against 266 for the default bank. From position 0, a 90 mm move
  // therefore becomes a relative step of -90 × 266 = -23940 for ID 0 and -90 × 399 = -35910 for ID
  // 1.
  lib.params[1][3] = -39900;  // a longer actuator
  EXPECT_TRUE(Up(group));
  EXPECT_EQ(group.Scale(0).minPos, -26600);
  EXPECT_EQ(group.Scale(1).minPos, -39900);
  // Clearing the recorded calls makes at(0) and at(1) below the two moves made after it.
  lib.Forget();
  EXPECT_TRUE(group.MoveToMm(90.0, ActuatorGroup::Move::Now, 0));
  EXPECT_TRUE(group.MoveToMm(90.0, ActuatorGroup::Move::Now, 1));
  EXPECT_EQ(lib.CallsOf("move_jog").at(0).args, (Args{0, -23940}));
  EXPECT_EQ(lib.CallsOf("move_jog").at(1).args, (Args{1, -35910}));
}

// An actuator already in alarm is found before anything moves it, with or
// without homing.
TEST_F(BringUpTest, AnAlarmAlreadyHeldIsFoundForEveryDetectedActuator) {
  for (int home : {0, 1}) {
    FakeLibrary fresh;
    ActuatorGroup g;
    g.Configure(TestSettings({0, 1}, Tuning(7800, 2000, home, 0, 0)));
    fresh.params[0] = fresh.params[1] = HeldBank();
    // Only ID 1 reports alarm 7. With homing on, ID 0 is homed before ID 1 is asked, and ID 1 is
    // then not homed, so hmove_org is sent once with homing and never without.
    fresh.handler["check_alrm"] = [](const LibCall& c) { return c.args[0] == 1 ? 7 : 0; };
    EXPECT_TRUE(Up(g));
    EXPECT_EQ(fresh.Count("check_alrm"), 2) << "asked once per detected actuator";
    EXPECT_EQ(g.StoredAlarm(), 7) << "and the alarm of ID 1 stays stored";
    EXPECT_EQ(g.AlarmId(), 1);
    EXPECT_NE(fresh.console.find("Check Your Actuator ID#1 of COM#2."), std::string::npos);
    EXPECT_EQ(fresh.Count("hmove_org"), home) << "ID 0 is homed before ID 1 is asked";
  }
}

TEST_F(BringUpTest, HomesAndCentresWithWaitsAndPauses) {
  Configure({4}, 7800, 2000, 1, 1);
  lib.params[4] = HeldBank();
  EXPECT_TRUE(Up(group));
  std::vector<std::string> motion;
  for (const auto& n : lib.Names()) {
    if (n == "hmove_org" || n == "hmove_abs" || n == "start_preload_command") motion.push_back(n);
  }
  EXPECT_EQ(motion,
            (std::vector<std::string>{"hmove_org", "start_preload_command", "hmove_abs", "start_preload_command"}));
  // Homing and centring are each started by start_preload_command and followed by a 1000 ms pause.
  // The port opened at once, so no opening pause adds to the 2000 ms.
  EXPECT_EQ(lib.nowMs, 1000u + 1000u) << "after homing and after centring; the port opened at once";
}

TEST_F(BringUpTest, VerboseListingsAndAFailedLoad) {
  Configure({0}, 7800, 2000, 0, 0, 1);
  lib.params[0] = HeldBank();
  EXPECT_TRUE(Up(group));
  EXPECT_NE(lib.console.find("-----------READING STATE--------------\n"), std::string::npos);
  EXPECT_NE(lib.console.find("-----------AFTER WRITING STATE--------------\n"), std::string::npos);

  // This is a second, separate library and group, with verbose on, homing on, centring off, and
  // every load_param answering 0.
  FakeLibrary failing;
  ActuatorGroup g;
  ConfigureIdZero(g, 1, 0, 1);
  failing.params[0] = HeldBank();
  failing.params[0][15] = 100;  // something to write, so that the reload after it counts
  failing.result["load_param"] = 0;
  EXPECT_TRUE(Up(g));
  EXPECT_EQ(failing.console.find("READING STATE"), std::string::npos);
  EXPECT_EQ(failing.console.find("Amplifier"), std::string::npos);
  EXPECT_NE(failing.console.find("------------Position data window area-------------\n"), std::string::npos);
  // FFFF9818 is -26600 as a 32-bit two's complement word, which is the stroke the default bank
  // holds in parameter 3.
  EXPECT_NE(failing.console.find("*SCN Bank0 Param #:3  =  FFFF9818\n"), std::string::npos);
  EXPECT_EQ(failing.console.find("AFTER WRITING"), std::string::npos);
  EXPECT_EQ(failing.Count("hmove_org"), 0) << "the reload after writing failed: no homing";
}

TEST_F(BringUpTest, AFailedWriteIsReportedAndTheReloadDecides) {
  Configure({5}, 7800, 2000, 1, 0);
  lib.params[5] = HeldBank();
  // Parameter 15 differs, so a write is attempted. write_param answers -4 and the error is
  // printed, but the reload still succeeds, so bring-up goes on to home.
  lib.params[5][15] = 999;
  lib.result["write_param"] = -4;
  EXPECT_TRUE(Up(group));
  EXPECT_NE(lib.console.find("write param failed for axis 5 error:-4\n"), std::string::npos);
  EXPECT_EQ(lib.Count("hmove_org"), 1);
}

TEST_F(BringUpTest, PortOutcomes) {
  struct Case {
    const char* name;
    int initResult;
    std::vector<int> states;  // answers of get_tmbs_state, the last one repeating
    int sioError;
    int expected;
    std::uint64_t pausedMs;
    int portsClosed;  // by bring-up itself, giving up on a port still opening
  };
  // When the opening call returns 1, the state is asked without a pause. Otherwise a 5 ms pause
  // precedes each state query, so {1, 1, 4} costs 3 × 5 ms, and readiness then adds 1000. State 2
  // ends the attempt, with the 1000 ms pause only when get_sio_error reports 0.
  const Case cases[] = {
      {"opens at once", 1, {4}, 0, 1, 0, 0},
      {"ready after two tries", 0, {1, 1, 4, 4}, 0, 1, 15 + 1000, 0},
      {"failed with serial error", 0, {2}, 5, 0, 5, 0},
      {"failed without serial error", 0, {2}, 0, 0, 5 + 1000, 0},
      {"opened but not ready", 1, {3}, 0, 0, 0, 0},
      {"never ready gives up", 0, {1}, 0, 0, 5u * ActuatorGroup::kMaxOpenAttempts, 1},
  };
  // Only the port that never got ready is still being opened by the library,
  // and only it is closed here.
  for (const auto& c : cases) {
    FakeLibrary fresh;
    ActuatorGroup g;
    ConfigureIdZero(g, 0, 0, 0);
    fresh.params[0] = HeldBank();
    fresh.result["init_tmbs_config"] = c.initResult;
    fresh.result["get_sio_error"] = c.sioError;
    std::size_t asked = 0;
    // Answers the scripted states in order, and min keeps the index on the last answer once they
    // run out. Both c and asked live through the whole iteration, so capturing them by reference
    // holds.
    fresh.handler["get_tmbs_state"] = [&](const LibCall&) { return c.states[std::min(asked++, c.states.size() - 1)]; };
    EXPECT_EQ(Up(g), c.expected == 1) << c.name;
    EXPECT_EQ(g.PortOpen(), c.expected == 1) << c.name;
    EXPECT_EQ(fresh.nowMs, c.pausedMs) << c.name;
    EXPECT_EQ(fresh.Count("close_tmbs"), c.portsClosed) << c.name;
  }
}

TEST_F(BringUpTest, RefusesBadPortOrFirstIdBeforeLoading) {
  // The lambda captures nothing, so it counts through a static that is reset here for each run.
  static int loads = 0;
  loads = 0;
  plat::Sys().OpenLibrary = [](const wchar_t*) -> plat::LibHandle {
    ++loads;
    return FakeLibrary::Current()->Handle();
  };
  // Port 0 is refused, and so is a first ID of -1 on port 1. Neither reaches OpenLibrary or any
  // library call.
  group.Configure(TestSettings({0}, {}, 0));
  EXPECT_FALSE(Up(group));
  GroupSettings noFirstId = TestSettings({0}, {}, 1);
  noFirstId.firstId = -1;
  group.Configure(noFirstId);
  EXPECT_FALSE(Up(group));
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(lib.calls.empty());
}

// An interrupt heard during a pause stops the wait there: the started move
// counts, no alarm is looked for, and bring-up stops with the port closed.
TEST_F(BringUpTest, AnInterruptStopsEveryWait) {
  // The interrupt predicate captures nothing, so the stopping time is a static compared with the
  // current library's clock.
  static std::uint64_t stopAtMs = 0;
  const host::ScopedHost stop({nullptr, [] { return FakeLibrary::Current()->nowMs >= stopAtMs; }, nullptr});
  struct Case {
    const char* name;
    std::vector<int> states;  // get_tmbs_state answers, the last repeating
    std::uint64_t stopAt;
    std::uint64_t stoppedBy;  // the end of the pause in which the interrupt came
    int homesSent;
  };
  // In the first case the port never gets ready, and ten 5 ms polls reach 50. In the second it is
  // ready on the second answer at 10 ms, the interrupt comes at 500, and the 1000 ms pause still
  // runs to 1010. In the third the port opens at once and the predicate is true from the start,
  // yet ID 0's homing is sent and the first 1 ms wait ends at 1.
  const Case cases[] = {
      {"while the port opens", {1}, 50, 50, 0},
      {"in the pause after the port got ready", {1, 4}, 500, 1010, 0},
      {"while the first actuator homes", {4}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    FakeLibrary fresh;
    ActuatorGroup g;
    g.Configure(TestSettings({0, 1}, Tuning(7800, 2000, 1, 1, 0)));
    fresh.params[0] = fresh.params[1] = HeldBank();
    // Only the case that answers 4 at once has the opening call succeed, while the others poll the
    // state.
    fresh.result["init_tmbs_config"] = c.states.size() == 1 && c.states[0] == 4 ? 1 : 0;
    // check_pfin never reports a move finished, so a homing that has started waits until the
    // interrupt.
    fresh.result["check_pfin"] = 0;
    std::size_t asked = 0;
    fresh.handler["get_tmbs_state"] = [&](const LibCall&) { return c.states[std::min(asked++, c.states.size() - 1)]; };
    stopAtMs = c.stopAt;
    EXPECT_EQ(g.BringUp(kLibraryPath).outcome, ActuatorGroup::BringUpOutcome::Interrupted) << c.name;
    EXPECT_EQ(fresh.Count("hmove_org"), c.homesSent) << c.name;
    EXPECT_EQ(fresh.nowMs, c.stoppedBy) << c.name << ": no pause after the one the interrupt came in";
    EXPECT_EQ(fresh.Count("check_alrm"), c.homesSent) << c.name << ": only bring-up's own alarm question";
    EXPECT_EQ(fresh.Count("close_tmbs"), c.homesSent == 0 ? 1 : 0) << c.name << ": the opening is called off";
  }
}

// At 30 ms the interrupt ends the wait with a false result. By then the position already reads -20
// × 266 = -5320, and no alarm has been asked for.
TEST(SubmitSafe, AnInterruptLeavesTheMoveRunningAndCounted) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  const host::ScopedHost stop({nullptr, [] { return FakeLibrary::Current()->nowMs >= 30; }, nullptr});
  lib.result["check_pfin"] = 0;
  ASSERT_TRUE(g.MoveToMm(20.0, ActuatorGroup::Move::Stored, 3));
  EXPECT_FALSE(g.SubmitSafe(3));
  EXPECT_EQ(lib.nowMs, 30u);
  EXPECT_EQ(g.Position(3), -5320);
  EXPECT_EQ(lib.Count("check_alrm"), 0);
  // With the move reported finished, the next call returns true on its first poll, even though the
  // interrupt condition still holds.
  lib.result["check_pfin"] = 1;
  EXPECT_TRUE(g.SubmitSafe(3)) << "the next call waits again";
}

TEST_F(BringUpTest, InitOutcomes) {
  using Outcome = ModuleState::InitOutcome;
  // Tuning is default-constructed, since these cases turn on the port, the requested IDs and an
  // existing group, not on tuning.
  const InitTuning tuning;
  {
    ModuleState m;
    // Ports outside 1 to 9 fail with one console line each, before any group is created.
    EXPECT_EQ(m.Init(0, 0, tuning, kLibraryPath), Outcome::Failed);
    EXPECT_EQ(m.Init(10, 0, tuning, kLibraryPath), Outcome::Failed);
    EXPECT_EQ(m.Init(std::numeric_limits<int>::min(), 0, tuning, kLibraryPath), Outcome::Failed);
    EXPECT_EQ(lib.console,
              "COM Port: Out Of Range [1-9]!\n"
              "COM Port: Out Of Range [1-9]!\n"
              "COM Port: Out Of Range [1-9]!\n");
    EXPECT_EQ(m.Group(), nullptr);
  }
  {
    ModuleState m;  // nothing requested: the port opens, no ID is visited
    // With no ID requested the port still opens and the group is kept, but Init reports Failed
    // without loading any parameter.
    EXPECT_EQ(m.Init(3, 0, tuning, kLibraryPath), Outcome::Failed);
    ASSERT_NE(m.Group(), nullptr);
    EXPECT_TRUE(m.Group()->PortOpen());
    EXPECT_EQ(lib.Count("load_param"), 0);
    m.ReleaseGroup();
  }
  {
    ModuleState m;
    m.Request(Slots({2}));
    lib.params[2] = HeldBank();
    EXPECT_EQ(m.Init(3, 2, tuning, kLibraryPath), Outcome::Ready);
    EXPECT_EQ(m.Init(3, 2, tuning, kLibraryPath), Outcome::Failed) << "a group is already there";
    m.ReleaseGroup();
  }
  {
    ModuleState m;
    m.Request(Slots({0}));
    lib.Forget();
    // The opening fails with state 2 and serial error 1. The group is released and the board
    // records the port as the failing step.
    lib.result["init_tmbs_config"] = 0;
    lib.result["get_tmbs_state"] = 2;
    lib.result["get_sio_error"] = 1;
    EXPECT_EQ(m.Init(3, 0, tuning, kLibraryPath), Outcome::Failed);
    EXPECT_EQ(m.Group(), nullptr) << "a failed bring-up releases the group and its library";
    EXPECT_EQ(m.board.Read().failedStep, FailedStep::Port);
    // Once the port answers, the same state brings the group up afresh.
    lib.result.erase("init_tmbs_config");
    lib.result.erase("get_tmbs_state");
    lib.params[0] = HeldBank();
    // Once the overrides are erased and ID 0 has a bank, Init succeeds and the board's failed step
    // is cleared.
    EXPECT_EQ(m.Init(3, 0, tuning, kLibraryPath), Outcome::Ready);
    ASSERT_NE(m.Group(), nullptr);
    EXPECT_TRUE(m.Group()->PortOpen());
    EXPECT_EQ(m.board.Read().failedStep, FailedStep::None);
    m.ReleaseGroup();
  }
}

}  // namespace
