#include "module/stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "group/actuator_group.h"
#include "module/arguments.h"
#include "module/bridge.h"
#include "module/console_text.h"
#include "module/fault_types.h"
#include "module/group_lock.h"
#include "module/report_text.h"
#include "module/stream_core.h"
#include "platform/platform.h"
#include "state/module_state.h"

namespace {

constexpr auto kExitFinalFrameWait = std::chrono::milliseconds(500);

// The open streams, for the exit hook and for refusing an ID streamed twice.
std::mutex g_registryLock;
std::vector<std::shared_ptr<StreamCore>> g_open;

// Registers `core` unless one of its IDs is streamed already, in one step:
// two threads opening streams over the same leg can't both pass the check.
// The ID already streamed, or -1 when `core` was registered.
int RegisterUnlessStreamed(const std::shared_ptr<StreamCore>& core) {
  const std::lock_guard<std::mutex> hold(g_registryLock);
  for (const auto& open : g_open) {
    for (int id : core->Ids()) {
      if (std::find(open->Ids().begin(), open->Ids().end(), id) != open->Ids().end()) return id;
    }
  }
  g_open.push_back(core);
  return -1;
}

void Unregister(const StreamCore* core) {
  const std::lock_guard<std::mutex> hold(g_registryLock);
  std::erase_if(g_open, [core](const auto& open) { return open.get() == core; });
}

// The stream's thread holds the group lock for each frame, without the
// interpreter.
bool NativeAccess(const std::atomic<bool>& giveUp, const std::function<void(ActuatorGroup*)>& body) {
  const group_lock::NativeGroupCall call(giveUp);
  if (!call.Entered()) return false;
  body(g_module.Group());
  return true;
}

// ---- the Python type ---------------------------------------------------------

// The core is shared: a put converting its targets, or a closer in another
// thread, holds it alive however the object is closed meanwhile. The core
// stays after close, for the final figures.
struct StreamObject {
  PyObject_HEAD
  std::shared_ptr<StreamCore> core;
};

StreamObject* AsStream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

constexpr char kClosed[] = "Stream is closed";

const char* RefusalText(TargetRefusal refusal) {
  switch (refusal) {
    case TargetRefusal::None: return "refused by the motion library";
    case TargetRefusal::NotRequested: return "not brought up by init";
    case TargetRefusal::NotReady: return "the platform is not ready (port closed or an alarm stored)";
    case TargetRefusal::NotHomed: return "stopped by an alarm and not homed again (go_home, then submit)";
    case TargetRefusal::NotFinite: return "not a finite number";
    case TargetRefusal::OutOfRange: return "beyond its travel";
  }
  return "refused";
}

// Raises what stopped the stream: the stored servo alarm, or the refused leg.
PyObject* RaiseFault(const FrameFault& fault) {
  if (fault.alarm != 0) return RaiseServoAlarm(fault.alarmId, fault.alarm);
  if (fault.refusal == TargetRefusal::None) {
    PyErr_Format(PyExc_RuntimeError, "Stream stopped: actuator %d refused its target", fault.refusedId);
  } else {
    PyErr_Format(PyExc_RuntimeError, "Stream stopped: actuator %d refused its target: %s", fault.refusedId,
                 RefusalText(fault.refusal));
  }
  return nullptr;
}

// A target put refuses before anything is queued, naming its place in the
// frame, the leg and the value; a leg held by an alarm raises the alarm.
PyObject* RaiseRefusedTarget(const FrameFault& fault, double mm, float maxTravelMm) {
  if (fault.alarm != 0) return RaiseServoAlarm(fault.alarmId, fault.alarm);
  const OwnedRef value(PyFloat_FromDouble(mm));
  if (value == nullptr) return nullptr;
  if (fault.refusal == TargetRefusal::OutOfRange) {
    PyErr_Format(PyExc_ValueError, "Wrong mm[%zu] %R for actuator %d: beyond its travel (above 5, below %s mm)",
                 fault.index, value.get(), fault.refusedId, OneDecimal(maxTravelMm).c_str());
  } else {
    PyErr_Format(PyExc_ValueError, "Wrong mm[%zu] %R for actuator %d: %s", fault.index, value.get(), fault.refusedId,
                 RefusalText(fault.refusal));
  }
  return nullptr;
}

bool ReadRate(PyObject* given, double& rateHz) {
  rateHz = PyFloat_AsDouble(given);
  if (rateHz == -1.0 && PyErr_Occurred() != nullptr) return false;
  if (!(rateHz >= 1.0 && rateHz <= 1000.0)) {
    PyErr_Format(PyExc_ValueError, "Wrong rate_hz %R must be 1 to 1000", given);
    return false;
  }
  return true;
}

// None: never; else a positive finite number of seconds.
bool ReadParkAfter(PyObject* given, std::optional<double>& parkAfterS) {
  if (given == Py_None) return true;
  const double seconds = PyFloat_AsDouble(given);
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) return false;
  if (!(std::isfinite(seconds) && seconds > 0.0)) {
    PyErr_Format(PyExc_ValueError, "Wrong park_after_s %R must be None or a positive finite number of seconds", given);
    return false;
  }
  parkAfterS = seconds;
  return true;
}

