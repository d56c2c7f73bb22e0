// Millimetre moves, position tracking, homing, centring, starting and waiting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_library.h"
#include "group/actuator_group.h"

namespace {

using Args = std::vector<long long>;
using Move = ActuatorGroup::Move;

// The scale's conversions as optionals, for the tables below.
std::optional<std::int32_t> TargetOnScale(double mm, const AxisScale& scale) {
  // PositionOnScale reports failure through its result and leaves the answer in position; the
  // optional turns that into nullopt or a value.
  std::int32_t position = 0;
  if (!PositionOnScale(mm, scale, position)) return std::nullopt;
  return position;
}

std::optional<std::int32_t> StepWithinLimits(const AxisScale& scale, std::int32_t from, std::int32_t target) {
  std::int32_t step = 0;
  // StepFits checks the target against the scale's limits and StepBetween works out target minus
  // from, failing when that does not fit; either refusal gives nullopt.
  if (!StepFits(scale, from, target) || !StepBetween(from, target, step)) return std::nullopt;
  return step;
}

TEST(MoveToMm, ConvertsTruncatesAndTracksPerId) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  // With the group's default of 266 units per mm, counted negative, 12.5 mm is -3325, and the
  // first move from 0 sends that step.
  EXPECT_TRUE(g.MoveToMm(12.5, Move::Now, 2));
  // 10.3 mm is -2739.8 units, truncated to -2739, so the relative step sent from -3325 is 586.
  EXPECT_TRUE(g.MoveToMm(10.3, Move::Now, 2));
  ASSERT_EQ(lib.Count("move_jog"), 2);
  EXPECT_EQ(lib.CallsOf("move_jog")[0].args, (Args{2, -3325}));
  EXPECT_EQ(lib.CallsOf("move_jog")[1].args, (Args{2, 586})) << "-2739.8 truncates to -2739";
  EXPECT_EQ(g.Position(2), -2739);
  EXPECT_EQ(g.Position(1), 0) << "tracking is per ID";

  lib.Forget();
  // A repeated target equal to the tracked position answers true without sending anything.
  EXPECT_TRUE(g.MoveToMm(10.3, Move::Now, 2)) << "already there";
  EXPECT_TRUE(lib.calls.empty());
}

TEST(MoveToMm, BoundsAreExclusiveAndNaNFails) {
  struct Case {
    int stroke;
    double mm;
    bool expected;
  };
  // For a 100 mm stroke 5.0 and 95.0 are refused while 5.001 and 94.99 pass; 142.5 of 150 and 47.5
  // of 50, each 95 per cent of the stroke, are refused too.
  const Case cases[] = {
      {100, 5.0, false},          {100, 5.001, true},
      {100, 95.0, false},         {100, 94.99, true},
      {100, -20.0, false},        {150, 142.5, false},
      {150, 142.4, true},         {50, 47.5, false},
      {100, std::nan(""), false}, {100, std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    ActuatorGroup g;
    // Each case gets a fresh library and group, so a move accepted in one case cannot leave a
    // tracked position for the next.
    OpenGroup(g, lib, TestSettings({0}, {.strokeMm = c.stroke}));
    EXPECT_EQ(g.MoveToMm(c.mm, Move::Now, 0), c.expected) << c.stroke << " mm stroke, " << c.mm << " mm";
    EXPECT_EQ(lib.Count("move_jog"), c.expected ? 1 : 0);
  }
}

// Another actuator's alarm leaves the group not ready: no move is sent, and
// being at the target already is no success either.
TEST(MoveToMm, NotReadySendsNothing) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  ASSERT_TRUE(g.MoveToMm(20.0, Move::Now, 1));
  // check_alrm now answers 1 for every ID, so checking ID 6 finds an alarm and the whole group
  // stops being ready.
  lib.result["check_alrm"] = 1;
  ASSERT_TRUE(g.CheckAlarm(6));
  lib.Forget();
  EXPECT_FALSE(g.MoveToMm(30.0, Move::Now, 1));
  EXPECT_FALSE(g.MoveToMm(0.0, Move::Now, 1)) << "out of range";
  EXPECT_FALSE(g.MoveToMm(20.0, Move::Now, 1)) << "the tracked position is no success while in alarm";
  EXPECT_FALSE(g.MoveToMm(20.0, Move::Stored, 1));
  EXPECT_TRUE(lib.calls.empty());
}

