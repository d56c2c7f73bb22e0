// What the host of the core lends it: the program the core runs in (the
// Python interpreter, through the module's bridge) may need to run while the
// core talks to the motion library or waits, and may hear the user ask to
// stop. One struct for all of it, set once by the host; tests set it for the
// life of a ScopedHost. Every entry may be null: the core then pauses with the
// OS table's Pause, never hears a stop, and does nothing around a call.
#pragma once

#include <cstdint>

namespace host {

struct Hooks {
  // Pauses about `ms` milliseconds in the host's way (the bridge: with the
  // interpreter released, retaking it every 20 ms to hear Ctrl-C). Called by
  // every wait of the group, by the thread holding the group lock. It passes
  // the pause itself on to plat::Sys().Pause.
  void (*pause)(std::uint32_t ms) = nullptr;
  // Whether the user asked to stop waiting (an interrupt heard during a
  // pause); waits ask after every pause and give up on true.
  bool (*stopRequested)() = nullptr;
  // Called before every call into the motion library (which may talk to
  // hardware for a millisecond or more), so that the host can let other work
  // go on meanwhile (the bridge releases the interpreter lock, once per call
  // of the module).
  void (*beforeLibraryCall)() = nullptr;
};

// The live hooks, writable by the host.
Hooks& Live();

inline void Pause(std::uint32_t ms);
inline bool StopRequested() { return Live().stopRequested != nullptr && Live().stopRequested(); }
inline void BeforeLibraryCall() {
  if (Live().beforeLibraryCall != nullptr) Live().beforeLibraryCall();
}

// Puts the hooks back as it found them; for tests.
class ScopedHost {
 public:
  explicit ScopedHost(const Hooks& hooks) : m_previous(Live()) { Live() = hooks; }
  ~ScopedHost() { Live() = m_previous; }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Hooks m_previous;
};

}  // namespace host

#include "platform/platform.h"

inline void host::Pause(std::uint32_t ms) {
  if (Live().pause != nullptr) {
    Live().pause(ms);
  } else {
    plat::Sys().Pause(ms);
  }
}
