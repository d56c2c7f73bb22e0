// POSIX (Linux) side of the platform contract.
#include "platform.h"
#include "sequence_lock.h"
#include "user_dirs.h"
#include "version_note.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace plat {
namespace {

// Per thread, as the OS's own last error is: the stream's thread and the
// interpreter's threads each read back what their own call set.
thread_local std::uint32_t g_lastError = 0;

void Remember(int error) { g_lastError = static_cast<std::uint32_t>(error); }

std::wstring NativeModuleFileName(ModuleInstance instance) {
  Dl_info info{};
  if (instance == nullptr || dladdr(instance, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    Remember(ENOENT);
    return {};
  }
  // The main program may be recorded by a relative name; make it whole.
  char* full = realpath(info.dli_fname, nullptr);
  std::string path = full != nullptr ? full : info.dli_fname;
  std::free(full);
  return Widen(path);
}

LibHandle NativeOpenLibrary(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') {
    Remember(EINVAL);
    return nullptr;
  }
  const std::string file = Narrow(path);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    Remember(errno);
    return nullptr;
  }
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) Remember(ENOEXEC);  // there, but not a loadable library
  return lib;
}

// dlsym takes the loader's lock and hashes the name on every call, which
// costs as much as the rest of a command. While a library stays loaded its
// answer for a name can't change, so the answers for the library last asked
// are kept until it is closed. Lookups by the core still happen at every call.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The core names a function by the same constant text at every call (the
// entry's contract), so an answer is first looked for by the text's address,
// without reading the text: hashing or comparing it was most of the cost of
// a lookup. A new address is looked for by the name's contents.
struct RecentName {
  std::atomic<const char*> name{nullptr};  // the address asked with
  std::atomic<void*> address{nullptr};
};

// Changes to the memo are made one at a time (under `taken`, never contended:
// lookups come from the thread holding the group lock). The lookup at every
// library call takes nothing: it reads the library and the slot between two
// reads of `version`, odd while a change is under way, and falls back to the
// held path when they differ, so it never uses a slot half written.
struct SymbolMemo {
  static constexpr std::size_t kRecent = 64;
  std::atomic_flag taken = ATOMIC_FLAG_INIT;
  seqlock::Version version{0};
  std::atomic<LibHandle> lib{nullptr};
  std::array<RecentName, kRecent> recent{};

  static std::size_t SlotOf(const char* name) { return (reinterpret_cast<std::uintptr_t>(name) >> 2) % kRecent; }
};
// Set up before the program runs: no guard to pass at each call.
constinit SymbolMemo g_memo;

// Holds the memo for a change, with the version odd meanwhile.
class MemoChange {
 public:
  MemoChange() {
    while (g_memo.taken.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    m_before = seqlock::BeginWrite(g_memo.version);
  }
  ~MemoChange() {
    seqlock::EndWrite(g_memo.version, m_before);
    g_memo.taken.clear(std::memory_order_release);
  }
  MemoChange(const MemoChange&) = delete;
  MemoChange& operator=(const MemoChange&) = delete;

 private:
  std::uint32_t m_before = 0;
};

using AnswersByName = std::unordered_map<std::string, void*, NameHash, std::equal_to<>>;
AnswersByName& ByName() {
  static AnswersByName found;
  return found;
}

// Within a change.
void ForgetAnswers() {
  ByName().clear();
  for (RecentName& slot : g_memo.recent) {
    slot.name.store(nullptr, std::memory_order_relaxed);
    slot.address.store(nullptr, std::memory_order_relaxed);
  }
}

// A name not asked for at this address since the library was loaded. Kept
// apart so that the lookup at every call stays short.
[[gnu::noinline]] void* LookUpByName(LibHandle lib, const char* name) {
  const MemoChange change;
  if (g_memo.lib.load(std::memory_order_relaxed) != lib) {
    ForgetAnswers();
    g_memo.lib.store(lib, std::memory_order_relaxed);
  }
  AnswersByName& found = ByName();
  auto known = found.find(std::string_view(name));
  if (known == found.end()) known = found.emplace(name, dlsym(lib, name)).first;
  RecentName& slot = g_memo.recent[SymbolMemo::SlotOf(name)];
  slot.name.store(name, std::memory_order_relaxed);
  slot.address.store(known->second, std::memory_order_relaxed);
  return known->second;
}

void NativeCloseLibrary(LibHandle lib) {
  if (lib == nullptr) return;
  {
    const MemoChange change;
    if (g_memo.lib.load(std::memory_order_relaxed) == lib) {
      g_memo.lib.store(nullptr, std::memory_order_relaxed);
      ForgetAnswers();
    }
  }
  dlclose(lib);
}

void* NativeFindSymbol(LibHandle lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  const std::uint32_t before = seqlock::BeginRead(g_memo.version);
  const RecentName& slot = g_memo.recent[SymbolMemo::SlotOf(name)];
  const bool known =
      g_memo.lib.load(std::memory_order_relaxed) == lib && slot.name.load(std::memory_order_relaxed) == name;
  void* address = slot.address.load(std::memory_order_relaxed);
  if (known && seqlock::Unchanged(g_memo.version, before)) return address;
  return LookUpByName(lib, name);
}

// The loaded object whose note segments are searched for the version note.
struct NoteSearch {
  ElfW(Addr) base;
  const char* name;
  VersionInfo* out;
  bool found;
};

int VisitObject(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<NoteSearch*>(data);
  if (info->dlpi_addr != search->base) return 0;
  if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, search->name) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    if (auto version = FindVersionNote({notes, ph.p_memsz}, ph.p_align)) {
      *search->out = std::move(*version);
      search->found = true;
      return 1;
    }
  }
  return 1;  // the right object, without the note
}

