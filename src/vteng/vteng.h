// The motion library's interface, and nothing else: its 21 functions with
// their argument shapes, the parameter record they exchange, the parameter
// numbers the module uses, and a visitor over a call's arguments.
//
// Dependency-free on purpose: the module's binding, the simulated library and
// the test stand-ins all expand this one list, so a name or a shape can't
// drift between them, and the simulator needs nothing else of the module.
#pragma once

#include <cstddef>
#include <cstdint>

// Parameter record: 32 parameter numbers, then 32 values. A number of -1 marks
// an empty slot.
struct ParamRecord {
  static constexpr int kSlots = 32;
  std::int32_t number[kSlots];
  std::int32_t value[kSlots];
};
static_assert(sizeof(ParamRecord) == 256, "the library reads and writes a 256-byte record");

// X(name, parameters, argument names, shape) for every function, in the order
// the module meets them. The shape has one letter per argument:
//   i  an int                    t  text (the port name)
//   s  the 16 ID slots of the port, as int32 values
//   r  a parameter record        o  one int32 value handed back
#define VTENG_FUNCTIONS(X)                                                                                            \
  X(init_tmbs_config, (const char* port, int a, int b, int c, int d, std::int32_t* slots), (port, a, b, c, d, slots), \
    "tiiiis")                                                                                                         \
  X(get_tmbs_state, (), (), "")                                                                                       \
  X(get_sio_error, (), (), "")                                                                                        \
  X(close_tmbs, (), (), "")                                                                                           \
  X(load_param, (int axis), (axis), "i")                                                                              \
  X(read_param, (int axis, ParamRecord* record), (axis, record), "ir")                                                \
  X(write_param, (int axis, ParamRecord* record), (axis, record), "ir")                                               \
  X(save_param, (int axis), (axis), "i")                                                                              \
  X(read_svmem, (int axis, int address, std::int32_t* out), (axis, address, out), "iio")                              \
  X(select_svparm, (int axis, int which, int value), (axis, which, value), "iii")                                     \
  X(write_velocity, (int axis, int speed, int accel), (axis, speed, accel), "iii")                                    \
  X(check_alrm, (int axis), (axis), "i")                                                                              \
  X(reset_alarm, (int axis), (axis), "i")                                                                             \
  X(clear_preload_command, (int axis), (axis), "i")                                                                   \
  X(hmove_org, (int axis, int mode), (axis, mode), "ii")                                                              \
  X(hmove_abs, (int axis, int position), (axis, position), "ii")                                                      \
  X(hmove_jog, (int axis, int delta), (axis, delta), "ii")                                                            \
  X(move_jog, (int axis, int delta), (axis, delta), "ii")                                                             \
  X(start_preload_command, (int axis), (axis), "i")                                                                   \
  X(check_status, (int axis), (axis), "i")                                                                            \
  X(check_pfin, (int axis), (axis), "i")

namespace vteng {

inline constexpr int kAxes = 16;                            // ID slots of one port
inline constexpr std::int32_t kNoAxis = -1;                 // an ID slot nobody asked for
inline constexpr int kPortReady = 4;                        // get_tmbs_state: the port is open
inline constexpr int kPortFailed = 2;                       // get_tmbs_state: the port can't open
inline constexpr std::int32_t kDeviceCodeAddress = 0x6801;  // servo memory holding the device code
inline constexpr int kHomeModeOrigin = 7;                   // hmove_org: return to the origin
inline constexpr double kUnitsPerMm = 266.0;                // device units of a millimetre of stroke

// Parameter numbers: bank 0 (0 to 31), the position data window (1024 to 1055).
namespace param {
inline constexpr std::int32_t kStrokeLength = 3;  // device units, negative along the stroke
inline constexpr std::int32_t kHomeSpeed = 10;
inline constexpr std::int32_t kSpeedBank0 = 14;
inline constexpr std::int32_t kAccelBank0 = 15;
inline constexpr std::int32_t kServoSet = 18;
inline constexpr std::int32_t kWindowBank = 1024;  // first number of the position data window
inline constexpr std::int32_t kPositionWindow = 1025;
inline constexpr std::int32_t kSpeed = 1028;  // 0.01 mm/s
inline constexpr std::int32_t kAccel = 1029;  // 10 mm/s^2
inline constexpr std::int32_t kServoSetWindow = 1032;
}  // namespace param

enum class Fn {
#define VTENG_ENUM(name, params, names, shape) name,
  VTENG_FUNCTIONS(VTENG_ENUM)
#undef VTENG_ENUM
};

inline constexpr const char* kNames[] = {
#define VTENG_NAME(name, params, names, shape) #name,
    VTENG_FUNCTIONS(VTENG_NAME)
#undef VTENG_NAME
};
inline constexpr const char* kShapes[] = {
#define VTENG_SHAPE(name, params, names, shape) shape,
    VTENG_FUNCTIONS(VTENG_SHAPE)
#undef VTENG_SHAPE
};
inline constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
static_assert(kCount == 21, "the motion library interface has 21 functions");

constexpr const char* NameOf(Fn f) { return kNames[static_cast<std::size_t>(f)]; }
constexpr const char* ShapeOf(Fn f) { return kShapes[static_cast<std::size_t>(f)]; }

template <Fn F>
struct Signature;
#define VTENG_SIGNATURE(name, params, names, shape) \
  template <>                                       \
  struct Signature<Fn::name> {                      \
    using Type = int params;                        \
  };
VTENG_FUNCTIONS(VTENG_SIGNATURE)
#undef VTENG_SIGNATURE

template <class Sig>
struct Arity;
template <class... A>
struct Arity<int(A...)> {
  static constexpr std::size_t value = sizeof...(A);
};
constexpr std::size_t Length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}
#define VTENG_SHAPE_FITS(name, params, names, shape) \
  static_assert(Arity<Signature<Fn::name>::Type>::value == Length(shape), "one shape letter per argument of " #name);
VTENG_FUNCTIONS(VTENG_SHAPE_FITS)
#undef VTENG_SHAPE_FITS

// What one argument is, by its letter in the shape.
enum class ArgKind { Int, Text, IdSlots, Record, OutValue };

constexpr ArgKind KindOf(char letter) {
  switch (letter) {
    case 't': return ArgKind::Text;
    case 's': return ArgKind::IdSlots;
    case 'r': return ArgKind::Record;
    case 'o': return ArgKind::OutValue;
    default: return ArgKind::Int;
  }
}

// Calls visit(kind, argument) for each argument of a call to F, in order.
// The one place that decodes a call's arguments: the trace, the simulator's
// journal, the test stand-in and the fuzzer all go through it.
template <Fn F, class Visit, class... Args>
void ForEachArg(Visit&& visit, Args... args) {
  const char* shape = ShapeOf(F);
  std::size_t i = 0;
  (visit(KindOf(shape[i++]), args), ...);
}

}  // namespace vteng
