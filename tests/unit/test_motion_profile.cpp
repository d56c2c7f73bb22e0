// The simulated drive's motion planner, alone: every plan is one the drive
// could follow (continuous, within its speed and acceleration, at rest on the
// target), and it takes the shape and the time of the fastest such plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "motion_profile.h"

namespace {

using vsim::Kinematics;
using vsim::Motion;
using vsim::Phase;
using vsim::Plan;
using vsim::StateAt;

// Round numbers: 40 ms and 400 units from rest to the top speed.
constexpr double kTop = 20.0;   // units per ms
constexpr double kAccel = 0.5;  // units per ms^2
constexpr double kTight = 1e-9;

// Follows the plan phase by phase from where it starts and checks that the
// drive could do it: no jump in position or speed, no acceleration beyond
// the limit, no speed above the top (or above the start, when the limit was
// lowered mid-move), at rest on the target at the end.
void ExpectFeasible(const Motion& m, double now, Kinematics from, double aim) {
  EXPECT_EQ(m.startMs, now);
  EXPECT_EQ(m.to, aim);
  Kinematics at = from;
  double t = now;
  const double fastest = std::max(kTop, std::fabs(from.speed));
  for (const Phase& p : m.phases) {
    EXPECT_NEAR(p.startMs, t, kTight);
    EXPECT_NEAR(p.from, at.position, 1e-6);
    EXPECT_NEAR(p.speed, at.speed, kTight);
    EXPECT_GT(p.durationMs, 0.0);
    EXPECT_LE(std::fabs(p.accel), kAccel * (1 + kTight));
    const Kinematics seen = StateAt(m, p.startMs);
    EXPECT_NEAR(seen.position, at.position, 1e-6);
    EXPECT_NEAR(seen.speed, at.speed, kTight);
    at.position += at.speed * p.durationMs + 0.5 * p.accel * p.durationMs * p.durationMs;
    at.speed += p.accel * p.durationMs;
    t += p.durationMs;
    EXPECT_LE(std::fabs(at.speed), fastest * (1 + kTight));
  }
  EXPECT_NEAR(at.position, aim, 1e-6);
  EXPECT_NEAR(at.speed, 0.0, 1e-9);
  EXPECT_NEAR(m.EndMs(), t, kTight);
  const Kinematics after = StateAt(m, t + 1.0);
  EXPECT_EQ(after.position, aim);
  EXPECT_EQ(after.speed, 0.0);
}

// Each phase's acceleration in units of the limit: +1, 0 or -1.
std::vector<double> Shape(const Motion& m) {
  std::vector<double> shape;
  for (const Phase& p : m.phases) shape.push_back(p.accel / kAccel);
  return shape;
}

// The durations of the fastest plans, worked out by hand from the limits
// (d = v^2 / 2a to reach or leave a speed v, t = v / a).
TEST(MotionProfile, PlansTheFastestMoveTheDriveCanFollow) {
  const struct {
    const char* name;
    Kinematics from;
    double aim;
    std::vector<double> shape;
    double totalMs;
  } cases[] = {
      // 10000 units: 400 up, 9200 at the top speed, 400 down.
      {"trapezoid from rest", {0, 0}, 10000, {1, 0, -1}, 40 + 460 + 40},
      {"trapezoid toward the stroke's end", {0, 0}, -10000, {-1, 0, 1}, 40 + 460 + 40},
      // 400 units never reach the top speed: half up, half down, 2 sqrt(d/a).
      {"triangle from rest", {0, 0}, 400, {1, -1}, 2 * std::sqrt(400 / kAccel)},
      // Already at 10 toward the aim: 20 ms and 300 units up to 20, then as above.
      {"moving start, trapezoid", {0, 10}, 10000, {1, 0, -1}, 20 + (10000 - 300 - 400) / kTop + 40},
      // At the top speed toward the aim: no speeding up.
      {"moving start at the top speed", {0, kTop}, 1000, {0, -1}, (1000 - 400) / kTop + 40},
      // At 10, 300 units short: up to sqrt(a d + v^2 / 2) = sqrt(200), then down.
      {"moving start, triangle", {0, 10}, 300, {1, -1}, (std::sqrt(200) - 10) / kAccel + std::sqrt(200) / kAccel},
      // At the top speed, 100 short: it can't stop in time, brakes to rest 300
      // past the aim (40 ms), then comes back 300 units on a triangle.
      {"too fast to stop", {0, kTop}, 100, {-1, -1, 1}, 40 + 2 * std::sqrt(300 / kAccel)},
      // Heading away at 10: brakes to rest 100 further on (20 ms), then comes
      // back 1100 units: 400 up, 300 at the top speed, 400 down.
      {"reversal", {0, 10}, -1000, {-1, -1, 0, 1}, 20 + 40 + 300 / kTop + 40},
      {"reversal toward the stroke's end", {0, -10}, 1000, {1, 1, 0, -1}, 20 + 40 + 300 / kTop + 40},
      // At 30 with the top lowered to 20: down to 20 (20 ms, 500 units), then
      // on at the top speed and down.
      {"above a lowered top speed", {0, 30}, 10000, {-1, 0, -1}, 20 + (10000 - 500 - 400) / kTop + 40},
      {"already there", {500, 0}, 500, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double now = 1000.0;
    const Motion m = Plan(now, c.from, c.aim, kTop, kAccel);
    ExpectFeasible(m, now, c.from, c.aim);
    EXPECT_EQ(Shape(m), c.shape);
    EXPECT_NEAR(m.EndMs() - now, c.totalMs, 1e-9);
  }
}

// A target that comes mid-move is planned from where the running move has
// brought the actuator at that moment, at the speed it has then.
TEST(MotionProfile, ANewTargetContinuesFromTheMoveInProgress) {
  const Motion first = Plan(0.0, {0, 0}, 10000, kTop, kAccel);
  const Kinematics accelerating = StateAt(first, 20.0);  // half way up: 100 units, at 10
  EXPECT_NEAR(accelerating.position, 100.0, kTight);
  EXPECT_NEAR(accelerating.speed, 10.0, kTight);
  const Kinematics cruising = StateAt(first, 90.0);  // 400 up, then 50 ms at the top speed
  EXPECT_NEAR(cruising.position, 1400.0, kTight);
  EXPECT_NEAR(cruising.speed, kTop, kTight);

  const struct {
    const char* name;
    double at;
    double aim;
    std::vector<double> shape;
  } cases[] = {
      {"further on, while speeding up", 20.0, 12000, {1, 0, -1}},
      {"short of the old target, while cruising", 90.0, 2000, {0, -1}},
      {"behind, while cruising", 90.0, 0, {-1, -1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Kinematics from = StateAt(first, c.at);
    const Motion next = Plan(c.at, from, c.aim, kTop, kAccel);
    ExpectFeasible(next, c.at, from, c.aim);
    EXPECT_EQ(Shape(next), c.shape);
  }
}

TEST(MotionProfile, StateAtReadsTheMoveBetweenItsEnds) {
  const Motion m = Plan(100.0, {0, 0}, 10000, kTop, kAccel);
  const struct {
    double at;
    Kinematics expected;
  } cases[] = {
      {50.0, {0, 0}},                     // before it starts: where it starts
      {120.0, {100, 10}},                 // speeding up
      {340.0, {400 + 200 * kTop, kTop}},  // cruising
      {620.0, {9900, 10}},                // slowing down
      {640.0, {10000, 0}},                // at its end
      {1e9, {10000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const Kinematics k = StateAt(m, c.at);
    EXPECT_NEAR(k.position, c.expected.position, 1e-6);
    EXPECT_NEAR(k.speed, c.expected.speed, kTight);
  }
}

}  // namespace
