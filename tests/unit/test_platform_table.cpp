// Overrides of the platform table nest: whatever ends puts back what it
// found, not the OS's own entries, so an outer stand-in keeps working after
// an inner one is gone.
#include <gtest/gtest.h>

#include <cstdint>

#include "fake_library.h"
#include "platform/platform.h"

namespace {

std::uint32_t Tick7() { return 7; }
std::uint32_t Tick8() { return 8; }

TEST(ScopedOverride, EachLevelPutsBackWhatItFound) {
  {
    const plat::ScopedOverride outer(&plat::Syscalls::TickCount, Tick7);
    {
      const plat::ScopedOverride inner(&plat::Syscalls::TickCount, Tick8);
      EXPECT_EQ(plat::Sys().TickCount(), 8u);
    }
    EXPECT_EQ(plat::Sys().TickCount(), 7u);
  }
  EXPECT_EQ(plat::Sys().TickCount, plat::Native().TickCount);
}

TEST(ScopedOverride, EntriesSetDuringItsLifeAreUndone) {
  const plat::ScopedOverride outer(&plat::Syscalls::TickCount, Tick7);
  {
    const plat::ScopedOverride table;
    plat::Sys().TickCount = Tick8;
    plat::Sys().Pause = [](std::uint32_t) {};
  }
  EXPECT_EQ(plat::Sys().TickCount(), 7u);
  EXPECT_EQ(plat::Sys().Pause, plat::Native().Pause);
}

TEST(FakeLibrary, ANestedStandInLeavesTheOuterOneInstalled) {
  FakeLibrary outer;
  {
    FakeLibrary inner;
    plat::Sys().Pause(5);
    EXPECT_EQ(inner.nowMs, 5u);
    EXPECT_EQ(plat::Sys().OpenLibrary(L"any"), inner.Handle());
  }
  EXPECT_EQ(FakeLibrary::Current(), &outer);
  EXPECT_EQ(plat::Sys().OpenLibrary(L"any"), outer.Handle());
  plat::Sys().Pause(3);
  EXPECT_EQ(outer.nowMs, 3u);
  EXPECT_NE(motion::Find<motion::Fn::close_tmbs>(outer.Handle()), nullptr);
}

}  // namespace