// A target beyond the device limit, or one no int32 position or step can
// hold, is refused, never wrapped. A scale from bring-up keeps every target
// within its limits, so these guards are exercised on the scale itself.
TEST(MoveToMm, TargetsBeyondTheLimitsOrInt32AreRefused) {
  // The same 266 units per mm as the group's default, so the results match the MoveToMm test
  // above.
  const AxisScale stroke100{266.0, -26600, 0, -13300, 95.0f};
  EXPECT_EQ(TargetOnScale(10.3, stroke100), -2739);
  EXPECT_EQ(StepWithinLimits(stroke100, -3325, -2739), 586);
  const AxisScale shortLimit{266.0, -1000, 0, -500, 95.0f};
  EXPECT_EQ(StepWithinLimits(shortLimit, 0, -2660), std::nullopt) << "beyond the device limit";

  AxisScale huge{50.0e6, -std::numeric_limits<std::int32_t>::max(), 0, 0, 95.0f};
  EXPECT_EQ(TargetOnScale(90.0, huge), std::nullopt) << "-4.5e9 is no position";
  // At 20e6 units per mm, 90 mm gives -1.8e9, which fits; from 2e9 the step would be -3.8e9, below
  // the int32 range.
  huge.unitsPerMm = 20.0e6;
  EXPECT_EQ(TargetOnScale(90.0, huge), -1800000000);
  EXPECT_EQ(StepWithinLimits(huge, 2000000000, -1800000000), std::nullopt) << "-1.8e9 - 2e9 does not fit";

  // At the edge of what a position holds: a point within one unit beyond the
  // lowest position truncates onto it; one whole unit beyond is refused. 8 mm
  // keeps every product exact.
  const struct {
    double unitsPerMm;
    std::optional<std::int32_t> target;
  } edges[] = {
      {268435456.0625, std::numeric_limits<std::int32_t>::min()},  // -2147483648.5
      {268435456.125, std::nullopt},                               // -2147483649
      {268435455.9375, -2147483647},                               // -2147483647.5
  };
  for (const auto& edge : edges) {
    // Only the scale factor changes between rows; the 8 mm target and the other fields stay as set
    // above.
    huge.unitsPerMm = edge.unitsPerMm;
    EXPECT_EQ(TargetOnScale(8.0, huge), edge.target) << edge.unitsPerMm;
  }
}

