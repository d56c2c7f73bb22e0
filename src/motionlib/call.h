// The motion library as the module sees it: the functions it calls by name,
// their argument shapes, and the parameter record they exchange.
//
// This header is the one place that knows the names and shapes. The call
// layer, the simulated library (sim/) and the test stand-ins all expand the
// same list, so a name or a shape can't drift between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "motionlib/trace.h"
#include "platform/platform.h"

// Parameter record: 32 parameter numbers, then 32 values. A number of -1 marks
// an empty slot.
struct ParamRecord {
  static constexpr int kSlots = 32;
  std::int32_t number[kSlots];
  std::int32_t value[kSlots];
};
static_assert(sizeof(ParamRecord) == 256, "the library reads and writes a 256-byte record");

// A record asking for `count` consecutive parameter numbers starting at
// `first`, from slot 0 on; every value 0, the slots after them empty.
ParamRecord MakeReadRecord(std::int32_t first, int count);

// A record to write: every slot empty and every value 0 until Add fills
// slots from 1 on (slot 0 always stays empty).
class WriteRecord {
 public:
  WriteRecord();
  // Adds an entry; false (and nothing added) when the record is full.
  bool Add(std::int32_t number, std::int32_t value);
  int Entries() const { return m_entries; }
  ParamRecord& Record() { return m_record; }
  const ParamRecord& Record() const { return m_record; }

 private:
  ParamRecord m_record;
  int m_entries = 0;
};

// X(name, signature) for every function, in the order the module meets them.
#define VTENG_FUNCTIONS(X)                                                 \
  X(init_tmbs_config, int(const char*, int, int, int, int, std::int32_t*)) \
  X(get_tmbs_state, int())                                                 \
  X(get_sio_error, int())                                                  \
  X(close_tmbs, int())                                                     \
  X(load_param, int(int))                                                  \
  X(read_param, int(int, ParamRecord*))                                    \
  X(write_param, int(int, ParamRecord*))                                   \
  X(save_param, int(int))                                                  \
  X(read_svmem, int(int, int, std::int32_t*))                              \
  X(select_svparm, int(int, int, int))                                     \
  X(write_velocity, int(int, int, int))                                    \
  X(check_alrm, int(int))                                                  \
  X(reset_alarm, int(int))                                                 \
  X(clear_preload_command, int(int))                                       \
  X(hmove_org, int(int, int))                                              \
  X(hmove_abs, int(int, int))                                              \
  X(hmove_jog, int(int, int))                                              \
  X(move_jog, int(int, int))                                               \
  X(start_preload_command, int(int))                                       \
  X(check_status, int(int))                                                \
  X(check_pfin, int(int))

namespace motion {

enum class Fn {
#define VTENG_ENUM(name, sig) name,
  VTENG_FUNCTIONS(VTENG_ENUM)
#undef VTENG_ENUM
};

inline constexpr std::array kNames = {
#define VTENG_NAME(name, sig) #name,
    VTENG_FUNCTIONS(VTENG_NAME)
#undef VTENG_NAME
};
inline constexpr std::size_t kCount = kNames.size();
static_assert(kCount == 21, "the motion library interface has 21 functions");

template <Fn F>
struct Signature;
#define VTENG_SIGNATURE(name, sig) \
  template <>                      \
  struct Signature<Fn::name> {     \
    using Type = sig;              \
  };
VTENG_FUNCTIONS(VTENG_SIGNATURE)
#undef VTENG_SIGNATURE

constexpr const char* NameOf(Fn f) { return kNames[static_cast<std::size_t>(f)]; }

// Looks the function up by name now (nothing is cached: a library may be
// swapped between calls); null when there is no library or no such export.
template <Fn F>
typename Signature<F>::Type* Find(plat::LibHandle lib) {
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<typename Signature<F>::Type*>(plat::Sys().FindSymbol(lib, NameOf(F)));
}

// Calls the function by name. No library or no such function: the call is
// skipped and counts as 0.
template <Fn F, class... Args>
int Call(plat::LibHandle lib, Args... args) {
  auto* function = Find<F>(lib);
  const int result = function != nullptr ? function(args...) : 0;
  if (trace::Enabled()) [[unlikely]] {
    trace::Write(NameOf(F), function != nullptr, result, {trace::Arg(args)...});
  }
  return result;
}

}  // namespace motion
