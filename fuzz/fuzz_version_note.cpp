// libFuzzer harness: the version-note scanner on arbitrary note segments. The
// first byte is the segment's alignment, the rest its bytes. Beside the
// sanitizers' checks, a note that is found must be sixteen bytes of the
// segment, decoded into the eight words it holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/version_note.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "version note: %s\n", what);
  std::abort();
}

void CheckFound(const plat::VersionInfo& info, const std::uint8_t* segment, std::size_t size) {
  if (info.block.size() != 16) Violation("the block is not sixteen bytes");
  bool inSegment = false;
  for (std::size_t at = 0; !inSegment && at + 16 <= size; at += 4) {
    inSegment = std::memcmp(segment + at, info.block.data(), 16) == 0;
  }
  if (!inSegment) Violation("the block is not a 4-aligned part of the segment");
  std::uint16_t words[8];
  std::memcpy(words, info.block.data(), sizeof words);
  for (int i = 0; i < 4; ++i) {
    if (info.file[i] != words[i] || info.product[i] != words[4 + i]) Violation("the words differ from the block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* segment = data + 1;
  const std::size_t length = size - 1;
  if (const auto found = plat::FindVersionNote({segment, length}, data[0])) CheckFound(*found, segment, length);
  return 0;
}
