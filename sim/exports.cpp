// Simulated motion library: the 21 functions of the real library over
// virtual actuators with real state, so that scripts run end to end without
// hardware. Configured through VTENG_SIM_CONFIG (JSON), journalled through
// VTENG_SIM_JOURNAL (JSON Lines). See sim/README.md.
//
// This file holds only the exported entry points; the model behind them is
// device_model.h, its planner motion_profile.h, its configuration
// sim_config.h and its journal journal.h.
#include <chrono>
#include <mutex>
#include <thread>

#include "device_model.h"
#include "vteng/vteng.h"

namespace {

using vsim::Sim;

std::mutex g_lock;

Sim& TheSim() {
  static Sim sim;
  return sim;
}

// One call through the lock: the bus carries it (one call at a time, as a
// serial line does), what the config scripts for this moment happens, the
// model answers, the journal records it.
template <vteng::Fn F, class Member, class... Args>
int Serve(Member member, Args... args) {
  const std::lock_guard<std::mutex> hold(g_lock);
  Sim& sim = TheSim();
  if (sim.CallLatencyMs() > 0.0)
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(sim.CallLatencyMs()));
  sim.Advance();
  const int ret = (sim.*member)(args...);
  if (sim.Journaling()) sim.Journal<F>(ret, args...);
  return ret;
}

}  // namespace

// A list entry's argument names after a first argument: (a, b) gives ", a, b",
// () gives nothing.
#define SIM_AFTER_FIRST(...) __VA_OPT__(, ) __VA_ARGS__
// Each export is the list's own declaration, so its shape is the one the
// module calls; it serves the call with the member of its name. The partial
// fixture compiles them all: its export list leaves some out.
#define SIM_EXPORT(name, params, names, shape) \
  extern "C" int name params { return Serve<vteng::Fn::name>(&Sim::name SIM_AFTER_FIRST names); }
VTENG_FUNCTIONS(SIM_EXPORT)
#undef SIM_EXPORT
#undef SIM_AFTER_FIRST
