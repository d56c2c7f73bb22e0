#include "motion_profile.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vsim {

Kinematics StateAt(const Motion& m, double now) {
  for (const Phase& p : m.phases) {
    const double t = std::max(0.0, now - p.startMs);
    if (t < p.durationMs) return {p.from + p.speed * t + 0.5 * p.accel * t * t, p.speed + p.accel * t};
  }
  return {m.to, 0.0};
}

namespace {

// Builds a Motion phase by phase, keeping where and how fast it ends.
class Planner {
 public:
  Planner(double now, Kinematics state, double aim) : m_state(state) {
    m_motion.startMs = m_at = now;
    m_motion.to = aim;
  }
  const Kinematics& State() const { return m_state; }
  void Add(double accel, double durationMs) {
    if (!(durationMs > 0.0)) return;
    m_motion.phases.push_back({m_at, durationMs, m_state.position, m_state.speed, accel});
    m_state.position += m_state.speed * durationMs + 0.5 * accel * durationMs * durationMs;
    m_state.speed += accel * durationMs;
    m_at += durationMs;
  }
  Motion Done() { return std::move(m_motion); }

 private:
  Motion m_motion;
  Kinematics m_state;
  double m_at = 0;
};

}  // namespace

Motion Plan(double now, Kinematics state, double aim, double topSpeed, double accel) {
  Planner plan(now, state, aim);
  const double gap = aim - state.position;
  const double stopping = state.speed * std::fabs(state.speed) / (2.0 * accel);  // signed
  // Heading away, or too fast to stop in time: brake to rest, then come back.
  if (state.speed * gap < 0.0 || std::fabs(stopping) > std::fabs(gap)) {
    plan.Add(state.speed > 0.0 ? -accel : accel, std::fabs(state.speed) / accel);
  }
  const double left = aim - plan.State().position;
  const double dir = left >= 0.0 ? 1.0 : -1.0;
  double speed = std::fabs(plan.State().speed);  // toward the aim, or at rest
  if (speed > topSpeed) {                        // the speed limit was lowered mid-move
    plan.Add(-dir * accel, (speed - topSpeed) / accel);
    speed = topSpeed;
  }
  const double distance = std::fabs(aim - plan.State().position);
  const double peak = std::min(topSpeed, std::sqrt(accel * distance + 0.5 * speed * speed));
  plan.Add(dir * accel, (peak - speed) / accel);
  if (peak > 0.0) {
    const double cruise = std::fabs(aim - plan.State().position) - peak * peak / (2.0 * accel);
    plan.Add(0.0, cruise / peak);
  }
  plan.Add(-dir * accel, std::fabs(plan.State().speed) / accel);
  return plan.Done();
}

}  // namespace vsim
