// The version record of a motion library on POSIX systems: an ELF note in
// the loaded image, found by reading the image's note segments. Kept apart
// from the OS calls that locate those segments, so that it can be tested and
// fuzzed on bytes alone.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "platform.h"

namespace plat {

// Looks through one note segment for the version note: owner "VTENG", type 1,
// sixteen bytes of eight native-endian 16-bit words (file version, then
// product version). `segmentAlign` is the segment's alignment; notes are laid
// out in 8-byte steps when it is 8 and in 4-byte steps otherwise. Nothing when
// no such note comes before the end of the segment or before a note that
// runs past it.
std::optional<VersionInfo> FindVersionNote(std::span<const unsigned char> notes, std::size_t segmentAlign);

}  // namespace plat