// The tracked position follows what the actuator was made to do: an
// immediate move when accepted, a stored one when its start is accepted.
TEST(Tracking, FollowsWhatTheActuatorWasMadeToDo) {
  // Each op maps to one group method in the switch below; Jog and Load differ only in Move::Now
  // versus Move::Stored.
  enum Op { Jog, Load, Center, Home, Start, StartWait, Clear };
  struct Step {
    Op op;
    double mm;            // Jog and Load
    const char* refuses;  // a library function answering 0 for this step
    bool answer;
    std::int32_t position;  // tracked after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> traffic;  // motion calls, in order
  };
  // Positions use 266 units per mm, negative: 20 mm is -5320, 30 mm is -7980 and the centre is
  // -13300; Load and Center change nothing until Start or StartWait is accepted.
  const Case cases[] = {
      {"a refused move does not count, the same move again is sent",
       {{Jog, 12.5, "move_jog", false, 0}, {Jog, 12.5, nullptr, true, -3325}},
       {"move_jog", "move_jog"}},
      {"a stored centre counts only once started",
       {{Center, 0, nullptr, true, 0}, {Jog, 70, nullptr, true, -18620}},
       {"hmove_abs", "move_jog"}},
      {"a stored home counts only once started",
       {{Jog, 20, nullptr, true, -5320}, {Home, 0, nullptr, true, -5320}, {Jog, 60, nullptr, true, -15960}},
       {"move_jog", "hmove_org", "move_jog"}},
      {"a cleared stored move never counts",
       {{Load, 60, nullptr, true, 0}, {Clear, 0, nullptr, true, 0}, {Jog, 40, nullptr, true, -10640}},
       {"hmove_jog", "clear_preload_command", "move_jog"}},
      {"a replaced stored move never counts; the start uses the command up",
       {{Load, 20, nullptr, true, 0},
        {Load, 30, nullptr, true, 0},
        {Start, 0, nullptr, true, -7980},
        {Start, 0, "start_preload_command", false, -7980}},
       {"hmove_jog", "hmove_jog", "start_preload_command", "start_preload_command"}},
      {"a stored step whose base moved is refused at its start with nothing sent; back at its base it starts",
       {{Jog, 10, nullptr, true, -2660},
        {Load, 20, nullptr, true, -2660},
        {Jog, 40, nullptr, true, -10640},
        {StartWait, 0, nullptr, false, -10640},
        {Start, 0, nullptr, false, -10640},
        {Jog, 10, nullptr, true, -2660},
        {StartWait, 0, nullptr, true, -5320}},
       {"move_jog", "hmove_jog", "move_jog", "move_jog", "start_preload_command"}},
      {"home and centre set their absolute position when started",
       {{Jog, 20, nullptr, true, -5320},
        {Home, 0, nullptr, true, -5320},
        {StartWait, 0, nullptr, true, 0},
        {Center, 0, nullptr, true, 0},
        {Start, 0, nullptr, true, -13300}},
       {"move_jog", "hmove_org", "start_preload_command", "hmove_abs", "start_preload_command"}},
      {"a refused store or start changes nothing",
       {{Load, 60, "hmove_jog", false, 0},
        {Center, 0, "hmove_abs", false, 0},
        {Start, 0, "start_preload_command", false, 0}},
       {"hmove_jog", "hmove_abs", "start_preload_command"}},
      {"a stored request for the tracked position clears the stale one and starts nothing",
       {{Jog, 20, nullptr, true, -5320},
        {Load, 60, nullptr, true, -5320},
        {Load, 20, nullptr, true, -5320},
        {StartWait, 0, nullptr, true, -5320}},
       {"move_jog", "hmove_jog", "clear_preload_command"}},
  };
  for (const Case& c : cases) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    for (const Step& s : c.steps) {
      // Results are reset each step, so a refusal scripted for one step does not carry over to the
      // next.
      lib.result.clear();
      // Naming a function sets its answer to 0; every other call keeps the fake's own answer.
      if (s.refuses != nullptr) lib.result[s.refuses] = 0;
      bool answer = false;
      switch (s.op) {
        case Jog: answer = g.MoveToMm(s.mm, Move::Now, 3); break;
        case Load: answer = g.MoveToMm(s.mm, Move::Stored, 3); break;
        case Center: answer = g.GoCenter(3); break;
        case Home: answer = g.GoHome(3); break;
        case Start: answer = g.Submit(3); break;
        case StartWait: answer = g.SubmitSafe(3); break;
        case Clear: answer = g.ClearCommand(3); break;
      }
      EXPECT_EQ(answer, s.answer) << c.name;
      EXPECT_EQ(g.Position(3), s.position) << c.name;
    }
    std::vector<std::string> traffic;
    // Polling and velocity calls vary with how a method waits, so only the motion commands are
    // compared with the expected traffic.
    for (const std::string& fn : lib.Names()) {
      if (fn != "write_velocity" && fn != "check_status" && fn != "check_pfin" && fn != "check_alrm") {
        traffic.push_back(fn);
      }
    }
    EXPECT_EQ(traffic, c.traffic) << c.name;
  }
}

