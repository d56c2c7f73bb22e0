// What init hands the actuator group, named.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vteng/vteng.h"

// The tuning values init takes, as the caller gave them.
struct InitTuning {
  int strokeMm = 0;
  int accel = 200;
  int servoParamSet = 7;
  int speed = 7800;
  int homeSpeed = 2000;
  int reserved = 0;
  int home = 0;
  int center = 0;
  int verbose = 0;
};

// A tuning value init was given out of its range, and the default that
// replaces it.
struct TuningFallback {
  const char* argument;  // init's keyword
  int given;
  int used;
  std::string allowed;  // "70 to 1000"
};

// The group's configuration, every value within its range.
struct GroupSettings {
  int comPort = 0;
  int firstId = 0;
  // One slot per ID: vteng::kNoAxis unless init asked for that ID.
  std::array<std::int32_t, vteng::kAxes> idSlots = MakeEmptySlots();
  int strokeMm = 100;
  int accel = 200;  // parameter 1029
  int servoParamSet = 7;
  int speed = 7800;      // parameter 1028
  int homeSpeed = 2000;  // parameter 10, and the velocity every velocity command carries
  bool homeOnInit = false;
  bool centerOnInit = false;
  bool verbose = false;  // print the parameter listings

  // Out-of-range tuning values fall back to their defaults.
  static GroupSettings From(int comPort, int firstId, const std::array<std::int32_t, vteng::kAxes>& idSlots,
                            const InitTuning& tuning);
  // Every value From replaces, in init's argument order. A stroke of 0 is the
  // stroke left out, not a value replaced.
  static std::vector<TuningFallback> FallbacksOf(const InitTuning& tuning);
  static std::array<std::int32_t, vteng::kAxes> MakeEmptySlots() {
    std::array<std::int32_t, vteng::kAxes> slots;
    slots.fill(vteng::kNoAxis);
    return slots;
  }
};
