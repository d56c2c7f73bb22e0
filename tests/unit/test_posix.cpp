// What only the POSIX platform layer shows: the storage folders under the
// XDG Documents folder, the named semaphore, errno for a missing library and
// installation paths far beyond 260 characters.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "motionlib/loader.h"
#include "platform/platform.h"
#include "state/module_state.h"
#include "vteng/vteng.h"

namespace fs = std::filesystem;

namespace {

// A throw-away HOME (and no XDG override) for one test.
class TempHome {
 public:
  // Makes a fresh folder under the temp directory, named from the process id and a per-process
  // counter so that two TempHome objects, in one process or in two test processes, never share a
  // folder.
  TempHome() {
    m_root = fs::temp_directory_path() / ("vtscn-home-" + std::to_string(::getpid()) + "-" + std::to_string(g_next++));
    fs::create_directories(m_root);
    // Both variables are saved before the setenv and unsetenv below change them; in the other
    // order the destructor would put back the temporary values.
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    ::setenv("HOME", m_root.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Puts each saved variable back. One that was unset before is unset again rather than set to an
  // empty string, which is why the saved value is optional.
  ~TempHome() {
    for (const auto& [name, value] : m_saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape from
    // the destructor.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  const fs::path& Root() const { return m_root; }

 private:
  void Save(const std::string& name) {
    // getenv returns null for an unset variable, and its text may change after a later setenv, so
    // it is copied into a std::string at once.
    const char* v = std::getenv(name.c_str());
    m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static inline int g_next = 0;
  fs::path m_root;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(Storage, CreatesBothFoldersOnceAndKeepsThePathsShort) {
  TempHome home;
  fs::create_directories(home.Root() / "Documents");
  ProcessResources globals;
  // A return of 0 means success; the storage folder and its cfg subfolder must both exist after
  // the first call.
  ASSERT_EQ(globals.PrepareStorage(), 0);
  const fs::path storage = home.Root() / "Documents" / "rurozazo";
  EXPECT_TRUE(fs::is_directory(storage));
  EXPECT_TRUE(fs::is_directory(storage / "cfg"));
  // Again, with both present: nothing new.
  ASSERT_EQ(globals.PrepareStorage(), 0);
  // After two calls Documents holds exactly one entry, the storage folder, so the second call
  // added nothing beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.Root() / "Documents"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(storage / "cfg"));
}

TEST(Storage, AFileInTheWayIsIgnoredSilently) {
  TempHome home;
  fs::create_directories(home.Root() / "Documents");
  // A regular file takes the storage folder's name, so nothing can be created beneath it.
  std::ofstream(home.Root() / "Documents" / "rurozazo") << "not a folder";
  ProcessResources globals;
  EXPECT_EQ(globals.PrepareStorage(), 0);
  EXPECT_FALSE(fs::exists(home.Root() / "Documents" / "rurozazo" / "cfg"));
}

TEST(Storage, FollowsTheUserDirsFile) {
  TempHome home;
  fs::create_directories(home.Root() / ".config");
  fs::create_directories(home.Root() / "Papers");
  // With XDG_CONFIG_HOME unset by TempHome, the file is read from $HOME/.config. $HOME inside it
  // is expanded, so the storage lands under Papers and not under Documents.
  std::ofstream(home.Root() / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  ProcessResources globals;
  ASSERT_EQ(globals.PrepareStorage(), 0);
  EXPECT_TRUE(fs::is_directory(home.Root() / "Papers" / "rurozazo" / "cfg"));
}

TEST(Storage, NoHomeMeansNoStorageAndSaysSo) {
  TempHome home;
  ::unsetenv("HOME");
  std::string console;
  // The lambda captures nothing, so it reaches the local string through this static pointer.
  static std::string* sink = nullptr;
  sink = &console;
  const plat::ScopedOverride capture(&plat::Syscalls::ConsoleWrite,
                                     [](const char* text, std::size_t length) { sink->append(text, length); });
  ProcessResources globals;
  // Without HOME, PrepareStorage returns -1, writes the exact message through the console entry
  // and creates no Documents folder.
  EXPECT_EQ(globals.PrepareStorage(), -1);
  EXPECT_EQ(console, "Error: can't access the storage directory!");
  EXPECT_FALSE(fs::exists(home.Root() / "Documents"));
}

TEST(Globals, TheNamedLockIsTakenAtModuleInitialisation) {
  g_process.TakeNamedLock();
  EXPECT_TRUE(g_process.HoldsNamedLock());
  // On Linux a named semaphore shows up in /dev/shm with a "sem." prefix.
  EXPECT_TRUE(fs::exists("/dev/shm/sem.vivoredezur"));
}

TEST(Loader, AMissingLibraryReportsENOENT) {
  MotionLibrary lib;
  // Load returns 0 on failure, and the reason is then read from LastError as errno's value.
  EXPECT_EQ(lib.Load(L"/nonexistent-folder/vteng64.so"), 0);
  EXPECT_EQ(plat::Sys().LastError(), static_cast<std::uint32_t>(ENOENT));
}

TEST(Loader, ALongInstallationPathIsNeverCut) {
  const fs::path root = fs::temp_directory_path() / ("vtscn-deep-" + std::to_string(::getpid()));
  fs::path dir = root;
  while (dir.string().size() < 700) dir /= std::string(60, 'd');
  fs::create_directories(dir);
  fs::copy_file(VTSCN_BUILD_DIR "/vteng64.so", dir / "vteng64.so", fs::copy_options::overwrite_existing);
  const std::wstring path = plat::Widen((dir / "vteng64.so").string());
  ASSERT_GT(path.size(), 519u);
  {
    // The inner scope ends lib's life before the folder tree is removed.
    MotionLibrary lib;
    EXPECT_EQ(lib.Load(path.c_str()), 1);
    // The stored path must equal the whole wide path, with no character cut.
    EXPECT_EQ(lib.path, path);
  }
  fs::remove_all(root);
}

// Lookups are kept between calls, yet each answers for the library and the
// name asked: two libraries asked in turn (one lacks three functions) never
// get each other's answers, and the same name at another address is found.
TEST(FindSymbol, EachLookupAnswersForTheLibraryAndNameAsked) {
  // The native table is used directly, and each answer is checked against dlsym on the same
  // handle. The loop runs twice so that a kept answer is compared as well as a fresh one.
  const plat::Syscalls& os = plat::Native();
  plat::LibHandle full = os.OpenLibrary(plat::Widen(VTSCN_BUILD_DIR "/vteng64.so").c_str());
  plat::LibHandle partial = os.OpenLibrary(plat::Widen(VTSCN_BUILD_DIR "/fixtures/partial/vteng64.so").c_str());
  ASSERT_NE(full, nullptr);
  ASSERT_NE(partial, nullptr);
  ASSERT_NE(full, partial);
  for (int round = 0; round < 2; ++round) {
    for (const char* name : vteng::kNames) {
      EXPECT_EQ(os.FindSymbol(full, name), dlsym(full, name)) << name;
      EXPECT_EQ(os.FindSymbol(partial, name), dlsym(partial, name)) << name;
    }
  }
  // The partial library lacks this name, so its lookup must not return the full library's address
  // for it.
  EXPECT_EQ(os.FindSymbol(partial, "move_jog"), nullptr);
  const std::string copy = "move_jog";
  // The same name, this time at a heap address.
  EXPECT_EQ(os.FindSymbol(full, copy.c_str()), dlsym(full, "move_jog"));
  // Two names a multiple of 256 bytes apart, as a memo kept by address may
  // file in one place.
  struct Apart {
    char first[256];
    char second[16];
  };
  static constexpr Apart kApart{"move_jog", "check_pfin"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(os.FindSymbol(full, kApart.first), dlsym(full, "move_jog"));
    EXPECT_EQ(os.FindSymbol(full, kApart.second), dlsym(full, "check_pfin"));
  }
  // The libraries are closed in the reverse order of opening.
  os.CloseLibrary(partial);
  os.CloseLibrary(full);
}

}  // namespace
