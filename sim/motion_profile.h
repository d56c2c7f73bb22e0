// The drive's motion planner: where a move goes phase by phase, and where it
// stands at a given moment. Pure arithmetic on its arguments (no clock, no
// globals, no I/O), so that it is tested without loading the simulator.
#pragma once

#include <vector>

namespace vsim {

// One stretch of constant acceleration (signed: toward the stroke's end is
// negative), back to back with the next.
struct Phase {
  double startMs = 0, durationMs = 0;
  double from = 0;   // device units
  double speed = 0;  // units per ms at the start
  double accel = 0;  // units per ms^2
};

// A move as the drive plans it: from its position and velocity when the
// command came, to rest at the target, within its speed and acceleration.
struct Motion {
  double startMs = 0;
  double to = 0;  // device units
  std::vector<Phase> phases;
  double EndMs() const { return phases.empty() ? startMs : phases.back().startMs + phases.back().durationMs; }
};

struct Kinematics {
  double position = 0;  // device units
  double speed = 0;     // units per ms
};

// Where the move stands at `now` and how fast it goes; at its target and at
// rest once the last phase is over.
Kinematics StateAt(const Motion& m, double now);

// The time-optimal profile to rest at `aim` from the current position and
// velocity, never above `topSpeed` nor beyond `accel` (both above 0): a drive
// re-plans a new target from where it is and how fast it goes, it does not
// stop first.
Motion Plan(double now, Kinematics state, double aim, double topSpeed, double accel);

}  // namespace vsim
