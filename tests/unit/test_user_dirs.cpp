// The Documents folder an XDG user-dirs file names, from its text alone.
#include <gtest/gtest.h>

#include <string>

#include "platform/user_dirs.h"

namespace {

using namespace std::string_literals;

// The home folder every case expands $HOME into, and the base of the fallback "/Documents" folder
// used whenever a file's text is refused; the expected paths below spell it out, so changing it
// means changing them too.
const std::string kHome = "/home/ana";

// Each row pairs a user-dirs text with the folder it must yield. Values are substituted as text,
// not normalised: "$HOME/" gives "/home/ana/" with its slash kept.
TEST(UserDirs, WhichLineNamesTheFolder) {
  const struct {
    const char* name;
    // A std::string rather than a C string, so the row built with the s suffix keeps the bytes
    // after its embedded NUL and the parser sees the whole line.
    std::string text;
    // The expected folder, written out in full rather than built from kHome, so a fault in joining
    // paths cannot cancel itself out.
    std::string documents;
  } cases[] = {
      {"no file", "", "/home/ana/Documents"},
      {"as written by the desktop tools",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/home/ana/Papers"},
      {"the home folder itself", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/ana"},
      {"$HOME with a trailing slash", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/ana/"},
      {"an absolute path", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"spaces inside the quotes", "XDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n", "/home/ana/My Papers"},
      {"no newline at the end", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", "/home/ana/Papers"},
      {"Windows line ends", "XDG_DESKTOP_DIR=\"$HOME/D\"\r\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\r\n",
       "/home/ana/Papers"},
      {"a relative path is refused", "XDG_DOCUMENTS_DIR=\"Papers\"\n", "/home/ana/Documents"},
      {"$HOME only as a whole word", "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", "/home/ana/Documents"},
      {"another variable is not expanded", "XDG_DOCUMENTS_DIR=\"$USER/x\"\n", "/home/ana/Documents"},
      {"an empty value", "XDG_DOCUMENTS_DIR=\"\"\n", "/home/ana/Documents"},
      {"no closing quote", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\n", "/home/ana/Documents"},
      {"no quotes", "XDG_DOCUMENTS_DIR=$HOME/Papers\n", "/home/ana/Documents"},
      {"a comment", "# XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "/home/ana/Documents"},
      {"indented", "  XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "/home/ana/Documents"},
      {"spaces around the equals sign", "XDG_DOCUMENTS_DIR = \"$HOME/Papers\"\n", "/home/ana/Documents"},
      {"another folder's line", "XDG_DOWNLOAD_DIR=\"$HOME/Papers\"\n", "/home/ana/Documents"},
      {"the last usable line wins", "XDG_DOCUMENTS_DIR=\"$HOME/First\"\nXDG_DOCUMENTS_DIR=\"/srv/second\"\n",
       "/srv/second"},
      {"an unusable line later keeps the earlier one",
       "XDG_DOCUMENTS_DIR=\"$HOME/First\"\nXDG_DOCUMENTS_DIR=\"relative\"\n", "/home/ana/First"},
      {"a NUL ends the line", "XDG_DOCUMENTS_DIR=\"$HOME/Pa\0pers\"\n"s, "/home/ana/Documents"},
      {"text after the closing quote", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\" # mine\n", "/home/ana/Papers"},
  };
  // Every row runs even after one fails, since EXPECT_EQ does not stop the test.
  for (const auto& c : cases) {
    // The row's name is streamed into the failure message, so a failing case is reported by its
    // description.
    EXPECT_EQ(plat::DocumentsFromUserDirs(c.text, kHome), c.documents) << c.name;
  }
}

}  // namespace
