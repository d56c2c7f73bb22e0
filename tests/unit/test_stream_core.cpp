// The stream's native side against the stand-in library: a frame is checked
// whole before anything is sent, close sends the last targets put, a fault
// is told once, and the figures outlive the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_library.h"
#include "group/actuator_group.h"
#include "group/status.h"
#include "module/stream_core.h"

namespace {

using Args = std::vector<long long>;

// The group lock, as the module's own is to the stream: one holder at a time.
class LockedGroup {
 public:
  explicit LockedGroup(ActuatorGroup* group = nullptr) : m_group(group) {}

  GroupAccess Access() {
    return [this](const std::atomic<bool>&, const std::function<void(ActuatorGroup*)>& body) {
      const std::lock_guard<std::mutex> hold(m_lock);
      body(m_group);
      return true;
    };
  }

 private:
  ActuatorGroup* m_group;
  std::mutex m_lock;
};

// Once a second: no tick comes before close in these tests, so whatever
// reaches the library was sent by close.
constexpr double kSlowRateHz = 1.0;

TEST(StreamCore, CloseSendsTheLastTargetsPutAsOneFrame) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  LockedGroup locked(&g);
  StreamCore core({0, 1, 2}, kSlowRateHz, locked.Access());
  core.Start();
  ASSERT_TRUE(core.Put(std::vector<double>{20.0, 30.0, 40.0}));
  core.Close();
  const auto moves = lib.CallsOf("move_jog");
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0].args, (Args{0, -20 * 266}));
  EXPECT_EQ(moves[2].args, (Args{2, -40 * 266}));
  EXPECT_EQ(core.Figures().framesSent, 1u) << "the figures are read after the thread ended";
  EXPECT_FALSE(core.Put(std::vector<double>{25.0, 25.0, 25.0})) << "a closed stream queues nothing";
  core.Close();
  EXPECT_EQ(lib.Count("move_jog"), 3) << "closing again sends nothing";
}

// What the group can tell before sending refuses the frame whole; what only
// the library refuses stops it where the library said no. Either way the
// fault is told once and nothing is sent after it.
TEST(StreamCore, AFaultStopsTheStreamAndIsToldOnce) {
  struct Case {
    const char* what;
    std::vector<double> targets;
    int libraryRefuses;  // the leg whose move the library refuses; -1 none
    std::size_t sentBeforeFault;
    TargetRefusal refusal;
    std::size_t index;
  };
  const Case cases[] = {
      {"beyond the travel", {20.0, 95.0, 20.0}, -1, 0, TargetRefusal::OutOfRange, 1},
      {"not finite", {20.0, 20.0, std::numeric_limits<double>::quiet_NaN()}, -1, 0, TargetRefusal::NotFinite, 2},
      {"the library refuses", {20.0, 20.0, 20.0}, 1, 2, TargetRefusal::None, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    lib.handler["move_jog"] = [&](const LibCall& call) { return call.args[0] == c.libraryRefuses ? 0 : 1; };
    LockedGroup locked(&g);
    StreamCore core({0, 1, 2}, kSlowRateHz, locked.Access());
    core.Start();
    ASSERT_TRUE(core.Put(c.targets));
    core.Close();
    EXPECT_EQ(lib.CallsOf("move_jog").size(), c.sentBeforeFault);
    ASSERT_TRUE(core.Stopped());
    const std::optional<FrameFault> fault = core.TakeFault();
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->refusal, c.refusal);
    EXPECT_EQ(fault->index, c.index);
    EXPECT_FALSE(core.TakeFault().has_value()) << "told once";
    const StreamFigures figures = core.Figures();
    EXPECT_EQ(figures.refusedFrames, 1u);
    EXPECT_EQ(figures.framesSent, c.sentBeforeFault > 0 ? 1u : 0u) << "a frame refused whole was not sent";
  }
}

TEST(StreamCore, WithoutAGroupNothingIsSentAndTheStreamStops) {
  LockedGroup locked;
  StreamCore core({3}, kSlowRateHz, locked.Access());
  core.Start();
  ASSERT_TRUE(core.Put(std::vector<double>{20.0}));
  core.Close();
  const auto fault = core.TakeFault();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->refusedId, 3);
  EXPECT_EQ(fault->refusal, TargetRefusal::NotReady);
}

// The put side checks against what the group published, without its lock:
// the same answers as the group's own check.
TEST(CheckFrame, TheBoardAnswersAsTheGroup) {
  FakeLibrary lib;
  ActuatorGroup g;
  StatusBoard board;
  g.PublishTo(&board);
  OpenGroup(g, lib, TestSettings({0, 1, 2, 3}));
  struct Case {
    std::vector<int> ids;
    std::vector<double> targets;
    std::optional<TargetRefusal> refusal;
    std::size_t index;
  };
  const Case cases[] = {
      {{0, 1, 2}, {20.0, 30.0, 40.0}, std::nullopt, 0},
      {{0, 1, 2}, {20.0, 30.0, 95.0}, TargetRefusal::OutOfRange, 2},
      {{0, 1}, {5.0, 30.0}, TargetRefusal::OutOfRange, 0},
      {{1, 0}, {30.0, -std::numeric_limits<double>::infinity()}, TargetRefusal::NotFinite, 1},
      {{0, 7}, {20.0, 20.0}, TargetRefusal::NotRequested, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.targets));
    for (const auto& fault : {CheckFrame(g, c.ids, c.targets), CheckFrame(board.ReadFacts(), c.ids, c.targets)}) {
      ASSERT_EQ(fault.has_value(), c.refusal.has_value());
      if (!fault) continue;
      EXPECT_EQ(fault->refusal, *c.refusal);
      EXPECT_EQ(fault->index, c.index);
      EXPECT_EQ(fault->refusedId, c.ids[c.index]);
    }
  }

  // An alarm on a leg outside the frame leaves the platform not ready: the
  // whole frame is refused and the fault names the alarm.
  lib.result["check_alrm"] = 9;
  ASSERT_TRUE(g.CheckAlarm(3));
  for (const auto& fault : {CheckFrame(g, std::vector<int>{0, 1}, std::vector<double>{20.0, 20.0}),
                            CheckFrame(board.ReadFacts(), std::vector<int>{0, 1}, std::vector<double>{20.0, 20.0})}) {
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->refusal, TargetRefusal::NotReady);
    EXPECT_EQ(fault->alarm, 9);
    EXPECT_EQ(fault->alarmId, 3);
  }
}

}  // namespace
