#include "module/stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group/actuator_group.h"
#include "module/arguments.h"
#include "module/console_text.h"
#include "module/fault_types.h"
#include "module/group_lock.h"
#include "platform/platform.h"
#include "state/module_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lateness of the ticks, in 10 µs buckets up to 100 ms (and one above): the
// median and 99th percentile of a stream that runs for hours in fixed memory.
class LatenessHistogram {
 public:
  void Add(Clock::duration lateness) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(lateness).count();
    const auto bucket = static_cast<std::size_t>(std::clamp<std::int64_t>(us / kBucketUs, 0, kBuckets - 1));
    ++m_counts[bucket];
    ++m_total;
    m_maxUs = std::max<std::int64_t>(m_maxUs, us);
  }
  double PercentileMs(double fraction) const {
    if (m_total == 0) return 0.0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(m_total)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
      seen += m_counts[i];
      // A bucket's upper edge, never above the largest lateness seen.
      if (seen >= rank) return std::min(static_cast<double>((i + 1) * kBucketUs) / 1000.0, MaxMs());
    }
    return MaxMs();
  }
  double MaxMs() const { return static_cast<double>(m_maxUs) / 1000.0; }

 private:
  static constexpr std::int64_t kBucketUs = 10;
  static constexpr std::int64_t kBuckets = 10001;
  std::array<std::uint64_t, kBuckets> m_counts{};
  std::uint64_t m_total = 0;
  std::int64_t m_maxUs = 0;
};

struct StreamStats {
  std::uint64_t framesSent = 0;
  std::uint64_t idleTicks = 0;
  std::uint64_t lateTicks = 0;
  std::uint64_t refusedFrames = 0;
  LatenessHistogram lateness;
};

// Why the stream stopped sending: the first leg the library refused, and the
// alarm the group stored for it (0 when none).
struct StreamFault {
  bool stopped = false;
  int refusedId = -1;
  int alarm = 0;
  int alarmId = -1;  // the ID the alarm was found on; -1 when not known
};

// The C++ side of a stream: the thread, the latest targets and what happened.
class StreamCore {
 public:
  StreamCore(std::vector<int> ids, double rateHz) : m_ids(std::move(ids)), m_period(ToPeriod(rateHz)) {}
  ~StreamCore() { Stop(); }
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const std::vector<int>& Ids() const { return m_ids; }
  void Start() {
    plat::Sys().RequestTimerResolution();
    m_thread = std::thread([this] { Run(); });
  }
  // Idempotent; waits for the thread (at most one frame).
  void Stop() {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping) return;
      m_stopping = true;
      m_giveUp = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
      m_thread.join();
      plat::Sys().ReleaseTimerResolution();
    }
  }
  bool Stopped() {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_stopping;
  }
  void Put(std::vector<double> targets) {
    const std::lock_guard<std::mutex> hold(m_lock);
    m_targets = std::move(targets);
    m_fresh = true;
  }
  StreamFault Fault() {
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_fault;
  }
  template <class Read>
  auto ReadStats(Read read) {
    const std::lock_guard<std::mutex> hold(m_lock);
    return read(m_stats);
  }

 private:
  static Clock::duration ToPeriod(double rateHz) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rateHz));
  }

  // Tick k is due at start + k periods, whatever the earlier ticks took: the
  // schedule never drifts. A late tick runs at once and counts as late when
  // it is more than a period behind.
  void Run() {
    // Ahead of ordinary threads where the system allows it: with every core
    // busy, a tick would otherwise wait for a time slice. Refused, the
    // stream still runs at ordinary priority.
    plat::Sys().RaiseThreadPriority();
    const Clock::time_point start = Clock::now();
    for (std::uint64_t k = 1;; ++k) {
      const Clock::time_point due = start + m_period * static_cast<Clock::rep>(k);
      std::vector<double> targets;
      {
        std::unique_lock<std::mutex> hold(m_lock);
        // Sleeps to the absolute deadline (the monotonic clock's own).
        if (m_wake.wait_until(hold, due, [this] { return m_stopping; })) return;
        if (m_fault.stopped) continue;
        if (!m_fresh) {
          ++m_stats.idleTicks;
          continue;
        }
        targets = m_targets;
        m_fresh = false;
      }
      SendFrame(targets, due);
    }
  }

  // One frame: one hold of the group lock, every leg its own target, every
  // leg tried. A refused leg stops the stream.
  void SendFrame(const std::vector<double>& targets, Clock::time_point due) {
    int refused = -1;
    int alarm = 0;
    Clock::duration lateness{};
    {
      const group_lock::NativeGroupCall call(m_giveUp);
      if (!call.Entered()) return;
      lateness = Clock::now() - due;
      ActuatorGroup* group = g_module.Group();
      for (std::size_t i = 0; i < m_ids.size(); ++i) {
        const bool sent = group != nullptr && group->MoveToMm(targets[i], ActuatorGroup::Move::Now, m_ids[i]);
        if (!sent && refused < 0) refused = m_ids[i];
      }
      if (group != nullptr) alarm = group->StoredAlarm();
    }
    const int alarmId = alarm != 0 ? g_module.board.Group().alarmId : -1;
    const std::lock_guard<std::mutex> hold(m_lock);
    ++m_stats.framesSent;
    m_stats.lateness.Add(lateness);
    if (lateness > m_period) ++m_stats.lateTicks;
    if (refused >= 0) {
      ++m_stats.refusedFrames;
      m_fault = {true, refused, alarm, alarmId};
    }
  }

  const std::vector<int> m_ids;
  const Clock::duration m_period;
  std::thread m_thread;
  std::mutex m_lock;  // guards everything below
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::atomic<bool> m_giveUp{false};  // m_stopping, readable without the lock
  std::vector<double> m_targets;
  bool m_fresh = false;
  StreamFault m_fault;
  StreamStats m_stats;
};

