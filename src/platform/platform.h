// The narrow contract between the portable core and the operating system.
//
// Every service the core needs from the OS goes through the table returned by
// plat::Sys(). One file per OS (platform_posix.cpp, platform_win32.cpp) fills
// it; the build compiles exactly one of them. Tests replace single entries
// (a virtual clock, a failing symbol lookup, a captured console) for the life
// of a ScopedOverride, so no mock framework and no OS switch is needed
// anywhere else.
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
  std::wstring (*ModuleFileName)(ModuleInstance instance);
  // Loads a library by full path; null on failure (LastError tells why).
  LibHandle (*OpenLibrary)(const wchar_t* path);
  void (*CloseLibrary)(LibHandle lib);
  // Address of an exported function, or null.
  void* (*FindSymbol)(LibHandle lib, const char* name);
  // Reads the version record of the library loaded from `path` as `lib`.
  // False when it has none or it can't be read.
  bool (*ReadVersionInfo)(const wchar_t* path, LibHandle lib, VersionInfo* out);
  // The current user's Documents folder; false when there is none.
  bool (*DocumentsFolder)(std::wstring* out);
  bool (*PathExists)(const wchar_t* path);
  bool (*MakeFolder)(const wchar_t* path);
  // Creates (or opens) the named lock; null on failure. Never acquired.
  NamedLock (*CreateNamedLock)(const wchar_t* name);
  void (*CloseNamedLock)(NamedLock lock);
  void (*RequestTimerResolution)();  // 1 ms scheduler granularity
  void (*ReleaseTimerResolution)();  // gives one such request back
  void (*Pause)(std::uint32_t ms);
  // Whether the user asked the process to stop what it is waiting for (an
  // interrupt heard during a pause); waits check it after every pause.
  bool (*StopRequested)();
  std::uint32_t (*TickCount)();  // milliseconds since start, wraps at 2^32
  // Tells the user about a servo alarm. Must not be called with a null text.
  void (*AlarmNotice)(const wchar_t* text, const wchar_t* caption);
  std::uint32_t (*LastError)();  // the error of the last failed call above
  // The process's own standard output as the C runtime keeps it; not flushed.
  void (*ConsoleWrite)(const char* text, std::size_t length);
};

// The live table. Writable so that tests can replace single entries.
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
// program) by an address in it; never null. The core records it at load; on
// Win32, DllMain's process attach then records the instance handle the
// loader passes in, which is the same one.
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

// Provided by the core: records the module's own instance. Called at load
// with ThisModuleAtLoad(), and on Win32 again from DllMain's process attach.
void ProcessAttach(plat::ModuleInstance instance);
