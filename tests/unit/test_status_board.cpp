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

// Every word of the record carries the same count, so a torn read shows as
// words that disagree.
AxisFacts FactsNumbered(std::int32_t k) {
  AxisFacts f;
  f.unitsPerMm = static_cast<double>(k);
  f.position = f.pendingTarget = f.deviceCode = f.reportedLength = f.alarm = k;
  f.flags = static_cast<std::uint32_t>(k);
  return f;
}

bool Whole(const AxisFacts& f) {
  const std::int32_t k = f.position;
  return f.unitsPerMm == static_cast<double>(k) && f.pendingTarget == k && f.deviceCode == k && f.reportedLength == k &&
         f.alarm == k && f.flags == static_cast<std::uint32_t>(k);
}

TEST(StatusBoard, AReaderNeverSeesATornAxisWhileTheGroupPublishes) {
  AxisSlot slot;
  slot.Write(FactsNumbered(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int32_t k = 1; !done.load(); ++k) slot.Write(FactsNumbered(k));
  });
  // Reads until it has met the writer a few thousand times, however the
  // threads are scheduled (bounded, should the writer never get a core).
  int torn = 0;
  int versionsSeen = 0;
  std::int32_t last = 0;
  for (long reads = 0; versionsSeen < 5000 && reads < 50000000; ++reads) {
    const AxisFacts f = slot.Read();
    if (!Whole(f)) ++torn;
    if (f.position != last) ++versionsSeen;
    last = f.position;
  }
  done = true;
  writer.join();
  EXPECT_EQ(torn, 0);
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
