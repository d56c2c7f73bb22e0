// What only the Win32 platform layer shows, run under Wine: the Documents
// folder from the shell, the named mutex seen by a second process, and a
// module path far beyond 260 characters named whole.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "state/module_state.h"

namespace fs = std::filesystem;

namespace {

std::wstring BuildFolder() {
  const std::wstring self = plat::Sys().ModuleFileName(plat::ThisModuleAtLoad());
  return self.substr(0, self.find_last_of(L'\\'));
}

TEST(Win32, DocumentsFolderComesFromTheShellAndGetsBothStorageFolders) {
  wchar_t shell[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, shell), S_OK);
  std::wstring documents;
  ASSERT_TRUE(plat::Sys().DocumentsFolder(&documents));
  EXPECT_EQ(documents, shell);
  fs::create_directories(documents);  // a fresh prefix may not have made it yet

  ProcessResources globals;
  ASSERT_EQ(globals.PrepareStorage(), 0);
  EXPECT_NE(GetFileAttributesW((documents + L"\\rurozazo").c_str()), INVALID_FILE_ATTRIBUTES);
  const DWORD cfg = GetFileAttributesW((documents + L"\\rurozazo\\cfg").c_str());
  ASSERT_NE(cfg, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(cfg & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Win32, ASecondProcessOpensTheMutexTheFirstHolds) {
  g_process.TakeNamedLock();
  ASSERT_TRUE(g_process.HoldsNamedLock());
  std::wstring probe = BuildFolder() + L"\\win_mutex_probe.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(probe.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);
}

// A folder tree that is gone when the test ends, however it ends.
class TemporaryTree {
 public:
  explicit TemporaryTree(std::wstring root) : m_root(std::move(root)) {}
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;
  ~TemporaryTree() {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  const std::wstring& Root() const { return m_root; }

 private:
  std::wstring m_root;
};

// A library opened through the platform layer, closed when the test ends.
class OpenedLibrary {
 public:
  explicit OpenedLibrary(const std::wstring& path) : m_lib(plat::Sys().OpenLibrary(path.c_str())) {}
  OpenedLibrary(const OpenedLibrary&) = delete;
  OpenedLibrary& operator=(const OpenedLibrary&) = delete;
  ~OpenedLibrary() { plat::Sys().CloseLibrary(m_lib); }
  plat::LibHandle Get() const { return m_lib; }

 private:
  plat::LibHandle m_lib;
};

// The name Windows gives back may drop the \\?\ prefix the load used.
std::wstring WithoutLongPathPrefix(const std::wstring& path) {
  const std::wstring prefix = L"\\\\?\\";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// The module finds its motion library beside itself from its own file name,
// read into a buffer that must grow past 260 characters: a name cut there,
// or none at all, sends the loader to the wrong file or to none.
TEST(Win32, AModuleInADeepFolderIsNamedWhole) {
  TemporaryTree tree(L"\\\\?\\" + fs::temp_directory_path().wstring() + L"vtscn-deep");
  std::wstring folder = tree.Root();
  while (folder.size() < 400) folder += L"\\" + std::wstring(50, L'd');
  fs::create_directories(folder);
  const std::wstring copy = folder + L"\\" + plat::MotionLibraryFileName();
  ASSERT_TRUE(CopyFileW((BuildFolder() + L"\\" + plat::MotionLibraryFileName()).c_str(), copy.c_str(), FALSE));

  OpenedLibrary lib(copy);
  ASSERT_NE(lib.Get(), nullptr) << "a library " << copy.size() << " characters deep was not loaded (error "
                                << plat::Sys().LastError() << ")";
  const std::wstring name = plat::Sys().ModuleFileName(lib.Get());
  ASSERT_FALSE(name.empty()) << "no name for a loaded library (error " << plat::Sys().LastError() << ")";
  EXPECT_EQ(WithoutLongPathPrefix(name), WithoutLongPathPrefix(copy))
      << "named with " << name.size() << " characters of " << copy.size();
}

}  // namespace
