// The stream's native side against the stand-in library: a frame is checked
// whole before anything is sent, close sends the last targets put, a fault
// is told once, a stream left without puts parks its legs, and the figures
// outlive the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Polls `done` until it answers true or a bound no working machine reaches.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What each leg was sent by move_jog, in order.
std::vector<long long> StepsOf(const FakeLibrary& lib, int id) {
  std::vector<long long> steps;
  for (const LibCall& call : lib.CallsOf("move_jog")) {
    if (call.args[0] == id) steps.push_back(call.args[1]);
  }
  return steps;
}

constexpr double kQuietS = 0.5;

// Puts keep a stream from parking however long it runs; once they stop, it
// parks its legs home after the last frame, queues nothing more and tells
// the stall once.
TEST(StreamCoreStall, PutsKeepItRunningThenItParksTheLegsHomeOnce) {
  FakeLibrary lib;
  ActuatorGroup g;
  OpenGroup(g, lib);
  LockedGroup locked(&g);
  StreamCore core({0, 1, 2}, 100.0, locked.Access(), kQuietS);
  core.Start();
  // Puts well inside the quiet time, for more than twice its length.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(core.Put(std::vector<double>{20.0, 30.0, 40.0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(core.Stalled()) << "fed, it never parks";
  ASSERT_TRUE(Eventually([&] { return core.Stalled(); }));
  EXPECT_FALSE(core.Put(std::vector<double>{25.0, 25.0, 25.0})) << "a stalled stream queues nothing";
  core.Close();
  for (int id : {0, 1, 2}) {
    const std::vector<long long> steps = StepsOf(lib, id);
    ASSERT_EQ(steps.size(), 2u) << "one frame (the later puts repeat it), then the park";
    EXPECT_EQ(steps.back(), -steps.front()) << "the park brings leg " << id << " back home";
    EXPECT_EQ(g.Position(id), 0);
  }
  const std::optional<Stall> stall = core.TakeStall();
  ASSERT_TRUE(stall.has_value());
  EXPECT_TRUE(stall->parked);
  EXPECT_DOUBLE_EQ(stall->quietS, kQuietS);
  EXPECT_FALSE(core.TakeStall().has_value()) << "told once";
  EXPECT_FALSE(core.TakeFault().has_value()) << "a stall is no fault";
  const StreamFigures figures = core.Figures();
  EXPECT_TRUE(figures.stalled);
  EXPECT_TRUE(figures.parked);
}

// A park that can't bring every leg home says why in the group's terms.
TEST(StreamCoreStall, AParkThatFailsSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(FakeLibrary&, ActuatorGroup&)> arrange;
    std::string reason;
    int id;
  };
  const Case cases[] = {
      {"an alarm held",
       [](FakeLibrary& lib, ActuatorGroup& g) {
         lib.result["check_alrm"] = 7;
         g.CheckAlarm(1);
         lib.result["check_alrm"] = 0;
       },
       "ID 1 holds alarm 7", 1},
      {"the library refuses a leg's move",
       [](FakeLibrary& lib, ActuatorGroup&) {
         lib.handler["move_jog"] = [](const LibCall& call) { return call.args[0] == 2 && call.args[1] > 0 ? 0 : 1; };
       },
       "the motion library refused park for ID 2", 2},
      {"a leg never reports its move finished",
       [](FakeLibrary& lib, ActuatorGroup&) {
         lib.handler["check_pfin"] = [](const LibCall& call) { return call.args[0] == 0 ? 0 : 1; };
       },
       "ID 0 had not finished its move when the wait ran out", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLibrary lib;
    ActuatorGroup g;
    OpenGroup(g, lib);
    // Away from home before the stream opens: a park that works moves them.
    for (int id : {0, 1, 2}) ASSERT_TRUE(g.MoveToMm(20.0, ActuatorGroup::Move::Now, id));
    c.arrange(lib, g);
    LockedGroup locked(&g);
    StreamCore core({0, 1, 2}, 100.0, locked.Access(), 0.01);
    core.Start();
    ASSERT_TRUE(Eventually([&] { return core.Stalled(); }));
    core.Close();
    const std::optional<Stall> stall = core.TakeStall();
    ASSERT_TRUE(stall.has_value());
    EXPECT_FALSE(stall->parked);
    EXPECT_EQ(stall->failure.id, c.id);
    EXPECT_NE(stall->failure.reason.find(c.reason), std::string::npos) << stall->failure.reason;
    EXPECT_TRUE(core.Figures().stalled);
    EXPECT_FALSE(core.Figures().parked);
  }
}

// At the interpreter's exit the group lock's holder may never give it back:
// a stall's park waiting for it is given up within the close's bound.
TEST(StreamCoreStall, AParkWaitingForTheLockIsGivenUpAtExit) {
  const GroupAccess neverFree = [](const std::atomic<bool>& giveUp, const std::function<void(ActuatorGroup*)>&) {
    while (!giveUp.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  };
  StreamCore core({0}, 100.0, neverFree, 0.01);
  core.Start();
  ASSERT_TRUE(Eventually([&] { return core.Stalled(); }));
  core.CloseWithin(std::chrono::milliseconds(10));
  const std::optional<Stall> stall = core.TakeStall();
  ASSERT_TRUE(stall.has_value());
  EXPECT_FALSE(stall->parked);
  EXPECT_NE(stall->failure.reason.find("closed before"), std::string::npos) << stall->failure.reason;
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
