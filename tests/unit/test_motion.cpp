// Millimetre moves, position tracking, homing, centring, starting and waiting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "actuator/actuator.h"
#include "fake_library.h"

namespace {

using Args = std::vector<long long>;

TEST(MoveByMillimeter, ConvertsTruncatesAndTracksPerId) {
  FakeLibrary lib;
  CSCNTestActuator g;
  OpenGroup(g, lib);
  EXPECT_EQ(g.MoveByMillimeter(12.5 * 1000.0, 0, 2), 1);
  EXPECT_EQ(g.MoveByMillimeter(10.3 * 1000.0, 0, 2), 1);
  ASSERT_EQ(lib.Count("move_jog"), 2);
  EXPECT_EQ(lib.CallsOf("move_jog")[0].args, (Args{2, -3325}));
  EXPECT_EQ(lib.CallsOf("move_jog")[1].args, (Args{2, 586})) << "-2739.8 truncates to -2739";
  EXPECT_EQ(g.m_nLastPos[2], -2739);
  EXPECT_EQ(g.m_nLastPos[1], 0) << "tracking is per ID";
  EXPECT_EQ(g.m_dLastMm, 10.3);

  lib.Forget();
  EXPECT_EQ(g.MoveByMillimeter(10.3 * 1000.0, 0, 2), 2) << "already there";
  EXPECT_TRUE(lib.calls.empty());

  lib.result["move_jog"] = 0;
  EXPECT_EQ(g.MoveByMillimeter(30.0 * 1000.0, 0, 2), 0);
  EXPECT_EQ(g.m_nLastPos[2], -7980) << "sending counts, not success";
}

TEST(MoveByMillimeter, BoundsAreExclusiveAndNaNFails) {
  struct Case {
    int stroke;
    double mm;
    int expected;
  };
  const Case cases[] = {
      {100, 5.0, 0}, {100, 5.001, 1},  {100, 95.0, 0}, {100, 94.99, 1},  {100, -20.0, 0},
      {150, 142.5, 0}, {150, 142.4, 1}, {50, 47.5, 0},  {100, std::nan(""), 0},
      {100, std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    CSCNTestActuator g;
    OpenGroup(g, lib);
    g.m_nStroke = c.stroke;
    g.m_fMaxTravelMm = static_cast<float>(c.stroke * 0.95);
    g.m_nMinPos = -266 * c.stroke;
    EXPECT_EQ(g.MoveByMillimeter(c.mm * 1000.0, 0, 0), c.expected) << c.stroke << " mm stroke, " << c.mm << " mm";
    EXPECT_EQ(lib.Count("move_jog"), c.expected);
  }
}

TEST(MoveByMillimeter, PreloadThenClearKeepsTheDiscardedTarget) {
  FakeLibrary lib;
  CSCNTestActuator g;
  OpenGroup(g, lib);
  EXPECT_EQ(g.MoveByMillimeter(20000.0, 1, 0), 1);
  g.ClearCommand(0);
  EXPECT_EQ(g.MoveByMillimeter(20000.0, 1, 0), 2);
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"hmove_jog", "clear_preload_command"}));
  EXPECT_EQ(lib.calls[0].args, (Args{0, -5320}));
}

TEST(MoveByMillimeter, StepOrderRecordsBeforeTestingAndAnswersTwoBeforeReady) {
  FakeLibrary lib;
  CSCNTestActuator g;
  OpenGroup(g, lib);
  g.m_nAlarm = 1;
  EXPECT_EQ(g.MoveByMillimeter(3000.0, 0, 1), 0);
  EXPECT_EQ(g.m_dLastMm, 3.0) << "recorded before the range test";
  EXPECT_EQ(g.MoveByMillimeter(20000.0, 0, 1), 0);
  EXPECT_EQ(g.m_nTarget[1], -5320) << "target stored before the ready test";
  g.m_nLastPos[1] = -5320;
  EXPECT_EQ(g.MoveByMillimeter(20000.0, 0, 1), 2) << "equal target answers 2 even when not ready";
  g.m_nAlarm = 0;
  g.m_nMinPos = -1000;
  EXPECT_EQ(g.MoveByMillimeter(10000.0, 0, 1), 0) << "beyond the device limit";
  EXPECT_TRUE(lib.calls.empty());
}

// Values no int32 position can hold are refused, never wrapped.
TEST(MoveByMillimeter, RefusesTargetsAndStepsBeyondInt32) {
  FakeLibrary lib;
  CSCNTestActuator g;
  OpenGroup(g, lib);
  g.m_dUnitsPerMm = 50.0e6;
  g.m_nMinPos = -std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(g.MoveByMillimeter(90000.0, 0, 0), 0);
  EXPECT_EQ(g.m_nTarget[0], 0);
  g.m_dUnitsPerMm = 20.0e6;
  g.m_nLastPos[0] = 2000000000;
  EXPECT_EQ(g.MoveByMillimeter(90000.0, 0, 0), 0) << "-1.8e9 - 2e9 does not fit";
  EXPECT_TRUE(lib.calls.empty());
}

