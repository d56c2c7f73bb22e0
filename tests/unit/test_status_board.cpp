// The published state is read by threads that never wait for the group: a
// reader must still never see half of one write and half of another.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>

#include "group/status.h"

namespace {

// Every word of the board carries the same count, the group's alarm as
// each actuator's: a read that mixes two publishes shows as words that
// disagree.
AxisFacts FactsNumbered(std::int32_t k) {
  AxisFacts f;
  f.unitsPerMm = static_cast<double>(k);
  f.position = f.pendingTarget = f.deviceCode = f.reportedLength = f.alarm = k;
  f.flags = static_cast<std::uint32_t>(k);
  return f;
}

void PublishNumbered(StatusBoard& board, std::int32_t k) {
  GroupFacts group;
  group.alarm = k;
  group.ready = (k & 1) == 0;
  std::array<AxisFacts, vteng::kAxes> axes;
  axes.fill(FactsNumbered(k));
  board.Publish(group, axes);
}

bool OneMoment(const StatusBoard::Snapshot& s) {
  for (const AxisFacts& f : s.axes) {
    const std::int32_t k = f.position;
    const bool whole = f.unitsPerMm == static_cast<double>(k) && f.pendingTarget == k && f.deviceCode == k &&
                       f.reportedLength == k && f.alarm == k && f.flags == static_cast<std::uint32_t>(k);
    if (!whole || k != s.group.alarm || s.group.ready != ((k & 1) == 0)) return false;
  }
  return true;
}

TEST(StatusBoard, EveryReadIsOneSnapshotOfTheGroupAndItsActuators) {
  StatusBoard board;
  PublishNumbered(board, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int32_t k = 1; !done.load(); ++k) PublishNumbered(board, k);
  });
  // Reads until it has met the writer a few thousand times, however the
  // threads are scheduled (bounded, should the writer never get a core).
  int mixed = 0;
  int versionsSeen = 0;
  std::int32_t last = 0;
  for (long reads = 0; versionsSeen < 2000 && reads < 5000000; ++reads) {
    const StatusBoard::Snapshot s = board.ReadFacts();
    if (!OneMoment(s)) ++mixed;
    if (s.group.alarm != last) ++versionsSeen;
    last = s.group.alarm;
  }
  done = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST(StatusBoard, ReadsTheLastPublishedStateInMillimetres) {
  StatusBoard board;
  GroupFacts group;
  group.port = 3;
  group.alarm = 7;
  group.alarmId = 5;
  std::array<AxisFacts, vteng::kAxes> axes{};
  axes[5].unitsPerMm = 266.0;
  axes[5].position = -5320;
  axes[5].pendingTarget = -7980;
  axes[5].flags = AxisFacts::Requested | AxisFacts::Pending;
  board.Publish(group, axes);
  board.SetFailedStep(FailedStep::Port);
  const GroupStatus s = board.Read();
  EXPECT_EQ(s.port, 3);
  EXPECT_EQ(s.failedStep, FailedStep::Port) << "a publish keeps why the last bring-up stopped";
  EXPECT_EQ(board.Group().alarmId, 5);
  EXPECT_DOUBLE_EQ(s.axes[5].positionMm, 20.0);
  EXPECT_DOUBLE_EQ(s.axes[5].pendingMm, 30.0);
  EXPECT_TRUE(s.axes[5].pending);
  EXPECT_FALSE(s.axes[5].ready);
  EXPECT_FALSE(std::signbit(s.axes[4].positionMm)) << "home reads 0.0, never -0.0";
  axes[5].position = 0;
  board.PublishAxis(5, axes[5]);
  EXPECT_DOUBLE_EQ(board.Read().axes[5].positionMm, 0.0);
  EXPECT_EQ(board.Read().alarm, 7) << "one axis published leaves the group's own state";
}

}  // namespace
