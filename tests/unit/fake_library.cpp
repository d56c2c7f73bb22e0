#include "fake_library.h"

#include <gtest/gtest.h>

#include <cstring>

#include "group/actuator_group.h"

namespace {

FakeLibrary* g_current = nullptr;

// What a call's arguments tell the stand-in: integers in order, the port
// name, the record as sent and the value slot to answer in.
struct Collected {
  LibCall call;
  ParamRecord* record = nullptr;
  std::int32_t* out = nullptr;

  // Overloads are picked by the argument's C++ type, so every plain int lands in args in call
  // order, whatever its shape letter.
  void Take(vteng::ArgKind, int value) { call.args.push_back(value); }
  void Take(vteng::ArgKind, const char* text) { call.text = text != nullptr ? text : ""; }
  // Keeps the pointer so Dispatch can write read_param answers into the caller's record, and
  // copies it as sent: all 32 slots into numbers and values, only slots whose number isn't -1 into
  // record.
  void Take(vteng::ArgKind, ParamRecord* r) {
    record = r;
    for (int i = 0; r != nullptr && i < ParamRecord::kSlots; ++i) {
      call.numbers.push_back(r->number[i]);
      call.values.push_back(r->value[i]);
      if (r->number[i] != -1) call.record.emplace_back(r->number[i], r->value[i]);
    }
  }
  // Both the ID slots of init_tmbs_config and the out value arrive here; only an OutValue is kept,
  // so the ID slots appear nowhere in the LibCall.
  void Take(vteng::ArgKind kind, std::int32_t* p) {
    if (kind == vteng::ArgKind::OutValue) out = p;
  }
};

template <motion::Fn F, class Sig>
struct Thunk;
// The specialization unpacks the signature so Entry takes exactly the library function's
// parameters and its address can be handed out as that function.
template <motion::Fn F, class... A>
struct Thunk<F, int(A...)> {
  static int Entry(A... a) {
    Collected collected;
    collected.call.fn = motion::NameOf(F);
    vteng::ForEachArg<F>([&](vteng::ArgKind kind, auto arg) { collected.Take(kind, arg); }, a...);
    return FakeLibrary::Current()->Dispatch(F, std::move(collected.call), collected.record, collected.out);
  }
};

void* FakeFind(plat::LibHandle lib, const char* name) {
  FakeLibrary* fake = FakeLibrary::Current();
  // A function listed in missing looks absent, as in a library that lacks it: inserting
  // "check_alrm" makes that lookup return null.
  if (fake == nullptr || lib != fake->Handle() || name == nullptr || fake->missing.count(name) != 0) return nullptr;
#define FAKE_ENTRY(fn, params, names, shape) \
  if (std::strcmp(name, #fn) == 0)           \
    return reinterpret_cast<void*>(&Thunk<motion::Fn::fn, motion::Signature<motion::Fn::fn>::Type>::Entry);
  // Compares the name against every function of the interface list; a name not in it gets null.
  VTENG_FUNCTIONS(FAKE_ENTRY)
#undef FAKE_ENTRY
  return nullptr;
}

}  // namespace

FakeLibrary* FakeLibrary::Current() { return g_current; }

FakeLibrary::FakeLibrary() : m_outer(g_current) {
  g_current = this;
  plat::Syscalls& sys = plat::Sys();
  sys.FindSymbol = FakeFind;
  sys.OpenLibrary = [](const wchar_t*) -> plat::LibHandle { return g_current->Handle(); };
  sys.CloseLibrary = [](plat::LibHandle) {};
  sys.ReadVersionInfo = [](const wchar_t*, plat::LibHandle, plat::VersionInfo* out) {
    out->file[0] = 9;
    return true;
  };
  // A pause costs no real time: it only advances the virtual clock and counts, so a 500 ms pause
  // adds 500 to nowMs.
  sys.Pause = [](std::uint32_t ms) {
    g_current->nowMs += ms;
    ++g_current->pauses;
  };
  sys.TickCount = [] { return static_cast<std::uint32_t>(g_current->nowMs); };
  // Milliseconds times 1000, so both clocks move together; TickCount keeps only the low 32 bits.
  sys.SteadyMicroseconds = [] { return g_current->nowMs * 1000u; };
  sys.ConsoleWrite = [](const char* text, std::size_t length) { g_current->console.append(text, length); };
  sys.AlarmNotice = [](const wchar_t* text, const wchar_t* caption) {
    g_current->notices.push_back(plat::Narrow(caption) + ": " + plat::Narrow(text));
  };
}

FakeLibrary::~FakeLibrary() { g_current = m_outer; }  // m_table then puts the outer entries back

std::vector<LibCall> FakeLibrary::CallsOf(const std::string& fn) const {
  std::vector<LibCall> out;
  for (const LibCall& c : calls) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeLibrary::Names() const {
  std::vector<std::string> out;
  for (const LibCall& c : calls) out.push_back(c.fn);
  return out;
}

int FakeLibrary::Dispatch(motion::Fn fn, LibCall call, ParamRecord* record, std::int32_t* out) {
  // Recorded before any answer is chosen, so a call shows up in calls whatever its handler
  // returns.
  calls.push_back(call);
  nowMs += callMs;  // the answer comes back after the bus's time
  const std::string name = call.fn;
  if (fn == motion::Fn::read_param && record != nullptr) {
    const int axis = static_cast<int>(call.args.at(0));
    for (int i = 0; i < ParamRecord::kSlots; ++i) {
      if (record->number[i] == -1) continue;
      // operator[] makes an empty bank for an unscripted axis; numbers not scripted keep the value
      // the caller sent.
      auto& bank = params[axis];
      const auto it = bank.find(record->number[i]);
      if (it != bank.end()) record->value[i] = it->second;
    }
  }
  if (fn == motion::Fn::read_svmem && out != nullptr) {
    const int axis = static_cast<int>(call.args.at(0));
    *out = deviceCode.count(axis) != 0 ? deviceCode[axis] : 5;
  }
  const auto h = handler.find(name);
  // A handler wins over result, and an empty std::function counts as no handler; the record and
  // out value above are filled in either case.
  if (h != handler.end() && h->second) return h->second(call);
  const auto r = result.find(name);
  if (r != result.end()) return r->second;
  if (fn == motion::Fn::get_tmbs_state) return 4;
  if (fn == motion::Fn::check_alrm) return 0;
  return 1;
}

GroupSettings TestSettings(const std::vector<int>& ids, InitTuning tuning, int port) {
  std::array<std::int32_t, vteng::kAxes> slots = GroupSettings::MakeEmptySlots();
  // Requested IDs get 0 and the rest keep what MakeEmptySlots gives; with exactly one ID, say {7},
  // firstId is 7, otherwise 0.
  for (int id : ids) slots[static_cast<std::size_t>(id)] = 0;
  if (tuning.strokeMm == 0) tuning.strokeMm = 100;
  return GroupSettings::From(port, ids.size() == 1 ? ids[0] : 0, slots, tuning);
}

std::vector<int> AllIds() {
  std::vector<int> all;
  for (int id = 0; id < vteng::kAxes; ++id) all.push_back(id);
  return all;
}

std::map<int, int> HeldBank(int mm, int homeSpeed, int speed) {
  namespace param = vteng::param;
  // The stroke is stored negative: 100 mm gives -266 * 100 = -26600. Speed goes into both bank 0
  // and the window.
  return {{param::kStrokeLength, -266 * mm},
          {param::kHomeSpeed, homeSpeed},
          {param::kSpeedBank0, speed},
          {param::kAccelBank0, 200},
          {param::kServoSet, 7},
          {param::kPositionWindow, 0x12FF},
          {param::kSpeed, speed},
          {param::kAccel, 200}};
}

void ScriptStroke(FakeLibrary& lib, int id, int mm) { lib.params[id] = HeldBank(mm); }

void OpenGroup(ActuatorGroup& group, FakeLibrary& lib, const GroupSettings& settings) {
  group.Configure(settings);
  for (int id = 0; id < vteng::kAxes; ++id) {
    // Configure runs first so Requested answers; only requested IDs without a bank get one, so a
    // bank scripted by the test survives.
    if (group.Requested(id) && lib.params.count(id) == 0) ScriptStroke(lib, id, settings.strokeMm);
  }
  const auto outcome = group.BringUp(L"/stand-in/vteng64").outcome;
  // ADD_FAILURE is non-fatal, so the test goes on and reports what follows.
  if (outcome != ActuatorGroup::BringUpOutcome::Up || !group.IsReady()) ADD_FAILURE() << "the group did not come up";
  // Forget clears calls, console and notices only; nowMs, pauses and scripted tables carry over
  // into the test.
  lib.Forget();
}