TEST(Ids, OutsideZeroToFifteenAreRefusedByEveryOperation) {
  for (int id : {-1, 16, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    FakeLibrary lib;
    CSCNTestActuator g;
    OpenGroup(g, lib);
    g.GoHome(id);
    EXPECT_EQ(g.GoCenter(id), 0);
    EXPECT_EQ(g.MoveByMillimeter(20000.0, 0, id), 0);
    EXPECT_EQ(g.MoveByMillimeter(20000.0, 1, id), 0);
    g.ClearCommand(id);
    g.Submit(id);
    g.SubmitSafe(id);
    EXPECT_EQ(g.CheckAlarm(id), 0);
    g.WriteSpeedParam(5000, id);
    g.SetAccelVelocity(500, id);
    g.DumpState(id);
    EXPECT_TRUE(lib.calls.empty()) << id;
  }
}

TEST(GoCenter, SendsOnceThenAnswersTwoUntilHomed) {
  FakeLibrary lib;
  CSCNTestActuator g;
  OpenGroup(g, lib);
  EXPECT_EQ(g.GoCenter(1), 1);
  EXPECT_EQ(g.GoCenter(1), 2);
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"write_velocity", "hmove_abs", "write_velocity"}));
  EXPECT_EQ(lib.calls[1].args, (Args{1, -13300}));
  EXPECT_EQ(lib.calls[0].args, (Args{1, 2000, 200}));
  EXPECT_EQ(g.m_nSpeed, 2000) << "the home velocity step copies the home speed";

  lib.Forget();
  g.GoHome(1);
  EXPECT_EQ(lib.Names(), (std::vector<std::string>{"write_velocity", "hmove_org"}));
  EXPECT_EQ(lib.calls[1].args, (Args{1, 7}));
  EXPECT_EQ(g.GoCenter(1), 1);
  EXPECT_EQ(lib.Count("hmove_abs"), 1);

  g.m_nMinPos = g.m_nCenterPos = 0;
  EXPECT_EQ(g.GoCenter(2), 0) << "no position lies within zero limits";
}

TEST(RefusedCommands, HomingAndStartingRunTheAlarmCheck) {
  struct Case {
    const char* refuses;
    void (*run)(CSCNTestActuator&);
    bool checksAlarm;
  };
  const Case cases[] = {
      {"hmove_org", [](CSCNTestActuator& g) { g.GoHome(6); }, true},
      {"start_preload_command", [](CSCNTestActuator& g) { g.Submit(6); }, true},
      {"start_preload_command", [](CSCNTestActuator& g) { g.SubmitSafe(6); }, false},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    CSCNTestActuator g;
    OpenGroup(g, lib);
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
  CSCNTestActuator g;
  OpenGroup(g, lib);
  int polls = 0;
  lib.handler["check_pfin"] = [&](const LibCall&) { return ++polls >= 3 ? 1 : 0; };
  g.SubmitSafe(5);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(lib.nowMs, 2u);
  EXPECT_EQ(lib.Count("check_alrm"), 0);
}

// The wait is bounded whatever check_status answers.
TEST(SubmitSafe, GivesUpAfterFiveThousandPollsAndChecksTheAlarm) {
  for (int status : {1, 0, 7}) {
    FakeLibrary lib;
    CSCNTestActuator g;
    OpenGroup(g, lib);
    lib.result["check_status"] = status;
    lib.result["check_pfin"] = 0;
    lib.result["check_alrm"] = 9;
    g.SubmitSafe(7);
    EXPECT_EQ(lib.CallsOf("check_alrm").size(), 1u) << status;
    EXPECT_EQ(lib.nowMs, 5001u) << status;
    EXPECT_EQ(lib.Count("check_status"), 5002) << status;
    EXPECT_NE(lib.console.find("ID#7 of COM#2"), std::string::npos);
    EXPECT_EQ(g.m_nAlarm, 9);
  }
}

TEST(SubmitSafe, StopsPollingWhenTheLibraryIsGone) {
  FakeLibrary lib;
  CSCNTestActuator g;
  OpenGroup(g, lib);
  lib.missing = {"check_status", "check_pfin", "check_alrm"};
  g.SubmitSafe(0);
  EXPECT_EQ(lib.nowMs, 5001u);
  EXPECT_EQ(g.m_nAlarm, 0);
}

}  // namespace
