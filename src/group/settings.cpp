#include "group/settings.h"

namespace {
bool Within(int value, int low, int high) { return value >= low && value <= high; }
}  // namespace

GroupSettings GroupSettings::From(int comPort, int firstId, const std::array<std::int32_t, vteng::kAxes>& idSlots,
                                  const InitTuning& t) {
  GroupSettings s;
  s.comPort = comPort;
  s.firstId = firstId;
  s.idSlots = idSlots;
  s.strokeMm = (t.strokeMm == 50 || t.strokeMm == 100 || t.strokeMm == 150 || t.strokeMm == 200) ? t.strokeMm : 100;
  s.accel = Within(t.accel, 70, 1000) ? t.accel : 200;
  s.servoParamSet = Within(t.servoParamSet, 6, 10) ? t.servoParamSet : 7;
  s.speed = SpeedAllowed(t.speed) ? t.speed : 7800;
  s.homeSpeed = Within(t.homeSpeed, 100, 5000) ? t.homeSpeed : 2000;
  s.homeOnInit = t.home != 0;
  s.centerOnInit = t.center != 0;
  s.verbose = t.verbose != 0;
  return s;
}
