// The narrow contract between the portable core and the operating system.
//
// Every service the core needs from the OS goes through the table returned by
// plat::Sys(). One file per OS (platform_posix.cpp, platform_win32.cpp) fills
// it; the build compiles exactly one of them. The table is a contract: each
// entry below says when the core calls it, from which thread, what it
// answers, and who replaces it.
//
// Threads: the core runs on whichever thread calls into the module. Every
// entry used by a device method is called with the module's group lock held
// and usually with the interpreter lock released (see src/module/bridge.h),
// so at most one thread is inside the group's entries at a time; entries
// never call back into the core, and none may take the interpreter lock
// unless it says so.
//
// Who replaces entries, and how:
//  - tests and the stand-in library (tests/unit/fake_library.*): single
//    entries for the life of a ScopedOverride (a virtual clock and pause, a
//    failing symbol lookup, a captured console and alarm notice);
//  - fault injection (tests/unit/test_hardening.cpp, fuzz/): entries that
//    fail or throw, to show the core survives them;
//  - the interpreter bridge (bridge::Install, once per process at module
//    initialisation): ConsoleWrite and AlarmNotice, so that the text reaches
//    sys.stdout and sys.stderr. It keeps the entries it replaces and passes
//    calls on to them. What the bridge lends the core otherwise (its pause,
//    Ctrl-C heard, the interpreter released around library calls) is not an
//    OS service: it goes through host::Hooks (host.h).
// A replacement keeps the entry's contract: same answers for the same cases,
// no exception unless the entry says one may escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace plat {

using LibHandle = void*;       // a loaded dynamic library
using ModuleInstance = void*;  // identifies the module's own file
using NamedLock = void*;       // the process-spanning named lock object

// Version record of a motion library: the raw block as the OS hands it out,
// and the eight version words decoded from it.
struct VersionInfo {
  std::vector<unsigned char> block;
  std::uint16_t file[4] = {0, 0, 0, 0};     // major, minor, build, revision
  std::uint16_t product[4] = {0, 0, 0, 0};  // major, minor, build, revision
};

