// Coordinated frames, waiting for moves and parking.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fake_library.h"
#include "group/actuator_group.h"

namespace {

using Move = ActuatorGroup::Move;
using Speeds = std::vector<std::pair<int, int>>;  // (1028, 1029) as written, per write

// The device targets of `mms`, checked as a frame is.
std::vector<std::int32_t> TargetsOf(const ActuatorGroup& g, const std::vector<int>& ids,
                                    const std::vector<double>& mms) {
  std::vector<std::int32_t> targets(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(g.RefusalOfMove(mms[i], ids[i], &targets[i]), TargetRefusal::None) << mms[i];
  }
  return targets;
}

bool Together(ActuatorGroup& g, const std::vector<int>& ids, const std::vector<double>& mms, int& failedId) {
  const std::vector<std::int32_t> targets = TargetsOf(g, ids, mms);
  return g.MoveTogether(ids, targets, failedId);
}

Speeds SpeedWrites(const FakeLibrary& lib, int id) {
  Speeds out;
  for (const LibCall& c : lib.CallsOf("write_param")) {
    if (c.args[0] == id && c.record.size() == 2) out.emplace_back(c.record[0].second, c.record[1].second);
  }
  return out;
}

// Each leg runs at its share of the longest way, so that all arrive together;
// the longest keeps the configured speeds and a share below what a drive
// takes is raised to its least.
TEST(MoveTogether, ScalesEachLegsSpeedsByItsShareOfTheLongestWay) {
  struct Case {
    std::vector<double> mms;  // legs 0, 1, 2 from home
    std::vector<Speeds> writes;
  };
  const Case cases[] = {
      {{20.0, 80.0, 50.0}, {{{1950, 50}}, {}, {{4875, 125}}}},
      {{60.0, 60.0, 60.0}, {{}, {}, {}}},
      {{80.0, 6.0, 40.0}, {{}, {{585, 15}}, {{3900, 100}}}},
      {{80.0, 5.5, 40.0}, {{}, {{536, 14}}, {{3900, 100}}}},
  };
  for (const Case& c : cases) {
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    int failedId = -1;
    ASSERT_TRUE(Together(g, {0, 1, 2}, c.mms, failedId));
    for (int id = 0; id < 3; ++id) EXPECT_EQ(SpeedWrites(lib, id), c.writes[id]) << c.mms[id];
    EXPECT_EQ(lib.Count("move_jog"), 3);
    int lastWrite = -1;
    int firstMove = static_cast<int>(lib.calls.size());
    for (int i = 0; i < static_cast<int>(lib.calls.size()); ++i) {
      if (lib.calls[i].fn == "write_param") lastWrite = i;
      if (lib.calls[i].fn == "move_jog") firstMove = std::min(firstMove, i);
    }
    EXPECT_LT(lastWrite, firstMove) << "every speed is written before any leg moves";
  }
}

TEST(MoveTogether, ATinyWayRunsAtTheLeastSpeedTheDriveTakes) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  int failedId = -1;
  ASSERT_TRUE(g.MoveToMm(40.0, Move::Now, 1));
  ASSERT_TRUE(Together(g, {0, 1}, {85.0, 40.1}, failedId));
  EXPECT_EQ(SpeedWrites(lib, 1), (Speeds{{ActuatorGroup::kMinSpeed, ActuatorGroup::kMinAccel}}));
}

// A refused speed write moves nothing: the platform is not left half moved.
TEST(MoveTogether, ARefusedSpeedWriteMovesNoLeg) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  lib.handler["write_param"] = [](const LibCall& c) { return c.args[0] == 2 ? 0 : 1; };
  int failedId = -1;
  EXPECT_FALSE(Together(g, {0, 1, 2}, {20.0, 80.0, 50.0}, failedId));
  EXPECT_EQ(failedId, 2);
  EXPECT_EQ(lib.Count("move_jog"), 0);
  EXPECT_EQ(g.Position(0), 0);
}

// The next move that is not coordinated writes the configured speeds back
// first, once; a leg that kept them writes nothing.
TEST(MoveTogether, TheNextOtherMoveRestoresTheConfiguredSpeedsOnce) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  int failedId = -1;
  ASSERT_TRUE(Together(g, {0, 1}, {20.0, 80.0}, failedId));
  lib.Forget();
  ASSERT_TRUE(g.MoveToMm(30.0, Move::Now, 0));
  ASSERT_TRUE(g.MoveToMm(40.0, Move::Now, 0));
  ASSERT_TRUE(g.MoveToMm(30.0, Move::Now, 1));
  EXPECT_EQ(SpeedWrites(lib, 0), (Speeds{{7800, 200}}));
  EXPECT_EQ(SpeedWrites(lib, 1), Speeds{});
  EXPECT_EQ(lib.calls.front().fn, "write_param") << "before the move";

  ASSERT_TRUE(Together(g, {0, 1}, {80.0, 70.0}, failedId));  // 40 mm each
  lib.Forget();
  ASSERT_TRUE(g.GoHome(1));
  EXPECT_EQ(SpeedWrites(lib, 1), Speeds{}) << "leg 1's way equalled the longest: it kept the configured speeds";
  ASSERT_TRUE(Together(g, {0, 1}, {20.0, 30.0}, failedId));
  lib.Forget();
  ASSERT_TRUE(g.GoHome(1));
  ASSERT_TRUE(g.SubmitSafe(1));
  EXPECT_EQ(SpeedWrites(lib, 1), (Speeds{{7800, 200}})) << "homing runs at the configured speeds";
}

