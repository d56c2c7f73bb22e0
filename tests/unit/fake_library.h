// A scriptable stand-in for the motion library, installed through the
// platform table: every function the group looks up by name lands here,
// is recorded, and answers what the test scripted. The same install gives a
// virtual clock, a captured console and captured alarm notices, so the
// group's pauses and polls cost no time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "group/settings.h"
#include "motionlib/call.h"
#include "platform/platform.h"

struct LibCall {
  std::string fn;
  std::vector<long long> args;              // integer arguments, in order
  std::string text;                         // the port name of init_tmbs_config
  std::vector<std::pair<int, int>> record;  // non-empty slots of a record, as sent
  std::vector<int> numbers;                 // all 32 numbers of a record, as sent
  std::vector<int> values;                  // all 32 values of a record, as sent
  bool operator==(const LibCall&) const = default;
};

class FakeLibrary {
 public:
  FakeLibrary();
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  plat::LibHandle Handle() { return this; }

  // Scripting. A handler, when set, decides the result; otherwise `result`
  // holds it (default 1, get_tmbs_state 4, check_alrm 0).
  std::map<std::string, std::function<int(const LibCall&)>> handler;
  std::map<std::string, int> result;
  std::set<std::string> missing;             // functions the library lacks
  std::map<int, std::map<int, int>> params;  // axis -> number -> value, for read_param
  std::map<int, int> deviceCode;             // axis -> value at 0x6801 (default 5)
  std::uint64_t callMs = 0;                  // virtual ms every call takes: a slow bus

  // What happened.
  std::vector<LibCall> calls;
  std::string console;
  std::vector<std::string> notices;
  std::uint64_t nowMs = 0;
  int pauses = 0;

  std::vector<LibCall> CallsOf(const std::string& fn) const;
  int Count(const std::string& fn) const { return static_cast<int>(CallsOf(fn).size()); }
  std::vector<std::string> Names() const;
  void Forget() {
    calls.clear();
    console.clear();
    notices.clear();
  }

  // Used by the thunks.
  static FakeLibrary* Current();
  int Dispatch(motion::Fn fn, LibCall call, ParamRecord* record, std::int32_t* out);

 private:
  plat::ScopedOverride m_table;  // the entries this install replaces
  FakeLibrary* m_outer;          // the stand-in this one is nested in, if any
};

// Settings as init makes them for `ids` on COM `port` (stroke 100 mm unless
// the tuning says otherwise).
GroupSettings TestSettings(const std::vector<int>& ids, InitTuning tuning = {}, int port = 2);
// Every ID, 0 to 15.
std::vector<int> AllIds();

// A parameter bank that already holds every default setting, for an
// actuator of `mm` millimetres (266 units each): bring-up writes nothing to it.
std::map<int, int> HeldBank(int mm = 100, int homeSpeed = 2000, int speed = 7800);
// Scripts actuator `id` to answer bring-up with HeldBank(mm).
void ScriptStroke(FakeLibrary& lib, int id, int mm);

// Brings `group` up against `lib` with `settings` (by default COM 2, every
// ID requested, 100 mm, no homing or centring): each requested actuator the
// test has not scripted reports the configured stroke, which gives it the
// scale {266 units/mm, min -26600, centre -13300, max travel 95 mm}. Then
// forgets what bring-up sent and printed, so that a test sees its own traffic.
class ActuatorGroup;
void OpenGroup(ActuatorGroup& group, FakeLibrary& lib, const GroupSettings& settings = TestSettings(AllIds()));