TEST(Ids, OutsideZeroToFifteenAreRefusedByEveryOperation) {
  // IDs just outside 0 to 15 and at the int extremes; even the operations that return nothing must
  // send nothing.
  for (int id : {-1, 16, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    EXPECT_FALSE(g.GoHome(id));
    EXPECT_FALSE(g.GoCenter(id));
    EXPECT_FALSE(g.MoveToMm(20.0, Move::Now, id));
    EXPECT_FALSE(g.MoveToMm(20.0, Move::Stored, id));
    EXPECT_FALSE(g.ClearCommand(id));
    EXPECT_FALSE(g.Submit(id));
    EXPECT_FALSE(g.SubmitSafe(id));
    EXPECT_FALSE(g.CheckAlarm(id));
    // These return nothing, so the only check is that no call reached the library.
    g.WriteSpeedParam(5000, id);
    g.SetAccelVelocity(500, id);
    g.DumpState(id);
    EXPECT_TRUE(lib.calls.empty()) << id;
  }
}

TEST(Ids, NotRequestedAtConfigurationAreNeverAddressed) {
  FakeLibrary lib;
  ActuatorGroup g;
  std::vector<int> ids = AllIds();
  // ID 4 is left out of the configured IDs while every other ID remains.
  std::erase(ids, 4);
  OpenGroup(g, lib, TestSettings(ids));
  EXPECT_FALSE(g.GoHome(4));
  EXPECT_FALSE(g.GoCenter(4));
  EXPECT_FALSE(g.MoveToMm(20.0, Move::Now, 4));
  EXPECT_FALSE(g.ClearCommand(4));
  EXPECT_FALSE(g.SubmitSafe(4));
  g.WriteSpeedAccelParam(5000, 300, 4);
  g.DumpState(4);
  EXPECT_TRUE(lib.calls.empty());
}

TEST(GoCenter, StoresOnceStartedThenAnswersAlreadyThere) {
  FakeLibrary lib;
  ActuatorGroup g;
  ScriptStroke(lib, 2, 0);  // no stroke reported: no scale, every limit 0
  OpenGroup(g, lib);
  // The first GoCenter stores an absolute move to -13300 instead of moving, so tracking stays at 0
  // until Submit starts it.
  EXPECT_TRUE(g.GoCenter(1));
  EXPECT_TRUE(g.Submit(1));
  // Once the start has set the position to the centre, a second GoCenter sends only the velocity
  // command and answers true.
  EXPECT_TRUE(g.GoCenter(1));
  EXPECT_EQ(lib.Names(),
            (std::vector<std::string>{"write_velocity", "hmove_abs", "start_preload_command", "write_velocity"}));
  EXPECT_EQ(lib.calls[1].args, (Args{1, -13300}));
  EXPECT_EQ(lib.calls[0].args, (Args{1, 2000, 200})) << "the velocity command carries the home speed";
  EXPECT_EQ(g.Settings().speed, 7800) << "and the configured speed stays";

  lib.Forget();
  EXPECT_TRUE(g.GoHome(1));
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"write_velocity", "hmove_org"}));
  EXPECT_EQ(lib.calls[1].args, (Args{1, 7}));

  EXPECT_FALSE(g.GoCenter(2)) << "no position lies within zero limits";
  EXPECT_EQ(lib.Count("hmove_abs"), 0);
  // check_alrm answers 3 for every ID, so the check on ID 7 raises an alarm that makes ID 1
  // unready as well.
  lib.result["check_alrm"] = 3;
  ASSERT_TRUE(g.CheckAlarm(7));
  EXPECT_FALSE(g.GoCenter(1)) << "not ready";
  EXPECT_EQ(lib.Count("hmove_abs"), 0);
}

TEST(RefusedCommands, HomingAndStartingRunTheAlarmCheck) {
  struct Case {
    const char* refuses;
    void (*run)(ActuatorGroup&);
    bool checksAlarm;
  };
  // Each refused command is followed by exactly one check_alrm for the same ID, and check_status
  // is never called.
  const Case cases[] = {
      {"hmove_org", [](ActuatorGroup& g) { g.GoHome(6); }, true},
      {"start_preload_command", [](ActuatorGroup& g) { g.Submit(6); }, true},
      {"start_preload_command", [](ActuatorGroup& g) { g.SubmitSafe(6); }, true},
      {"move_jog", [](ActuatorGroup& g) { g.MoveToMm(20.0, Move::Now, 6); }, true},
      {"hmove_jog", [](ActuatorGroup& g) { g.MoveToMm(20.0, Move::Stored, 6); }, true},
      {"hmove_abs", [](ActuatorGroup& g) { g.GoCenter(6); }, true},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    // Only the command under test is refused; polling calls keep their default answers.
    lib.result[c.refuses] = 0;
    c.run(g);
    const auto checks = lib.CallsOf("check_alrm");
    EXPECT_EQ(checks.size(), c.checksAlarm ? 1u : 0u) << c.refuses;
    if (!checks.empty()) {
      EXPECT_EQ(checks[0].args, Args{6});
    }
    EXPECT_EQ(lib.Count("check_status"), 0);
  }
}