bool NativeReadVersionInfo(const wchar_t*, LibHandle lib, VersionInfo* out) {
  struct link_map* map = nullptr;
  if (lib == nullptr || out == nullptr || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    Remember(EINVAL);
    return false;
  }
  NoteSearch search{map->l_addr, map->l_name, out, false};
  dl_iterate_phdr(VisitObject, &search);
  if (!search.found) Remember(ENODATA);
  return search.found;
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole of a small text file; empty when it can't be read. Plain C
// stdio: C++ streams would pull the whole locale machinery into the
// interpreter's process for one small file.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "r"));
  if (file == nullptr) return text;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  return text;
}

// Where the user's configuration files live: $XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config.
std::string ConfigFolder(const std::string& home) {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  return (configHome != nullptr && configHome[0] == '/') ? std::string(configHome) : home + "/.config";
}

// Documents folder as the XDG user-dirs file names it, else ~/Documents.
bool NativeDocumentsFolder(std::wstring* out) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    Remember(ENOENT);
    return false;
  }
  const std::string homeDir = home;
  *out = Widen(DocumentsFromUserDirs(ReadSmallFile(ConfigFolder(homeDir) + "/user-dirs.dirs"), homeDir));
  return true;
}

bool NativePathExists(const wchar_t* path) {
  struct stat st {};
  return path != nullptr && stat(Narrow(path).c_str(), &st) == 0;
}

bool NativeMakeFolder(const wchar_t* path) {
  if (path != nullptr && mkdir(Narrow(path).c_str(), 0777) == 0) return true;
  Remember(errno);
  return false;
}

// A POSIX named semaphore stands in for the named mutex: created at load,
// closed at unload, never waited on and never unlinked, so every process that
// loads the module shares the one object.
NamedLock NativeCreateNamedLock(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  std::string semName = "/";
  semName += Narrow(name);
  sem_t* sem = sem_open(semName.c_str(), O_CREAT, 0600, 1);
  if (sem == SEM_FAILED) {
    Remember(errno);
    return nullptr;
  }
  return sem;
}

void NativeCloseNamedLock(NamedLock lock) {
  if (lock != nullptr) sem_close(static_cast<sem_t*>(lock));
}

void NativeRequestTimerResolution() {}  // the scheduler already sleeps to the millisecond
void NativeReleaseTimerResolution() {}

void NativePause(std::uint32_t ms) {
  struct timespec left {
    static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
  };
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::uint32_t NativeTickCount() {
  struct timespec now {};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint64_t NativeSteadyMicroseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// A desktop message box has no place in a headless process: the notice is
// one line on stderr and never blocks.
void NativeAlarmNotice(const wchar_t* text, const wchar_t* caption) {
  const std::string line =
      Narrow(caption != nullptr ? caption : L"") + ": " + Narrow(text != nullptr ? text : L"") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::uint32_t NativeLastError() { return g_lastError; }

void NativeConsoleWrite(const char* text, std::size_t length) {
  if (text != nullptr && length != 0) std::fwrite(text, 1, length, stdout);
}

// The lowest real-time priority: ahead of every ordinary thread, behind any
// real-time work the system has of its own. The thread sleeps between ticks,
// so it never takes a core away for longer than a frame.
bool NativeRaiseThreadPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (error != 0) Remember(error);
  return error == 0;
}

// The memo's lock is held across fork(), so that the child finds the memo
// whole whatever thread of the parent was looking a name up.
void HoldMemoForFork() {
  while (g_memo.taken.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}
void ReleaseMemoAfterFork() { g_memo.taken.clear(std::memory_order_release); }

void NativeAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  static const int kMemoHandled = pthread_atfork(HoldMemoForFork, ReleaseMemoAfterFork, ReleaseMemoAfterFork);
  static_cast<void>(kMemoHandled);
  pthread_atfork(prepare, parent, child);
}

constexpr Syscalls kNative = {
    .ModuleFileName = NativeModuleFileName,
    .OpenLibrary = NativeOpenLibrary,
    .CloseLibrary = NativeCloseLibrary,
    .FindSymbol = NativeFindSymbol,
    .ReadVersionInfo = NativeReadVersionInfo,
    .DocumentsFolder = NativeDocumentsFolder,
    .PathExists = NativePathExists,
    .MakeFolder = NativeMakeFolder,
    .CreateNamedLock = NativeCreateNamedLock,
    .CloseNamedLock = NativeCloseNamedLock,
    .RequestTimerResolution = NativeRequestTimerResolution,
    .ReleaseTimerResolution = NativeReleaseTimerResolution,
    .Pause = NativePause,
    .TickCount = NativeTickCount,
    .SteadyMicroseconds = NativeSteadyMicroseconds,
    .AlarmNotice = NativeAlarmNotice,
    .LastError = NativeLastError,
    .ConsoleWrite = NativeConsoleWrite,
    .RaiseThreadPriority = NativeRaiseThreadPriority,
    .AtFork = NativeAtFork,
};

Syscalls g_live = kNative;

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Syscalls& Sys() { return g_live; }
const Syscalls& Native() { return kNative; }

ModuleInstance ThisModuleAtLoad() { return reinterpret_cast<void*>(&ThisModuleAtLoad); }

wchar_t PathSeparator() { return L'/'; }
const wchar_t* MotionLibraryFileName() { return L"vteng64.so"; }

std::string Narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(out, static_cast<std::uint32_t>(c));
  return out;
}

std::wstring Widen(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    std::uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out += static_cast<wchar_t>(0xFFFD);  // a stray byte; resynchronise on the next one
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace plat
