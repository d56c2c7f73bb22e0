/*
 * Turns init's tuning values into a GroupSettings in which every value is within its range. From
 * copies the port, first ID and slots as given, then replaces each tuning value that falls outside
 * its range with a default. FallbacksOf walks the same range table, so it lists the replacements
 * From makes and can be used to tell the caller about them. The stroke is checked against a fixed
 * set of four values rather than a range.
 */
#include "group/settings.h"

#include <string>

namespace {

bool Within(int value, int low, int high) { return value >= low && value <= high; }

// The tuning values kept when within their range, else replaced by a default.
struct TuningRange {
  // Member pointers into InitTuning and GroupSettings, so one loop both checks and copies every
  // ranged field without naming each field.
  const char* argument;
  int InitTuning::*given;
  int GroupSettings::*used;
  int low;
  int high;
  int fallback;
};
// Each row's bounds are inclusive. For example, an accel of 50 is below 70, so 200 is used; an
// accel of 1000 is kept.
constexpr TuningRange kTuningRanges[] = {
    {"accel", &InitTuning::accel, &GroupSettings::accel, 70, 1000, 200},
    {"servo_set", &InitTuning::servoParamSet, &GroupSettings::servoParamSet, 6, 10, 7},
    {"speed", &InitTuning::speed, &GroupSettings::speed, 100, 15000, 7800},
    {"home_speed", &InitTuning::homeSpeed, &GroupSettings::homeSpeed, 100, 5000, 2000},
};
constexpr int kDefaultStrokeMm = 100;

bool StrokeOk(int mm) { return mm == 50 || mm == 100 || mm == 150 || mm == 200; }

}  // namespace

GroupSettings GroupSettings::From(int comPort, int firstId, const std::array<std::int32_t, vteng::kAxes>& idSlots,
                                  const InitTuning& t) {
  GroupSettings s;
  s.comPort = comPort;
  s.firstId = firstId;
  s.idSlots = idSlots;
  // A stroke of 0 (left out) also becomes 100 here, but FallbacksOf does not report it.
  s.strokeMm = StrokeOk(t.strokeMm) ? t.strokeMm : kDefaultStrokeMm;
  for (const TuningRange& r : kTuningRanges) {
    s.*r.used = Within(t.*r.given, r.low, r.high) ? t.*r.given : r.fallback;
  }
  s.homeOnInit = t.home != 0;
  s.centerOnInit = t.center != 0;
  s.verbose = t.verbose != 0;
  return s;
}

std::vector<TuningFallback> GroupSettings::FallbacksOf(const InitTuning& t) {
  std::vector<TuningFallback> fallbacks;
  // A stroke of 0 is skipped here, so only a stroke that was actually given and refused is
  // reported.
  if (t.strokeMm != 0 && !StrokeOk(t.strokeMm)) {
    fallbacks.push_back({"stroke", t.strokeMm, kDefaultStrokeMm, "50, 100, 150 or 200"});
  }
  for (const TuningRange& r : kTuningRanges) {
    if (Within(t.*r.given, r.low, r.high)) continue;
    fallbacks.push_back({r.argument, t.*r.given, r.fallback, std::to_string(r.low) + " to " + std::to_string(r.high)});
  }
  return fallbacks;
}
