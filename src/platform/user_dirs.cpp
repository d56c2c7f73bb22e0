#include "user_dirs.h"

#include <optional>
#include <utility>

namespace plat {
namespace {

constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
constexpr std::string_view kHome = "$HOME";

// The quoted value of a documents line; nothing for any other line.
std::optional<std::string_view> QuotedValue(std::string_view line) {
  line = line.substr(0, line.find('\0'));  // no path holds a NUL: the line ends there
  if (line.substr(0, kKey.size()) != kKey) return std::nullopt;
  const std::size_t end = line.find('"', kKey.size());
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(kKey.size(), end - kKey.size());
}

// The folder a value names; nothing when it names none that can be used.
std::optional<std::string> FolderOf(std::string_view value, const std::string& home) {
  if (value.substr(0, kHome.size()) == kHome && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    return home + std::string(value.substr(kHome.size()));
  }
  if (!value.empty() && value[0] == '/') return std::string(value);
  return std::nullopt;
}

}  // namespace

std::string DocumentsFromUserDirs(std::string_view userDirs, const std::string& home) {
  std::string documents = home + "/Documents";
  while (!userDirs.empty()) {
    const std::size_t end = userDirs.find('\n');
    const std::string_view line = userDirs.substr(0, end);
    userDirs.remove_prefix(end == std::string_view::npos ? userDirs.size() : end + 1);
    if (const auto value = QuotedValue(line)) {
      if (auto folder = FolderOf(*value, home)) documents = std::move(*folder);
    }
  }
  return documents;
}

}  // namespace plat
