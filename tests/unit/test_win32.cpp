// What only the Win32 platform layer shows, run under Wine: the Documents
// folder from the shell, the named mutex seen by a second process, and a
// module path far beyond 260 characters.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "state/module_state.h"
#include "platform/platform.h"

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

TEST(Win32, AModuleInADeepFolderIsNamedWholeOrNotAtAll) {
  const std::wstring root = L"\\\\?\\" + fs::temp_directory_path().wstring() + L"vtscn-deep";
  std::wstring folder = root;
  while (folder.size() < 400) folder += L"\\" + std::wstring(50, L'd');
  fs::create_directories(folder);
  const std::wstring copy = folder + L"\\" + plat::MotionLibraryFileName();
  ASSERT_TRUE(CopyFileW((BuildFolder() + L"\\" + plat::MotionLibraryFileName()).c_str(), copy.c_str(), FALSE));
  plat::LibHandle lib = plat::Sys().OpenLibrary(copy.c_str());
  if (lib != nullptr) {
    const std::wstring name = plat::Sys().ModuleFileName(lib);
    // Either the whole name (the buffer grows past 260) or a clean refusal.
    std::printf("deep module path (%zu characters): %s\n", copy.size(),
                name.empty() ? "refused cleanly" : "found whole");
    if (!name.empty()) {
      EXPECT_GE(name.size(), copy.size() - 4) << "never cut at 260 characters";
      EXPECT_EQ(name.substr(name.size() - 12), std::wstring(L"\\") + plat::MotionLibraryFileName());
    }
    plat::Sys().CloseLibrary(lib);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
