#include "version_note.h"

#include <cstdint>
#include <cstring>

namespace plat {
namespace {

constexpr char kOwner[] = "VTENG";  // with its NUL, as the note stores it
constexpr std::uint32_t kType = 1;
constexpr std::size_t kWords = 8;
constexpr std::size_t kSize = kWords * sizeof(std::uint16_t);

// Every ELF note starts with these three words, in 32- and 64-bit images alike.
struct NoteHeader {
  std::uint32_t nameSize;
  std::uint32_t descSize;
  std::uint32_t type;
};

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) { return (value + align - 1) / align * align; }

bool IsVersionNote(const NoteHeader& header, const unsigned char* name) {
  return header.nameSize == sizeof kOwner && header.type == kType && header.descSize == kSize &&
         std::memcmp(name, kOwner, sizeof kOwner) == 0;
}

VersionInfo Decode(const unsigned char* desc) {
  VersionInfo info;
  info.block.assign(desc, desc + kSize);
  std::uint16_t words[kWords];
  std::memcpy(words, desc, sizeof words);
  for (std::size_t i = 0; i < 4; ++i) {
    info.file[i] = words[i];
    info.product[i] = words[4 + i];
  }
  return info;
}

}  // namespace

// Offsets follow the linker's layout: the description starts at the name's
// end rounded up to the segment's alignment, and the next note at the
// description's end rounded up likewise (the same as padding each field
// when the alignment is 4, not when it is 8).
std::optional<VersionInfo> FindVersionNote(std::span<const unsigned char> notes, std::size_t segmentAlign) {
  const std::uint64_t align = segmentAlign == 8 ? 8 : 4;
  const std::uint64_t size = notes.size();
  std::uint64_t at = 0;
  while (at <= size && size - at >= sizeof(NoteHeader)) {
    NoteHeader header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    const std::uint64_t nameAt = at + sizeof header;
    const std::uint64_t descAt = AlignUp(nameAt + header.nameSize, align);
    const std::uint64_t descEnd = descAt + header.descSize;
    if (descEnd > size) return std::nullopt;  // runs past the segment
    if (IsVersionNote(header, notes.data() + nameAt)) return Decode(notes.data() + descAt);
    at = AlignUp(descEnd, align);
  }
  return std::nullopt;
}

}  // namespace plat