// The open streams, for the exit hook and for refusing an ID streamed twice.
std::mutex g_registryLock;
std::vector<StreamCore*> g_open;

void Register(StreamCore* core) {
  const std::lock_guard<std::mutex> hold(g_registryLock);
  g_open.push_back(core);
}

void Unregister(StreamCore* core) {
  const std::lock_guard<std::mutex> hold(g_registryLock);
  std::erase(g_open, core);
}

// The first of `ids` that an open stream already sends to, or -1.
int AlreadyStreamed(const IdList& ids) {
  const std::lock_guard<std::mutex> hold(g_registryLock);
  for (const StreamCore* open : g_open) {
    for (int id : ids) {
      if (std::find(open->Ids().begin(), open->Ids().end(), id) != open->Ids().end()) return id;
    }
  }
  return -1;
}

// ---- the Python type ---------------------------------------------------------

struct StreamObject {
  PyObject_HEAD StreamCore* core;  // null once closed
  double rateHz;
};

StreamObject* AsStream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

// Stops the thread without holding the interpreter (it never needs it, but
// other Python threads should not wait a frame for it).
void StopAndForget(StreamObject* s) {
  StreamCore* core = s->core;
  if (core == nullptr) return;
  s->core = nullptr;
  Py_BEGIN_ALLOW_THREADS core->Stop();
  Py_END_ALLOW_THREADS Unregister(core);
  delete core;
}

// Raises what stopped the stream: the stored servo alarm, or the refused leg.
PyObject* RaiseFault(const StreamFault& fault) {
  if (fault.alarm != 0) return RaiseServoAlarm(fault.alarmId, fault.alarm);
  PyErr_Format(PyExc_RuntimeError, "Stream stopped: actuator %d refused its target", fault.refusedId);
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

PyObject* StreamNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kKeywords[] = {"ids", "rate_hz", nullptr};
  PyObject* idsGiven = nullptr;
  PyObject* rateGiven = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kKeywords), &idsGiven, &rateGiven)) {
    return nullptr;
  }
  if (g_module.Group() == nullptr || !g_module.Group()->IsReady()) {
    PyErr_SetString(PyExc_RuntimeError, "Stream needs a platform brought up by init and ready");
    return nullptr;
  }
  IdList ids;
  double rateHz = 100.0;
  if (!IsSequence(idsGiven)) {
    PyErr_SetString(PyExc_TypeError, "Wrong ids must be a sequence of IDs");
    return nullptr;
  }
  if (!ReadIds(idsGiven, kMethodIds, ids) || (rateGiven != nullptr && !ReadRate(rateGiven, rateHz))) return nullptr;
  if (const int taken = AlreadyStreamed(ids); taken >= 0) {
    PyErr_Format(PyExc_ValueError, "Wrong ID %d is already streamed by another Stream", taken);
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    auto core = std::make_unique<StreamCore>(std::vector<int>(ids.begin(), ids.end()), rateHz);
    core->Start();
    AsStream(self)->core = core.release();
  } catch (const std::exception& e) {
    Py_DECREF(self);
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  AsStream(self)->rateHz = rateHz;
  Register(AsStream(self)->core);
  return self;
}

void StreamDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  StopAndForget(AsStream(self));
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