// wait polls only the legs still moving, and a leg reporting trouble is
// asked for its alarm at once.
TEST(WaitForMoves, WaitsForTheLegsStillMovingAndEndsAtAnAlarm) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  int polls = 0;
  lib.handler["check_pfin"] = [&](const LibCall& c) { return c.args[0] == 1 && ++polls < 4 ? 0 : 1; };
  ASSERT_TRUE(g.MoveToMm(20.0, Move::Now, 1));
  EXPECT_TRUE(g.Moving(1));
  EXPECT_FALSE(g.Moving(0));
  const std::array<int, 3> legs{0, 1, 2};
  EXPECT_TRUE(g.WaitForMoves(legs));
  EXPECT_EQ(polls, 4);
  for (const LibCall& c : lib.CallsOf("check_pfin")) EXPECT_EQ(c.args[0], 1) << "only the moving leg is polled";
  EXPECT_FALSE(g.Moving(1));

  ASSERT_TRUE(g.MoveToMm(30.0, Move::Now, 2));
  lib.result["check_status"] = 0;
  lib.result["check_alrm"] = 5;
  const std::uint64_t before = lib.nowMs;
  EXPECT_FALSE(g.WaitForMoves(legs));
  EXPECT_EQ(lib.nowMs, before) << "ended at the first poll";
  EXPECT_EQ(g.StoredAlarm(), 5);
  EXPECT_FALSE(g.Moving(2)) << "a reset drive is not moving";
}

TEST(WaitForMoves, IsBoundedByItsLimit) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  lib.result["check_pfin"] = 0;
  ASSERT_TRUE(g.MoveToMm(20.0, Move::Now, 3));
  const std::array<int, 1> leg{3};
  EXPECT_FALSE(g.WaitForMoves(leg, WaitLimit::Within(250'000)));
  EXPECT_LE(lib.nowMs, 251u);
  EXPECT_TRUE(g.Moving(3));
}

// Park moves every leg to home (0) by a plain move, together, then waits;
// checked whole first, so a leg that can't go refuses the park.
TEST(Park, MovesEveryLegHomeTogetherOrNoneAtAll) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  const std::array<int, 3> legs{0, 1, 2};
  const std::array<double, 3> frame{20.0, 80.0, 50.0};
  for (std::size_t i = 0; i < legs.size(); ++i) ASSERT_TRUE(g.MoveToMm(frame[i], Move::Now, legs[i]));
  lib.Forget();
  int failedId = -1;
  ASSERT_TRUE(g.Park(legs, {}, ActuatorGroup::kMaxPolls, failedId));
  std::vector<long long> steps;
  for (const LibCall& c : lib.CallsOf("move_jog")) steps.push_back(c.args[1]);
  EXPECT_EQ(steps, (std::vector<long long>{5320, 21280, 13300}));
  EXPECT_EQ(lib.Count("hmove_org"), 0) << "no homing search";
  EXPECT_EQ(SpeedWrites(lib, 0), (Speeds{{1950, 50}}));
  for (int id : legs) EXPECT_EQ(g.Position(id), 0);

  ASSERT_TRUE(g.MoveToMm(30.0, Move::Now, 1));
  lib.result["check_alrm"] = 3;
  ASSERT_TRUE(g.CheckAlarm(1));
  lib.result["check_alrm"] = 0;
  ASSERT_TRUE(g.ClearAlarm());
  lib.Forget();
  EXPECT_FALSE(g.Park(legs, {}, ActuatorGroup::kMaxPolls, failedId));
  EXPECT_EQ(failedId, 1) << "its position is unknown until homed";
  const std::array<int, 1> first{0};
  const std::array<double, 1> twenty{20.0};
  ASSERT_TRUE(g.Park(first, twenty, ActuatorGroup::kMaxPolls, failedId)) << "a given target, on a homed leg";
  const std::array<int, 2> pair{0, 2};
  const std::array<double, 2> beyond{30.0, 99.0};
  EXPECT_FALSE(g.Park(pair, beyond, ActuatorGroup::kMaxPolls, failedId)) << "99 mm is beyond the travel";
  EXPECT_EQ(failedId, 2);
  EXPECT_EQ(lib.Count("move_jog"), 1) << "only the one-leg park to 20 mm moved";
}

}  // namespace