struct Syscalls {
  // Full path of the file that holds `instance`; empty when it can't be found.
  // Called once per process, the first time the motion library's path is
  // wanted (at the first init). Replaced by tests that place the module in a
  // folder of their own.
  std::wstring (*ModuleFileName)(ModuleInstance instance);
  // Loads a library by full path; null on failure (LastError tells why).
  // Called at each bring-up (init), under the group lock. The stand-in
  // library replaces it (and the three below) to answer with itself.
  LibHandle (*OpenLibrary)(const wchar_t* path);
  // Unloads what OpenLibrary loaded; never called with null. Called when the
  // group closes (terminate, a new init, the exit hook), never at static
  // destruction, where unloading is unsafe.
  void (*CloseLibrary)(LibHandle lib);
  // Address of an exported function, or null. Called before every library
  // call (nothing is cached), so it must be cheap; fault injection makes it
  // answer null to show a missing function is survived. `name` is constant
  // text that lives as long as the process (the call layer passes the
  // interface's own names), so an answer may be kept by the text's address.
  void* (*FindSymbol)(LibHandle lib, const char* name);
  // Reads the version record of the library loaded from `path` as `lib`.
  // False when it has none or it can't be read. Called once per load.
  bool (*ReadVersionInfo)(const wchar_t* path, LibHandle lib, VersionInfo* out);
  // The current user's Documents folder; false when there is none. Called
  // at init to prepare the storage folder; may throw (std::bad_alloc), which
  // the caller turns into "no storage".
  bool (*DocumentsFolder)(std::wstring* out);
  // Whether a file or folder exists, and making a folder (false when it
  // can't be made). Called at init, after DocumentsFolder.
  bool (*PathExists)(const wchar_t* path);
  bool (*MakeFolder)(const wchar_t* path);
  // Creates (or opens) the named lock; null on failure. Never acquired: it
  // only marks the module as loaded. Called once, at the module's
  // initialisation, with the interpreter lock held.
  NamedLock (*CreateNamedLock)(const wchar_t* name);
  // Gives the named lock back; called once at unload, never with null.
  void (*CloseNamedLock)(NamedLock lock);
  // Asks for 1 ms scheduler granularity, at initialisation and each init;
  // every request is given back at unload, one Release per Request.
  void (*RequestTimerResolution)();
  void (*ReleaseTimerResolution)();
  // Sleeps about `ms` milliseconds. Called by every wait of the group
  // (bring-up, a move's completion) through the host's pause (host.h), under
  // the group lock with the interpreter lock released; tests replace it with
  // a virtual clock that advances TickCount instead of sleeping.
  void (*Pause)(std::uint32_t ms);
  // Milliseconds since an arbitrary start, wrapping at 2^32; only
  // differences are meaningful. Called by waits (under the group lock) and
  // by get_device_info("ticks"); replaced by tests' virtual clocks.
  std::uint32_t (*TickCount)();
  // Microseconds of a steady clock since an arbitrary start: it never goes
  // back nor jumps with the wall clock, and ticks finer than TickCount;
  // only differences are meaningful. Read by waits that end at a deadline
  // (submit_check's timeout), once per poll round, under the group lock;
  // replaced by tests' virtual clocks together with Pause.
  std::uint64_t (*SteadyMicroseconds)();
  // Tells the user about a servo alarm (on Windows a message box, which
  // blocks until it is closed; on POSIX a line on standard error). Called by
  // the group's alarm check, under the group lock. Must not be called with a
  // null text. The stand-in library captures it; the bridge may replace it.
  void (*AlarmNotice)(const wchar_t* text, const wchar_t* caption);
  // The error of the last failed call above, for reports.
  std::uint32_t (*LastError)();
  // The process's own standard output as the C runtime keeps it; not
  // flushed. Every console line of the core goes through it (console.h),
  // from the calling thread, possibly without the interpreter lock. The
  // stand-in library captures it; the bridge may replace it.
  void (*ConsoleWrite)(const char* text, std::size_t length);
  // Asks that the calling thread run ahead of ordinary threads when it
  // wakes (POSIX: real-time scheduling at the lowest real-time priority;
  // Windows: time-critical priority), so that a periodic sender is not kept
  // waiting for a time slice while the cores are busy. True when granted; an
  // unprivileged POSIX process is usually refused and the thread stays as it
  // was. Called once by the native stream's thread as it starts.
  bool (*RaiseThreadPriority)();
  // Has `prepare` run in the forking thread just before the process forks,
  // then `parent` in the parent and `child` in the child (whose only thread
  // is the one that forked) just after; once per process, by the interpreter
  // bridge at the module's first initialisation. The handlers run with no
  // interpreter call allowed (the interpreter itself is between states) and
  // stay for the life of the process. POSIX: pthread_atfork, after this
  // file's own handlers for what it keeps; Windows has no fork and ignores it.
  void (*AtFork)(void (*prepare)(), void (*parent)(), void (*child)());
};

// The live table. Writable so that its users (above) can replace single
// entries; written only between calls into the core, never during one.
Syscalls& Sys();
// The OS's own entries, for a replacement that passes calls on to the real
// service.
const Syscalls& Native();

// Replaces entries of the live table for as long as it lives, then puts the
// whole table back as it found it. Overrides therefore nest: an inner one
// (a stand-in library inside a test fixture that has its own) undoes only
// what changed during its life and leaves the outer one in place.
class ScopedOverride {
 public:
  // Keeps the table as it is now; entries may then be set through Sys().
  ScopedOverride() : m_previous(Sys()) {}
  // Replaces one entry: ScopedOverride clock(&Syscalls::TickCount, Virtual);
  template <class Entry>
  ScopedOverride(Entry Syscalls::*entry, std::type_identity_t<Entry> replacement) : ScopedOverride() {
    Sys().*entry = replacement;
  }
  ~ScopedOverride() { Sys() = m_previous; }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Syscalls m_previous;
};

// Identifies the file this code is linked into (the module, or a test
// program) by an address in it; never null. The core asks for it the first
// time it needs the module's own file and has no instance recorded: always
// on POSIX, and on Win32 only if DllMain's process attach did not already
// record the instance handle the loader passed in (the same one).
ModuleInstance ThisModuleAtLoad();

// Separator between folder names in a path.
wchar_t PathSeparator();
// File name of the motion library that is looked for beside the module.
const wchar_t* MotionLibraryFileName();

// Text conversions between the core's wide paths and the 8-bit text that
// consoles and the OS's narrow interfaces take (UTF-8 on POSIX).
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

}  // namespace plat

// Provided by the core: records the module's own instance. Called only on
// Win32, from DllMain's process attach, under the loader lock (so it does no
// more than store the handle); POSIX never calls it.
void ProcessAttach(plat::ModuleInstance instance);