TEST(SubmitSafe, WaitsForTheEndOfTheMove) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  int polls = 0;
  // The third poll reports the move finished; the fake clock advances 1 ms after each poll that
  // answers 0, giving 2 for two such polls.
  lib.handler["check_pfin"] = [&](const LibCall&) { return ++polls >= 3 ? 1 : 0; };
  EXPECT_TRUE(g.SubmitSafe(5));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(lib.nowMs, 2u);
  // A move that ends is no refusal, so no alarm check follows.
  EXPECT_EQ(lib.Count("check_alrm"), 0);
}

// The wait is bounded whatever check_status answers.
TEST(SubmitSafe, GivesUpAfterFiveThousandPollsAndChecksTheAlarm) {
  for (int status : {1, 0, 7}) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    // check_pfin never reports done, so the loop ends at its poll limit whichever status is
    // scripted.
    lib.result["check_status"] = status;
    lib.result["check_pfin"] = 0;
    lib.result["check_alrm"] = 9;
    EXPECT_FALSE(g.SubmitSafe(7));
    EXPECT_EQ(lib.CallsOf("check_alrm").size(), 1u) << status;
    // The give-up leaves the fake clock at 5001 ms and check_status called 5002 times; the alarm
    // found, 9, is stored and reported on the console with the ID and port.
    EXPECT_EQ(lib.nowMs, 5001u) << status;
    EXPECT_EQ(lib.Count("check_status"), 5002) << status;
    EXPECT_NE(lib.console.find("ID#7 of COM#2"), std::string::npos);
    EXPECT_EQ(g.StoredAlarm(), 9);
  }
}

// A clock limit ends the wait at most one poll round past it, however long
// the bus takes per call; counting rounds would stretch it with every call.
TEST(SubmitSafe, AClockLimitIsOverrunByOneRoundAtMostOnASlowBus) {
  const std::vector<int> legs{0, 3, 5};
  constexpr std::uint64_t kLimitMs = 200;
  // With 0 ms calls only the pause counts per round; 40 ms calls make a round of 1 + 2*3*40 = 241
  // ms, so the wait must end between 200 and 441 ms.
  for (std::uint64_t callMs : {0u, 3u, 40u}) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    lib.callMs = callMs;
    lib.result["check_pfin"] = 0;
    std::uint64_t waitFrom = 0;
    std::uint64_t gaveUpAt = 0;
    // The clock reading when the start is accepted marks the start of the wait.
    lib.handler["start_preload_command"] = [&](const LibCall&) {
      waitFrom = lib.nowMs;
      return 1;
    };
    lib.handler["check_alrm"] = [&](const LibCall&) {
      // The first alarm check marks when waiting ended; the check itself already cost callMs on
      // the fake clock, so that is taken off.
      if (gaveUpAt == 0) gaveUpAt = lib.nowMs - callMs;
      return 0;
    };
    // kLimitMs is passed to Within multiplied by 1000, while the checks below measure in fake
    // milliseconds.
    EXPECT_FALSE(g.SubmitSafe(legs, WaitLimit::Within(kLimitMs * 1000)));
    const std::uint64_t round = 1 + 2 * legs.size() * callMs;  // the pause, then two calls per leg
    const std::uint64_t waited = gaveUpAt - waitFrom;
    EXPECT_GE(waited, kLimitMs) << callMs;
    EXPECT_LE(waited, kLimitMs + round) << callMs;
    EXPECT_EQ(lib.Count("check_alrm"), 3) << "each leg still moving is checked";
  }
}

TEST(SubmitSafe, StopsPollingWhenTheLibraryIsGone) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  // With all three polling functions missing, each answers 0, so the move never reports done and
  // the wait runs to its full limit.
  lib.missing = {"check_status", "check_pfin", "check_alrm"};
  EXPECT_FALSE(g.SubmitSafe(0));
  EXPECT_EQ(lib.nowMs, 5001u);
  // A missing check_alrm also answers 0, so no alarm is stored.
  EXPECT_EQ(g.StoredAlarm(), 0);
}

