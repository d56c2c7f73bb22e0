// Win32 side of the platform contract.
#include <windows.h>
#include <mmsystem.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

namespace plat {
namespace {

// The last Win32 error code that a failing call here recorded. It is one value for the whole
// process, not one per thread, so a failure on one thread can replace another thread's code before
// that thread reads it.
std::uint32_t g_lastError = 0;

// Copies GetLastError at once after the failing call, before any later API call can overwrite it.
void Remember() { g_lastError = GetLastError(); }

// The module's own file name, whatever its length: the buffer grows until
// the name fits rather than being cut at 260 characters.
std::wstring NativeModuleFileName(ModuleInstance instance) {
  if (instance == nullptr) return {};
  // GetModuleFileNameW returns the buffer's full size when it cuts the name short. So a
  // 300-character name in the first 260-slot buffer returns 260, the buffer doubles to 520, and
  // the next call returns 300.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(static_cast<HMODULE>(instance), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      Remember();
      return {};
    }
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    // The sizes go 260, 520 and so on up to 33280. Once a buffer of at least 32768 slots has
    // filled, the loop stops and reports ERROR_INSUFFICIENT_BUFFER.
    if (buffer.size() >= 32768) {  // longer than any path Windows can hand out
      g_lastError = ERROR_INSUFFICIENT_BUFFER;
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

LibHandle NativeOpenLibrary(const wchar_t* path) {
  // A null path loads nothing and returns null.
  HMODULE lib = path != nullptr ? LoadLibraryW(path) : nullptr;
  if (lib == nullptr) Remember();
  return lib;
}

void NativeCloseLibrary(LibHandle lib) {
  if (lib != nullptr) FreeLibrary(static_cast<HMODULE>(lib));
}

void* NativeFindSymbol(LibHandle lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

// The fixed part of the file's VERSIONINFO resource, read from the root block.
bool NativeReadVersionInfo(const wchar_t* path, LibHandle, VersionInfo* out) {
  if (path == nullptr || out == nullptr) return false;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) {
    Remember();
    return false;
  }
  // The block lives in `out` because the pointer that VerQueryValueW answers points into it, so
  // the block must outlive any use of that pointer.
  out->block.assign(size + 1u, 0);
  if (!GetFileVersionInfoW(path, handle, size, out->block.data())) {
    Remember();
    return false;
  }
  void* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" gives the fixed structure. The length check refuses a block too short to
  // hold one.
  if (!VerQueryValueW(out->block.data(), L"\\", &fixed, &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    Remember();
    return false;
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // Each version is a pair of DWORDs with two words in each. For example, MS 0x00020003 and LS
  // 0x00040005 become {2, 3, 4, 5}.
  const DWORD words[4] = {info->dwFileVersionMS, info->dwFileVersionLS, info->dwProductVersionMS,
                          info->dwProductVersionLS};
  std::uint16_t* targets[2] = {out->file, out->product};
  for (int v = 0; v < 2; ++v) {
    targets[v][0] = HIWORD(words[2 * v]);
    targets[v][1] = LOWORD(words[2 * v]);
    targets[v][2] = HIWORD(words[2 * v + 1]);
    targets[v][3] = LOWORD(words[2 * v + 1]);
  }
  return true;
}

bool NativeDocumentsFolder(std::wstring* out) {
  wchar_t folder[MAX_PATH] = {};
  // Any result other than S_OK counts as failure. `out` must not be null because it is written
  // without a check.
  if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return false;
  *out = folder;
  return true;
}

bool NativePathExists(const wchar_t* path) {
  // Any attributes at all count as existing, so a plain file of that name also passes.
  return path != nullptr && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool NativeMakeFolder(const wchar_t* path) {
  // CreateDirectoryW fails on a folder that already exists, and that failure is recorded too.
  // PrepareStorage calls PathExists first for this reason.
  if (path != nullptr && CreateDirectoryW(path, nullptr)) return true;
  Remember();
  return false;
}

NamedLock NativeCreateNamedLock(const wchar_t* name) {
  // FALSE means the caller does not own the mutex on creation. If the name already exists,
  // CreateMutexW opens that mutex instead of making a new one.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) Remember();
  return mutex;
}

void NativeCloseNamedLock(NamedLock lock) {
  if (lock == nullptr) return;
  ReleaseMutex(static_cast<HANDLE>(lock));
  CloseHandle(static_cast<HANDLE>(lock));
}

// Every timeBeginPeriod(1) needs its own timeEndPeriod(1). ProcessResources counts its requests so
// that its destructor can end each one.
void NativeRequestTimerResolution() { timeBeginPeriod(1); }
void NativeReleaseTimerResolution() { timeEndPeriod(1); }

void NativePause(std::uint32_t ms) { Sleep(ms); }

std::uint32_t NativeTickCount() { return GetTickCount(); }

// The performance counter: GetTickCount moves in steps of 10 to 16 ms, too
// coarse for a deadline a few milliseconds long.
std::uint64_t NativeSteadyMicroseconds() {
  LARGE_INTEGER now{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  // Ticks are split into whole seconds and a remainder so that ticks * 1000000 cannot overflow. At
  // 10,000,000 per second, 25,000,003 ticks give 2,000,000 + 500,000 = 2,500,000 µs.
  return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

void NativeAlarmNotice(const wchar_t* text, const wchar_t* caption) {
  MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR);
}

// Answers the recorded code, not the live GetLastError. It stays 0 until a failure here records
// one.
std::uint32_t NativeLastError() { return g_lastError; }

void NativeConsoleWrite(const char* text, std::size_t length) {
  if (text != nullptr && length != 0) std::fwrite(text, 1, length, stdout);
}

bool NativeRaiseThreadPriority() {
  if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) return true;
  Remember();
  return false;
}

// There is no fork on Windows: nothing to prepare for.
void NativeAtFork(void (*)(), void (*)(), void (*)()) {}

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

// g_live is a writable copy: Sys() hands it out so that its entries can be replaced, while
// Native() keeps the originals.
Syscalls g_live = kNative;

std::string Convert(const wchar_t* text, int length) {
  if (length == 0) return {};
  // The first call only measures the converted length and the second fills the string. A size of 0
  // or less gives an empty string.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

Syscalls& Sys() { return g_live; }
const Syscalls& Native() { return kNative; }

// The module of whatever this code is linked into, found from an address in
// it; DllMain records the same handle when a DLL is attached.
ModuleInstance ThisModuleAtLoad() {
  HMODULE self = nullptr;
  // The flags find the module from this function's own address without adding a reference, so
  // nothing needs freeing. If the lookup fails, `self` stays null.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModuleAtLoad), &self);
  return self;
}

wchar_t PathSeparator() { return L'\\'; }
// LibraryPath appends this name after the last separator in the module's own path.
const wchar_t* MotionLibraryFileName() { return L"vteng64.dll"; }

// Console text and the port name are 8-bit text in the process's ANSI code page.
std::string Narrow(const std::wstring& text) { return Convert(text.data(), static_cast<int>(text.size())); }

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The same measure-then-fill pattern as Convert, going the other way.
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), length, out.data(), size);
  return out;
}

}  // namespace plat

// Process attach records the module's own instance handle, where the library
// loader finds it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Only process attach records the instance handle, and every reason answers TRUE.
  if (reason == DLL_PROCESS_ATTACH) ProcessAttach(instance);
  return TRUE;
}