// What the constructor was given, read and checked.
struct StreamArguments {
  IdList ids;
  double rateHz = 100.0;
  std::optional<double> parkAfterS;
};

bool ReadStreamArguments(PyObject* args, PyObject* kwargs, StreamArguments& out) {
  static constexpr const char* kKeywords[] = {"ids", "rate_hz", "park_after_s", nullptr};
  PyObject* idsGiven = nullptr;
  PyObject* rateGiven = nullptr;
  PyObject* parkAfterGiven = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O", const_cast<char**>(kKeywords), &idsGiven, &rateGiven,
                                   &parkAfterGiven)) {
    return false;
  }
  if (!IsSequence(idsGiven)) {
    PyErr_SetString(PyExc_TypeError, "Wrong ids must be a sequence of IDs");
    return false;
  }
  return ReadIds(idsGiven, kMethodIds, out.ids) && (rateGiven == nullptr || ReadRate(rateGiven, out.rateHz)) &&
         ReadParkAfter(parkAfterGiven, out.parkAfterS);
}

// Read from what the group published, never from the group itself: another
// thread's init may be creating or freeing it.
bool PlatformReady() {
  if (g_module.board.Group().ready) return true;
  PyErr_SetString(PyExc_RuntimeError, "Stream needs a platform brought up by init and ready");
  return false;
}