// An alarm leaves its actuator somewhere unknown: after the group is re-armed
// it refuses millimetre moves and centring, sending nothing, until a homing
// command is started; the others keep their positions.
TEST(ClearAlarm, RearmsOnlyWhenEveryDetectedActuatorIsClearAndTheAlarmedOneIsHomedFirst) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  ASSERT_TRUE(g.MoveToMm(20.0, Move::Now, 4));
  int leg5 = 7;
  // Only ID 5 reports an alarm, and only while leg5 is non-zero.
  lib.handler["check_alrm"] = [&leg5](const LibCall& call) { return call.args[0] == 5 ? leg5 : 0; };
  EXPECT_TRUE(g.CheckAlarm(5));
  EXPECT_EQ(g.AlarmId(), 5);
  // ClearAlarm asks the drive again; while ID 5 still answers 7, the alarm and its code stay.
  EXPECT_FALSE(g.ClearAlarm()) << "the drive still answers its alarm";
  EXPECT_EQ(g.StoredAlarm(), 7);

  leg5 = 0;
  // With every actuator clear the group is re-armed: the stored code drops to 0 and AlarmId goes
  // back to -1.
  EXPECT_TRUE(g.ClearAlarm());
  EXPECT_EQ(g.StoredAlarm(), 0);
  EXPECT_EQ(g.AlarmId(), -1);
  lib.Forget();
  EXPECT_FALSE(g.MoveToMm(30.0, Move::Now, 5));
  EXPECT_FALSE(g.MoveToMm(30.0, Move::Stored, 5));
  EXPECT_FALSE(g.GoCenter(5));
  EXPECT_TRUE(lib.calls.empty()) << "nothing is sent to an actuator whose position is unknown";
  EXPECT_TRUE(g.MoveToMm(20.0, Move::Now, 4)) << "already at 20 mm: the others keep their positions";

  // GoHome only stores the homing; the position becomes known again once Submit starts it, after
  // which 30 mm is -7980.
  ASSERT_TRUE(g.GoHome(5));
  EXPECT_FALSE(g.MoveToMm(30.0, Move::Now, 5)) << "a stored homing is not a homing yet";
  ASSERT_TRUE(g.Submit(5));
  EXPECT_TRUE(g.MoveToMm(30.0, Move::Now, 5));
  EXPECT_EQ(g.Position(5), -7980);
}

// What the group publishes is what a reader without the group lock sees.
TEST(Publish, TheBoardFollowsTheGroupAtEachChange) {
  FakeLibrary lib;
  ActuatorGroup g;
  StatusBoard board;
  OpenGroup(g, lib);
  // From here on, every change the group makes is pushed to the board.
  g.PublishTo(&board);
  ASSERT_TRUE(g.MoveToMm(20.0, Move::Stored, 2));
  // A stored move shows as pending, with its target in mm, before it is started.
  EXPECT_TRUE(board.Read().axes[2].pending);
  EXPECT_DOUBLE_EQ(board.Read().axes[2].pendingMm, 20.0);
  ASSERT_TRUE(g.Submit(2));
  EXPECT_FALSE(board.Read().axes[2].pending);
  EXPECT_DOUBLE_EQ(board.Read().axes[2].positionMm, 20.0);
  // A move made at once: the new position, and a stored "already there"
  // dropped with the position it was for; a stored step stays pending.
  ASSERT_TRUE(g.MoveToMm(20.0, Move::Stored, 2));
  ASSERT_TRUE(board.Read().axes[2].pending);
  ASSERT_TRUE(g.MoveToMm(30.0, Move::Now, 2));
  EXPECT_DOUBLE_EQ(board.Read().axes[2].positionMm, 30.0);
  EXPECT_FALSE(board.Read().axes[2].pending);
  ASSERT_TRUE(g.MoveToMm(40.0, Move::Stored, 2));
  ASSERT_TRUE(g.MoveToMm(25.0, Move::Now, 2));
  EXPECT_DOUBLE_EQ(board.Read().axes[2].positionMm, 25.0);
  EXPECT_TRUE(board.Read().axes[2].pending) << "a stored step is not used up by another move";
  EXPECT_TRUE(board.Read().axes[2].ready) << "a move leaves the other facts as they were";
  // An alarm on ID 2 clears ready for the group and marks its position unknown on the board.
  lib.result["check_alrm"] = 9;
  g.CheckAlarm(2);
  const GroupStatus status = board.Read();
  EXPECT_EQ(status.alarm, 9);
  EXPECT_EQ(status.alarmId, 2);
  EXPECT_FALSE(status.ready);
  EXPECT_FALSE(status.axes[2].positionKnown);
}

}  // namespace
