// libFuzzer harness for the actuator group. The fuzz input drives a random
// sequence of group operations and, through a stand-in motion library, every
// result and every value the library hands back. Pauses run on a virtual
// clock. Checked on every operation, besides the sanitizers:
//   - every wait is bounded (virtual time per operation below a fixed limit);
//   - a group that is not ready sends nothing, except what clearing a stored
//     command, closing and the alarm check may send;
//   - each ID's tracked position is where the stand-in library was really
//     made to move it: the steps it accepted, and the stored commands whose
//     start it accepted.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "group/actuator_group.h"
#include "group/settings.h"
#include "motionlib/call.h"
#include "vteng/vteng.h"

namespace {

FuzzedDataProvider* g_input = nullptr;
std::uint64_t g_virtualMs = 0;
int g_calls = 0;
std::string g_lastCall;
int g_fakeLibrary = 0;  // its address is the stand-in's handle
using Move = ActuatorGroup::Move;

[[noreturn]] void Violation(const char* what, int op) {
  std::fprintf(stderr, "invariant broken: %s (operation %d, last call %s)\n", what, op, g_lastCall.c_str());
  std::abort();
}

// What the stand-in library was made to do, per axis, from the calls it
// accepted: the reference the group's tracked positions are checked against.
struct Truth {
  std::int32_t position = 0;
  enum class Stored { None, Step, Absolute } stored = Stored::None;
  std::int32_t value = 0;
};
Truth g_truth[16];

std::int32_t Saturated(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

void Observe(motion::Fn fn, int result, long long axis, long long value) {
  if (result != 1 || axis < 0 || axis >= 16) return;
  Truth& t = g_truth[axis];
  const auto v = static_cast<std::int32_t>(value);
  switch (fn) {
    case motion::Fn::move_jog: t.position = Saturated(static_cast<std::int64_t>(t.position) + v); break;
    case motion::Fn::hmove_jog: t.stored = Truth::Stored::Step, t.value = v; break;
    case motion::Fn::hmove_abs: t.stored = Truth::Stored::Absolute, t.value = v; break;
    case motion::Fn::hmove_org: t.stored = Truth::Stored::Absolute, t.value = 0; break;
    case motion::Fn::clear_preload_command: t.stored = Truth::Stored::None; break;
    case motion::Fn::start_preload_command:
      if (t.stored == Truth::Stored::Step) t.position = Saturated(static_cast<std::int64_t>(t.position) + t.value);
      if (t.stored == Truth::Stored::Absolute) t.position = t.value;
      t.stored = Truth::Stored::None;
      break;
    default: break;
  }
}

// A value as a misbehaving library might answer: mostly the meaningful ones.
int Answer() {
  if (g_input->remaining_bytes() == 0) return 0;
  switch (g_input->ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0;
    case 1:
    case 2: return 1;
    case 3: return 2;
    case 4: return 4;
    case 5: return -1;
    case 6: return std::numeric_limits<int>::min();
    default: return g_input->ConsumeIntegral<int>();
  }
}

// Plays a misbehaving library for one argument: records and values handed
// back get garbage; integers are kept to see what the call asked for.
struct Garbage {
  long long ints[3] = {0, 0, 0};
  int count = 0;

  void Take(vteng::ArgKind, int value) {
    if (count < 3) ints[count++] = value;
  }
  void Take(vteng::ArgKind, const char*) {}
  void Take(vteng::ArgKind, ParamRecord* record) {
    if (record == nullptr || g_input->remaining_bytes() == 0 || !g_input->ConsumeBool()) return;
    for (int i = 0; i < ParamRecord::kSlots; ++i) record->value[i] = Answer();
    if (g_input->ConsumeBool()) record->number[g_input->ConsumeIntegralInRange<int>(0, 31)] = Answer();
  }
  void Take(vteng::ArgKind kind, std::int32_t* out) {
    if (kind == vteng::ArgKind::OutValue && out != nullptr) *out = Answer();
  }
};

template <motion::Fn F, class Sig>
struct Thunk;
template <motion::Fn F, class... A>
struct Thunk<F, int(A...)> {
  static int Entry(A... args) {
    ++g_calls;
    g_lastCall = motion::NameOf(F);
    Garbage garbage;
    vteng::ForEachArg<F>([&](vteng::ArgKind kind, auto arg) { garbage.Take(kind, arg); }, args...);
    const int result = Answer();
    if (garbage.count > 0) Observe(F, result, garbage.ints[0], garbage.ints[garbage.count - 1]);
    return result;
  }
};

void* FindSymbol(plat::LibHandle lib, const char* name) {
  if (lib != &g_fakeLibrary || name == nullptr) return nullptr;
  // A library may lack any function.
  if (g_input->remaining_bytes() != 0 && g_input->ConsumeIntegralInRange<int>(0, 31) == 0) return nullptr;
#define FUZZ_ENTRY(fn, params, names, shape) \
  if (std::strcmp(name, #fn) == 0)           \
    return reinterpret_cast<void*>(&Thunk<motion::Fn::fn, motion::Signature<motion::Fn::fn>::Type>::Entry);
  VTENG_FUNCTIONS(FUZZ_ENTRY)
#undef FUZZ_ENTRY
  return nullptr;
}

void Install() {
  plat::Syscalls& sys = plat::Sys();
  sys.FindSymbol = FindSymbol;
  sys.OpenLibrary = [](const wchar_t*) -> plat::LibHandle { return &g_fakeLibrary; };
  sys.CloseLibrary = [](plat::LibHandle) {};
  sys.ReadVersionInfo = [](const wchar_t*, plat::LibHandle, plat::VersionInfo*) {
    return g_input->remaining_bytes() == 0 || g_input->ConsumeIntegralInRange<int>(0, 7) != 0;
  };
  sys.Pause = [](std::uint32_t ms) { g_virtualMs += ms; };
  sys.SteadyMicroseconds = [] { return g_virtualMs * 1000u; };
  sys.ConsoleWrite = [](const char*, std::size_t) {};
  sys.AlarmNotice = [](const wchar_t*, const wchar_t*) {};
}

int Id() {
  // Mostly valid IDs, sometimes just outside, sometimes anything.
  switch (g_input->ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return -1;
    case 1: return 16;
    case 2: return g_input->ConsumeIntegral<int>();
    default: return g_input->ConsumeIntegralInRange<int>(0, 15);
  }
}

int Value() {
  switch (g_input->ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return std::numeric_limits<int>::min();
    case 1: return std::numeric_limits<int>::max();
    case 2: return g_input->ConsumeIntegral<int>();
    default: return g_input->ConsumeIntegralInRange<int>(-10, 16000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  g_input = &input;
  const plat::ScopedOverride table;  // outlives the group, which closes its library on the way out
  Install();
  for (Truth& t : g_truth) t = Truth{};

  ActuatorGroup group;
  std::array<std::int32_t, vteng::kAxes> slots;
  for (auto& s : slots) s = input.ConsumeBool() ? 0 : vteng::kNoAxis;
  const int comPort = input.ConsumeIntegralInRange<int>(0, 10);
  const int firstId = input.ConsumeIntegralInRange<int>(-1, 15);
  InitTuning tuning;
  tuning.strokeMm = Value();
  tuning.accel = Value();
  tuning.servoParamSet = Value();
  tuning.speed = Value();
  tuning.homeSpeed = Value();
  tuning.home = input.ConsumeBool();
  tuning.center = input.ConsumeBool();
  tuning.verbose = input.ConsumeBool() ? 1 : 0;
  group.Configure(GroupSettings::From(comPort, firstId, slots, tuning));

  for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
    const int op = input.ConsumeIntegralInRange<int>(0, 18);
    const bool readyBefore = group.IsReady();
    const int callsBefore = g_calls;
    const std::uint64_t before = g_virtualMs;
    std::uint64_t limit = 5002;  // one completion wait
    bool mayCallWhenNotReady = false;
    switch (op) {
      case 0:
        group.BringUp(L"/stand-in/vteng64");
        // Opening, then per actuator two waits and two 1 s pauses.
        limit = 5000 + 1000 + 1000 + 16u * (2 * 5002 + 2000);
        mayCallWhenNotReady = true;
        break;
      case 1: group.GoHome(Id()); break;
      case 2: group.GoCenter(Id()); break;
      case 3:
        group.MoveToMm(input.ConsumeFloatingPoint<double>(), input.ConsumeBool() ? Move::Stored : Move::Now, Id());
        break;
      case 4: group.MoveToMm(input.ConsumeFloatingPointInRange<double>(0, 250), Move::Now, Id()); break;
      case 5:
        group.ClearCommand(Id());
        mayCallWhenNotReady = true;
        break;
      case 6: group.Submit(Id()); break;
      case 7: group.SubmitSafe(Id()); break;
      case 8:
        group.CheckAlarm(Id());
        mayCallWhenNotReady = true;
        break;
      case 9:
        group.Close();
        limit = 500;
        mayCallWhenNotReady = true;
        break;
      case 10: group.DumpState(Id()); break;
      case 11: group.WriteHomeSpeedParam(Value(), Id()); break;
      case 12: group.WriteSpeedParam(Value(), Id()); break;
      case 13: group.WriteAccelParam(Value(), Id()); break;
      case 14: group.WriteSpeedAccelParam(Value(), Value(), Id()); break;
      case 15: group.SetSpeedVelocity(Value(), Id()); break;
      case 16: group.SetAccelVelocity(Value(), Id()); break;
      case 17: group.SetSpeedAccelVelocity(Value(), Value(), Id()); break;
      default:
        group.PrintParamBanks(Id(), input.ConsumeIntegralInRange<int>(-1, 6), input.ConsumeIntegralInRange<int>(-1, 6));
        break;
    }
    if (g_virtualMs - before > limit) Violation("a wait ran past its bound", op);
    if (!readyBefore && !mayCallWhenNotReady && op != 18 && g_calls != callsBefore) {
      Violation("a group that is not ready sent a command", op);
    }
    for (int id = 0; id < 16; ++id) {
      if (group.Position(id) != g_truth[id].position) Violation("a tracked position is not the real one", op);
    }
  }
  group.Close();
  g_input = nullptr;
  return 0;
}