PyObject* StreamNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  StreamArguments given;
  if (!ReadStreamArguments(args, kwargs, given) || !PlatformReady()) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  OwnedRef self(alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Constructed at once, so that the deallocator always finds it.
  std::shared_ptr<StreamCore>& held = *new (&AsStream(self.get())->core) std::shared_ptr<StreamCore>();
  try {
    auto core = std::make_shared<StreamCore>(std::vector<int>(given.ids.begin(), given.ids.end()), given.rateHz,
                                             NativeAccess, given.parkAfterS, bridge::TakeOver);
    if (const int taken = RegisterUnlessStreamed(core); taken >= 0) {
      PyErr_Format(PyExc_ValueError, "Wrong ID %d is already streamed by another Stream", taken);
      return nullptr;
    }
    held = core;
    core->Start();
  } catch (const std::exception& e) {
    if (held) Unregister(held.get());
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  return self.release();
}

// Closes the core without holding the interpreter: the final frame may wait
// for the group lock, and other Python threads should not wait for it.
void CloseCore(const std::shared_ptr<StreamCore>& core) {
  Py_BEGIN_ALLOW_THREADS
  core->Close();
  Py_END_ALLOW_THREADS
  Unregister(core.get());
}

void StreamDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::shared_ptr<StreamCore> core = std::move(AsStream(self)->core);
  AsStream(self)->core.~shared_ptr();
  if (core) CloseCore(core);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

// Says why a stalled stream stopped and where its legs were left.
PyObject* RaiseStalled(const Stall& stall) {
  const OwnedRef type(StreamStalledType());
  const OwnedRef quiet(PyFloat_FromDouble(stall.quietS));
  if (quiet == nullptr) return nullptr;
  if (stall.parked) {
    PyErr_Format(type.get(), "Stream stalled: no put for %R s; its legs were parked at home (0 mm)", quiet.get());
  } else {
    PyErr_Format(type.get(), "Stream stalled: no put for %R s; parking its legs at home failed: %s", quiet.get(),
                 stall.failure.reason.c_str());
  }
  return nullptr;
}

// A stalled stream is told once, by the put or close that finds it: that
// call closes it (waiting for its park) and raises how the park went; from
// then on puts find it closed. The park needs the group lock, so from inside
// a call of this thread (a signal handler's) the put is refused as busy
// rather than wait for itself.
PyObject* RaiseStallOnce(const std::shared_ptr<StreamCore>& core) {
  if (bridge::RefusedAsBusyHere()) return nullptr;
  CloseCore(core);
  if (const auto stall = core->TakeStall()) return RaiseStalled(*stall);
  PyErr_SetString(PyExc_RuntimeError, kClosed);
  return nullptr;
}

// The fault that stopped the stream, raised once; after it, a stopped stream
// refuses puts without raising the same fault again.
PyObject* RaisePendingFault(StreamCore& core) {
  if (const auto fault = core.TakeFault()) return RaiseFault(*fault);
  PyErr_SetString(PyExc_RuntimeError, "Stream stopped after a fault already raised; close it and open a new one");
  return nullptr;
}

PyObject* StreamPut(PyObject* self, PyObject* targets) {
  if (!console_text::WriteQueued()) return nullptr;
  // Held for the whole put: converting a target may run code that closes it.
  const std::shared_ptr<StreamCore> core = AsStream(self)->core;
  if (core && core->Stalled()) return RaiseStallOnce(core);
  if (!core || core->Closing()) {
    PyErr_SetString(PyExc_RuntimeError, kClosed);
    return nullptr;
  }
  if (core->Stopped()) return RaisePendingFault(*core);
  if (!IsSequence(targets)) {
    PyErr_SetString(PyExc_TypeError, "Wrong mm must be a sequence of millimetres, one per ID");
    return nullptr;
  }
  MillimetreList mms;
  if (!ReadMillimetres(targets, core->Ids().size(), mms)) return nullptr;
  const std::span<const double> frame(mms.begin(), mms.end());
  const StatusBoard::Snapshot board = g_module.board.ReadFacts();
  if (const auto refused = CheckFrame(board, core->Ids(), frame)) {
    const auto& axis = board.axes[static_cast<std::size_t>(refused->refusedId)];
    return RaiseRefusedTarget(*refused, frame[refused->index], axis.maxTravelMm);
  }
  if (!core->Put(frame)) {
    // The quiet time may have run out while this put read its targets.
    if (core->Stalled()) return RaiseStallOnce(core);
    PyErr_SetString(PyExc_RuntimeError, kClosed);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Closing waits for the stream's thread, whose last frame may wait for the
// group lock: from inside a call of this thread (a signal handler's) it would
// wait for itself, so it is refused as any call from there is.
PyObject* StreamClose(PyObject* self, PyObject*) {
  if (!console_text::WriteQueued() || bridge::RefusedAsBusyHere()) return nullptr;
  const std::shared_ptr<StreamCore> core = AsStream(self)->core;
  if (!core) Py_RETURN_NONE;
  CloseCore(core);
  if (const auto stall = core->TakeStall()) return RaiseStalled(*stall);
  if (const auto fault = core->TakeFault()) return RaiseFault(*fault);
  Py_RETURN_NONE;
}

PyObject* StreamEnter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

// Closes; a fault is raised unless the block already raises.
PyObject* StreamExit(PyObject* self, PyObject* args) {
  PyObject* type = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : Py_None;
  if (type != nullptr && type != Py_None) {
    if (const std::shared_ptr<StreamCore> core = AsStream(self)->core) CloseCore(core);
    Py_RETURN_FALSE;
  }
  const OwnedRef closed(StreamClose(self, nullptr));
  if (closed == nullptr) return nullptr;
  Py_RETURN_FALSE;
}

// Readable after close: the figures are then final.
PyObject* StreamStatsDict(PyObject* self, PyObject*) {
  if (!console_text::WriteQueued()) return nullptr;
  const std::shared_ptr<StreamCore> core = AsStream(self)->core;
  if (!core) {
    PyErr_SetString(PyExc_RuntimeError, kClosed);
    return nullptr;
  }
  const StreamFigures c = core->Figures();
  OwnedRef dict(PyDict_New());
  if (dict == nullptr) return nullptr;
  const bool ok = PutNew(dict.get(), "frames_sent", PyLong_FromUnsignedLongLong(c.framesSent)) &&
                  PutNew(dict.get(), "idle_ticks", PyLong_FromUnsignedLongLong(c.idleTicks)) &&
                  PutNew(dict.get(), "late_ticks", PyLong_FromUnsignedLongLong(c.lateTicks)) &&
                  PutNew(dict.get(), "lateness_median_ms", PyFloat_FromDouble(c.latenessMedianMs)) &&
                  PutNew(dict.get(), "lateness_p99_ms", PyFloat_FromDouble(c.latenessP99Ms)) &&
                  PutNew(dict.get(), "lateness_max_ms", PyFloat_FromDouble(c.latenessMaxMs)) &&
                  PutNew(dict.get(), "refused_frames", PyLong_FromUnsignedLongLong(c.refusedFrames)) &&
                  PutNew(dict.get(), "stalled", PyBool_FromLong(c.stalled ? 1 : 0)) &&
                  PutNew(dict.get(), "parked", PyBool_FromLong(c.parked ? 1 : 0));
  return ok ? dict.release() : nullptr;
}

PyObject* StreamIds(PyObject* self, void*) {
  const std::shared_ptr<StreamCore>& core = AsStream(self)->core;
  if (!core) return PyTuple_New(0);
  OwnedRef ids(PyTuple_New(static_cast<Py_ssize_t>(core->Ids().size())));
  for (std::size_t i = 0; ids != nullptr && i < core->Ids().size(); ++i) {
    PyObject* id = PyLong_FromLong(core->Ids()[i]);
    // The tuple takes the item's reference, even when it fails.
    if (id == nullptr || PyTuple_SetItem(ids.get(), static_cast<Py_ssize_t>(i), id) != 0) return nullptr;
  }
  return ids.release();
}

PyObject* StreamRate(PyObject* self, void*) {
  const std::shared_ptr<StreamCore>& core = AsStream(self)->core;
  return PyFloat_FromDouble(core ? core->RateHz() : 0.0);
}

PyObject* StreamClosed(PyObject* self, void*) {
  const std::shared_ptr<StreamCore>& core = AsStream(self)->core;
  return PyBool_FromLong(!core || core->Closing() ? 1 : 0);
}

PyMethodDef g_streamMethods[] = {
    {"put", StreamPut, METH_O,
     "put($self, mm, /)\n--\n\nTargets in millimetres, one per ID in the order of ids; the next tick sends them. "
     "Raises StreamStalled once if the stream parked its legs because no put came."},
    {"close", StreamClose, METH_NOARGS,
     "close($self, /)\n--\n\nSends the last targets put, stops sending; raises what stopped the stream, if a fault "
     "or a stall did and was not raised yet."},
    {"stats", StreamStatsDict, METH_NOARGS,
     "stats($self, /)\n--\n\nFrames, idle and late ticks, lateness in ms, whether it stalled and parked its legs; "
     "final once closed."},
    {"__enter__", StreamEnter, METH_NOARGS, nullptr},
    {"__exit__", StreamExit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_streamGetters[] = {
    {"ids", StreamIds, nullptr, "The IDs the stream sends to, in order.", nullptr},
    {"rate_hz", StreamRate, nullptr, "Frames per second.", nullptr},
    {"closed", StreamClosed, nullptr, "True once closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* MakeStreamType() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(StreamNew)},
      {Py_tp_dealloc, reinterpret_cast<void*>(StreamDealloc)},
      {Py_tp_methods, g_streamMethods},
      {Py_tp_getset, g_streamGetters},
      {Py_tp_doc, const_cast<char*>("Stream(ids, rate_hz=100, *, park_after_s=None)\n--\n\nSends the latest "
                                    "targets of `ids` as one frame at a fixed rate from a native thread of the "
                                    "module; with park_after_s, parks the legs at home and stops when no put "
                                    "came for that many seconds.")},
      {0, nullptr},
  };
  static PyType_Spec streamType = {"vtscn.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&streamType);
}

// At exit the group lock's holder may be a thread the interpreter froze: each
// stream's final frame waits for the lock a bounded time.
void CloseAllStreams() {
  std::vector<std::shared_ptr<StreamCore>> open;
  {
    const std::lock_guard<std::mutex> hold(g_registryLock);
    open = std::exchange(g_open, {});
  }
  for (const auto& core : open) core->CloseWithin(kExitFinalFrameWait);
}

namespace {

// Takes the open streams `chosen` picks out of the registry and closes them,
// each sending its last put first; the interpreter is released while their
// final frames wait for the group lock (its holder may need the interpreter
// back to end its call). A daemon thread the interpreter ends as it takes
// the interpreter back parks, as it would at the edge of a group call.
template <class Chosen>
void CloseChosen(Chosen chosen) try {
  std::vector<std::shared_ptr<StreamCore>> closing;
  {
    const std::lock_guard<std::mutex> hold(g_registryLock);
    std::erase_if(g_open, [&](const std::shared_ptr<StreamCore>& core) {
      if (!chosen(*core)) return false;
      closing.push_back(core);
      return true;
    });
  }
  if (closing.empty()) return;
  Py_BEGIN_ALLOW_THREADS
  for (const auto& core : closing) core->Close();
  Py_END_ALLOW_THREADS
} catch (...) {
  bridge::ParkEndedThread();
}

}  // namespace

void CloseOpenStreams() {
  CloseChosen([](const StreamCore&) { return true; });
}

void CloseStreamsOver(std::span<const int> ids) {
  CloseChosen([ids](const StreamCore& core) {
    return std::ranges::any_of(core.Ids(), [ids](int id) { return std::ranges::find(ids, id) != ids.end(); });
  });
}

// ---- fork ---------------------------------------------------------------------

// The registry's lock is held across fork(), so that the child finds the list
// whole; its holders never wait for anything while they hold it.
void HoldStreamsForFork() { g_registryLock.lock(); }

void ReleaseStreamsAfterFork() { g_registryLock.unlock(); }

// The child has none of the parent's stream threads: each open stream's core
// forgets its thread and answers as closed, and is kept, never destroyed (what
// its thread was doing at the fork is not known here), so that the child's
// Stream objects still find it.
void ForgetStreamsInChild() {
  static auto* const kForgotten = new std::vector<std::shared_ptr<StreamCore>>();
  for (const auto& core : g_open) {
    core->ForgetThreadInChild();
    kForgotten->push_back(core);
  }
  g_open.clear();
  g_registryLock.unlock();
}
