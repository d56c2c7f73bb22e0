// The version note of a motion library, found in a note segment's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/version_note.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;

// Copies the object's bytes in host byte order, so the header words and version words come out in
// the same order the scanner reads them on this machine.
void Append(Bytes& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) out.push_back(bytes[i]);
}

// Pads with zero bytes until the buffer length is a multiple of align; callers pass only 4 or 8.
void PadTo(Bytes& out, std::size_t align) {
  while (out.size() % align != 0) out.push_back(0);
}

// Twelve bytes: name size, description size and type, each a 32-bit word. Used alone, it builds
// notes whose sizes disagree with the bytes that follow.
Bytes Header(std::uint32_t nameSize, std::uint32_t descSize, std::uint32_t type) {
  Bytes out;
  const std::uint32_t words[3] = {nameSize, descSize, type};
  Append(out, words, sizeof words);
  return out;
}

// One note as a linker lays it out in a segment aligned to `align`.
Bytes Note(const std::string& owner, std::uint32_t type, const Bytes& desc, std::size_t align) {
  Bytes out = Header(static_cast<std::uint32_t>(owner.size()), static_cast<std::uint32_t>(desc.size()), type);
  Append(out, owner.data(), owner.size());
  PadTo(out, align);
  Append(out, desc.data(), desc.size());
  PadTo(out, align);
  return out;
}

// Two bytes per word, so eight words make a 16-byte description.
Bytes Words(std::vector<std::uint16_t> words) {
  Bytes out;
  Append(out, words.data(), words.size() * sizeof words[0]);
  return out;
}

// Four file words followed by four product words; 16 bytes is the only description size the
// scanner accepts here, as the twelve- and twenty-byte rows show.
const Bytes kVersion = Words({1, 4, 0, 2, 1, 4, 0, 0});

Bytes Version(std::size_t align) { return Note("VTENG\0"s, 1, kVersion, align); }
// A note the scanner must step over: owner "GNU\0", type 3 and a 20-byte description.
Bytes BuildId(std::size_t align) { return Note("GNU\0"s, 3, Bytes(20, 0xAB), align); }

Bytes Join(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Scans a copy that ends exactly where the segment does, so that the address
// sanitizer sees any read past the end.
std::optional<plat::VersionInfo> Scan(const Bytes& segment, std::size_t align) {
  // When the segment is empty, memcpy is skipped, since data() may then be null and passing null
  // to memcpy is undefined even for zero bytes.
  const auto copy = std::make_unique<unsigned char[]>(segment.size());
  if (!segment.empty()) std::memcpy(copy.get(), segment.data(), segment.size());
  return plat::FindVersionNote({copy.get(), segment.size()}, align);
}

// A note is found only when its owner, including the NUL, its type and its 16-byte description all
// match. When a note's sizes run past the end, the scan stops, so a version note placed after such
// a note is never reached.
TEST(VersionNote, WhichSegmentsHoldIt) {
  const struct {
    const char* name;
    Bytes segment;
    std::size_t align;
    bool found;
  } cases[] = {
      {"alone", Version(4), 4, true},
      {"after a build-id note", Join({BuildId(4), Version(4)}), 4, true},
      {"after an empty note", Join({Note("", 0, {}, 4), Version(4)}), 4, true},
      {"a segment without alignment steps by 4", Join({BuildId(4), Version(4)}), 0, true},
      {"followed by anything", Join({Version(4), Bytes(7, 0xFF)}), 4, true},
      {"empty segment", {}, 4, false},
      {"only other notes", Join({BuildId(4), BuildId(4)}), 4, false},
      {"another owner", Note("VTENX\0"s, 1, kVersion, 4), 4, false},
      {"owner without its NUL", Note("VTENG"s, 1, kVersion, 4), 4, false},
      {"owner with a longer name", Note("VTENGX\0"s, 1, kVersion, 4), 4, false},
      {"another type", Note("VTENG\0"s, 2, kVersion, 4), 4, false},
      {"twelve bytes", Note("VTENG\0"s, 1, Words({1, 4, 0, 2, 1, 4}), 4), 4, false},
      {"twenty bytes", Note("VTENG\0"s, 1, Words({1, 4, 0, 2, 1, 4, 0, 0, 9, 9}), 4), 4, false},
      {"behind a note running past the end", Join({Header(4, 1000, 3), Bytes{'G', 'N', 'U', 0}, Version(4)}), 4, false},
      {"behind the largest name size", Join({Header(0xFFFFFFFFu, 0, 1), Version(4)}), 4, false},
      {"behind the largest description size", Join({Header(0, 0xFFFFFFFFu, 1), Version(4)}), 4, false},
  };
  for (const auto& c : cases) {
    // Only whether a note was found is checked here; its contents are checked in the tests below.
    EXPECT_EQ(Scan(c.segment, c.align).has_value(), c.found) << c.name;
  }
}

// In an 8-byte aligned segment the description follows the name's end
// rounded up from the segment's start, not the name's size rounded up.
TEST(VersionNote, EightByteAlignedSegmentsAreReadWhereTheLinkerPutTheWords) {
  // The note alone, after a build-id note and after an empty note, each laid out with 8-byte
  // padding.
  for (const Bytes& segment : {Version(8), Join({BuildId(8), Version(8)}), Join({Note("", 0, {}, 8), Version(8)})}) {
    const auto info = Scan(segment, 8);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->block, kVersion);
  }
}

TEST(VersionNote, DecodesFileThenProductWords) {
  // The values 0xABCD and 0xFFFF check that all 16 bits of each word come back without sign or
  // width loss.
  const Bytes desc = Words({1, 2, 3, 0xABCD, 5, 6, 7, 0xFFFF});
  const auto info = Scan(Join({BuildId(4), Note("VTENG\0"s, 1, desc, 4)}), 4);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->block, desc);
  // The first four words are the file version and the last four the product version.
  EXPECT_EQ(std::vector<std::uint16_t>(info->file, info->file + 4), (std::vector<std::uint16_t>{1, 2, 3, 0xABCD}));
  EXPECT_EQ(std::vector<std::uint16_t>(info->product, info->product + 4),
            (std::vector<std::uint16_t>{5, 6, 7, 0xFFFF}));
}

// The whole segment is 36 + 36 = 72 bytes, so the loop tries every prefix from 0 to 71 bytes: cuts
// inside a header, a name, the padding or a description. The sanitizer copy in Scan catches any
// read past the end.
TEST(VersionNote, ASegmentCutShortAnywhereHoldsNone) {
  const Bytes whole = Join({BuildId(4), Version(4)});
  ASSERT_TRUE(Scan(whole, 4).has_value());
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(Scan(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)), 4).has_value())
        << "cut to " << size << " bytes";
  }
}

}  // namespace