PyObject* StreamPut(PyObject* self, PyObject* targets) {
  console_text::Flush();
  StreamCore* core = AsStream(self)->core;
  if (core == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Stream is closed");
    return nullptr;
  }
  if (const StreamFault fault = core->Fault(); fault.stopped) return RaiseFault(fault);
  MillimetreList mms;
  if (!IsSequence(targets)) {
    PyErr_SetString(PyExc_TypeError, "Wrong mm must be a sequence of millimetres, one per ID");
    return nullptr;
  }
  if (!ReadMillimetres(targets, core->Ids().size(), mms)) return nullptr;
  core->Put(std::vector<double>(mms.begin(), mms.end()));
  Py_RETURN_NONE;
}

PyObject* StreamClose(PyObject* self, PyObject*) {
  console_text::Flush();
  StreamCore* core = AsStream(self)->core;
  if (core == nullptr) Py_RETURN_NONE;
  const StreamFault fault = core->Fault();
  StopAndForget(AsStream(self));
  if (fault.stopped) return RaiseFault(fault);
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
    StopAndForget(AsStream(self));
    Py_RETURN_FALSE;
  }
  PyObject* closed = StreamClose(self, nullptr);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_FALSE;
}

bool SetItem(PyObject* dict, const char* key, PyObject* value) {
  const bool set = value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
  Py_XDECREF(value);
  return set;
}

PyObject* StreamStatsDict(PyObject* self, PyObject*) {
  console_text::Flush();
  StreamCore* core = AsStream(self)->core;
  if (core == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Stream is closed");
    return nullptr;
  }
  struct Copy {
    unsigned long long frames, idle, late, refused;
    double median, p99, max;
  };
  const Copy c = core->ReadStats([](const StreamStats& s) {
    return Copy{s.framesSent,
                s.idleTicks,
                s.lateTicks,
                s.refusedFrames,
                s.lateness.PercentileMs(0.5),
                s.lateness.PercentileMs(0.99),
                s.lateness.MaxMs()};
  });
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  const bool ok = SetItem(dict, "frames_sent", PyLong_FromUnsignedLongLong(c.frames)) &&
                  SetItem(dict, "idle_ticks", PyLong_FromUnsignedLongLong(c.idle)) &&
                  SetItem(dict, "late_ticks", PyLong_FromUnsignedLongLong(c.late)) &&
                  SetItem(dict, "lateness_median_ms", PyFloat_FromDouble(c.median)) &&
                  SetItem(dict, "lateness_p99_ms", PyFloat_FromDouble(c.p99)) &&
                  SetItem(dict, "lateness_max_ms", PyFloat_FromDouble(c.max)) &&
                  SetItem(dict, "refused_frames", PyLong_FromUnsignedLongLong(c.refused));
  if (!ok) Py_CLEAR(dict);
  return dict;
}

PyObject* StreamIds(PyObject* self, void*) {
  StreamCore* core = AsStream(self)->core;
  if (core == nullptr) return PyTuple_New(0);
  PyObject* ids = PyTuple_New(static_cast<Py_ssize_t>(core->Ids().size()));
  for (std::size_t i = 0; ids != nullptr && i < core->Ids().size(); ++i) {
    PyObject* id = PyLong_FromLong(core->Ids()[i]);
    if (id == nullptr) {
      Py_CLEAR(ids);
      break;
    }
    PyTuple_SetItem(ids, static_cast<Py_ssize_t>(i), id);
  }
  return ids;
}

PyObject* StreamRate(PyObject* self, void*) { return PyFloat_FromDouble(AsStream(self)->rateHz); }

PyObject* StreamClosed(PyObject* self, void*) { return PyBool_FromLong(AsStream(self)->core == nullptr); }

PyMethodDef g_streamMethods[] = {
    {"put", StreamPut, METH_O,
     "put($self, mm, /)\n--\n\nTargets in millimetres, one per ID in the order of ids; the next tick sends them."},
    {"close", StreamClose, METH_NOARGS,
     "close($self, /)\n--\n\nStops sending; raises what stopped the stream, if a fault did."},
    {"stats", StreamStatsDict, METH_NOARGS, "stats($self, /)\n--\n\nFrames, idle and late ticks, lateness in ms."},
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
      {Py_tp_doc, const_cast<char*>("Stream(ids, rate_hz=100)\n--\n\nSends the latest targets of `ids` as one frame "
                                    "at a fixed rate from a native thread of the module.")},
      {0, nullptr},
  };
  static PyType_Spec streamType = {"vtscn.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&streamType);
}

void CloseAllStreams() {
  std::vector<StreamCore*> open;
  {
    const std::lock_guard<std::mutex> hold(g_registryLock);
    open = g_open;
  }
  for (StreamCore* core : open) core->Stop();
}
