// The Documents folder that an XDG user-dirs file (user-dirs.dirs) names.
// Kept apart from reading the file and the environment, so that it can be
// tested on text alone.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The folder the last usable XDG_DOCUMENTS_DIR="..." line of `userDirs`
// names, for a user whose home folder is `home`: "$HOME" or "$HOME/..." is
// taken relative to the home folder, any other value must be an absolute
// path. `home` + "/Documents" when no line names a usable folder.
std::string DocumentsFromUserDirs(std::string_view userDirs, const std::string& home);

}  // namespace plat
