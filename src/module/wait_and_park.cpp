// wait and park: the ends of motion. wait holds the caller until the legs'
// moves have finished; park takes the legs over (streams closed, other
// calls' waits stopped), moves them together to rest and waits for them.
#include <cstdint>
#include <span>

#include "group/actuator_group.h"
#include "module/answers.h"
#include "module/arguments.h"
#include "module/bridge.h"
#include "module/failure_reason.h"
#include "module/last_error.h"
#include "module/methods.h"
#include "module/stream.h"
#include "state/module_state.h"

namespace {

// The legs a call names: None (every leg init brought up), one ID, or a
// sequence of IDs.
bool ReadLegs(PyObject* given, IdList& legs) {
  if (given == Py_None) {
    for (int id = 0; id < ActuatorGroup::kIds; ++id) {
      if (g_module.Requested(id)) legs.Add(id);
    }
    return true;
  }
  if (IsSequence(given)) return ReadIds(given, kMethodIds, legs);
  if (!PyLong_Check(given) || PyBool_Check(given)) {
    PyErr_SetString(PyExc_TypeError, "Wrong ids must be an ID, a sequence of IDs or None");
    return false;
  }
  const long id = PyLong_AsLong(given);
  if (id == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  const bool inRange = id >= 0 && id < ActuatorGroup::kIds;
  return CheckSingleId(inRange ? static_cast<int>(id) : -1) && legs.Add(static_cast<int>(id));
}

// A park's targets: none (home), one for every leg, or one each.
bool ReadParkTargets(PyObject* given, std::size_t count, MillimetreList& mms) {
  if (given == Py_None) return true;
  if (IsSequence(given)) return ReadMillimetres(given, count, mms);
  const double mm = PyFloat_AsDouble(given);
  if (mm == -1.0 && PyErr_Occurred() != nullptr) return false;
  for (std::size_t i = 0; i < count; ++i) mms.Add(mm);
  return true;
}

std::span<const int> Span(const IdList& ids) { return {ids.begin(), ids.end()}; }

// Why a wait ended short: a park that took over, else the group's alarm or
// the first leg still moving.
FailureReason ExplainWait(const ActuatorGroup& group, const IdList& legs) {
  if (bridge::Overtaken() && ReasonOfGroup(group).reason.empty()) return ReasonOfTakeover();
  return ReasonOfWait(group, Span(legs));
}

// Why a park failed: a given target the failing leg refuses, else the leg's
// or the wait's reason.
FailureReason ExplainPark(const ActuatorGroup& group, const IdList& legs, const MillimetreList& mms, int failedId) {
  if (failedId < 0) return ExplainWait(group, legs);
  for (std::size_t i = 0; i < legs.size() && !mms.empty(); ++i) {
    if (legs[i] != failedId) continue;
    FailureReason why = ReasonOfTarget(group, mms[i], failedId);
    if (!why.reason.empty()) return why;
  }
  return ReasonOfPark(group, Span(legs), failedId);
}

// Reads `ids`, the park targets when `mms` is given, and `timeout`.
bool ReadArguments(const CallArgs& a, IdList& legs, MillimetreList* mms, WaitLimit& limit) {
  static constexpr const char* kWaitKeywords[] = {"ids", "timeout", nullptr};
  static constexpr const char* kParkKeywords[] = {"ids", "mm", "timeout", nullptr};
  PyObject* ids = Py_None;
  PyObject* mm = Py_None;
  PyObject* timeout = Py_None;
  if (!IsArgumentTuple(a.args)) return false;
  const bool parsed =
      mms == nullptr
          ? PyArg_ParseTupleAndKeywords(a.args, a.kwargs, "|O$O", const_cast<char**>(kWaitKeywords), &ids, &timeout)
          : PyArg_ParseTupleAndKeywords(a.args, a.kwargs, "|OO$O", const_cast<char**>(kParkKeywords), &ids, &mm,
                                        &timeout);
  return parsed != 0 && ReadLegs(ids, legs) && (mms == nullptr || ReadParkTargets(mm, legs.size(), *mms)) &&
         LimitFor(timeout, limit);
}

// Runs `body` on the group under the group lock and answers as the method.
template <class Body>
PyObject* OnGroup(const Method& m, Body body) {
  int result = 0;
  FailureReason why;
  const bridge::CallEnd end = bridge::InGroupCall([&] {
    ActuatorGroup* group = g_module.Group();
    if (group == nullptr) {
      why = {-1, "init has not created the group"};
      return;
    }
    result = body(*group, why) ? 1 : 0;
  });
  if (end != bridge::CallEnd::Done) return nullptr;
  return Answer(m, result, std::move(why));
}

}  // namespace

namespace op {

PyObject* Wait(const Method& m, const CallArgs& a) {
  last_error::Clear();
  if (!g_module.initialized) return NotInitialised(m);
  IdList legs;
  WaitLimit limit = ActuatorGroup::kMaxPolls;
  if (!ReadArguments(a, legs, nullptr, limit)) return WrongArguments(m);
  return OnGroup(m, [&](ActuatorGroup& g, FailureReason& why) {
    if (g.WaitForMoves(Span(legs), limit)) return true;
    why = ExplainWait(g, legs);
    return false;
  });
}

PyObject* Park(const Method& m, const CallArgs& a) {
  last_error::Clear();
  if (!g_module.initialized) return NotInitialised(m);
  IdList legs;
  MillimetreList mms;
  WaitLimit limit = ActuatorGroup::kMaxPolls;
  if (!ReadArguments(a, legs, &mms, limit)) return WrongArguments(m);
  // The legs are the park's from here: a call waiting on them stops, and
  // their streams send their last put and close (which, from inside a call of
  // this thread, would wait for itself: refused as any call from there is).
  if (bridge::RefusedAsBusyHere()) return nullptr;
  bridge::TakeOver();
  CloseStreamsOver(Span(legs));
  return OnGroup(m, [&](ActuatorGroup& g, FailureReason& why) {
    int failedId = -1;
    if (g.Park(Span(legs), std::span<const double>(mms.begin(), mms.end()), limit, failedId)) return true;
    why = ExplainPark(g, legs, mms, failedId);
    return false;
  });
}

}  // namespace op
