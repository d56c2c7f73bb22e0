// The scripted library of the frame benchmark: the motion library's functions,
// each answering at once what a healthy 100 mm actuator on an open port
// answers, with no model behind them. Over it a frame costs what the module
// itself adds, which the simulator's own work per move (its planner, its
// clock) would otherwise hide.
#include <cstdint>

#include "vteng/vteng.h"

namespace {

using vteng::ArgKind;
using vteng::Fn;

// The values a factory-fresh actuator holds, as the module's defaults expect
// them, so that bring-up writes nothing; any other number reads 0.
std::int32_t FactoryValue(std::int32_t number) {
  namespace param = vteng::param;
  switch (number) {
    case param::kStrokeLength: return static_cast<std::int32_t>(-vteng::kUnitsPerMm * 100);
    case param::kHomeSpeed: return 2000;
    case param::kSpeedBank0:
    case param::kSpeed: return 7800;
    case param::kAccelBank0:
    case param::kAccel: return 200;
    case param::kServoSet:
    case param::kServoSetWindow: return 7;
    case param::kPositionWindow: return 0x12FF;
    default: return 0;
  }
}

struct Fill {
  void operator()(ArgKind, int) const {}
  void operator()(ArgKind, const char*) const {}
  void operator()(ArgKind kind, std::int32_t* out) const {
    if (kind == ArgKind::OutValue && out != nullptr) *out = 0x0105;  // an identified device
  }
  void operator()(ArgKind, ParamRecord* record) const {
    for (int i = 0; record != nullptr && i < ParamRecord::kSlots; ++i) {
      if (record->number[i] != -1) record->value[i] = FactoryValue(record->number[i]);
    }
  }
};

template <Fn F, class... Args>
int Answer(Args... args) {
  vteng::ForEachArg<F>(Fill{}, args...);
  if constexpr (F == Fn::get_tmbs_state) return vteng::kPortReady;
  if constexpr (F == Fn::get_sio_error || F == Fn::check_alrm) return 0;
  return 1;
}

}  // namespace

#define SCRIPTED_EXPORT(name, params, names, shape) \
  extern "C" int name params { return Answer<Fn::name> names; }
VTENG_FUNCTIONS(SCRIPTED_EXPORT)
#undef SCRIPTED_EXPORT
