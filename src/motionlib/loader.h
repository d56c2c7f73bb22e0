// Holder of one loaded motion library and its version words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

class MotionLibrary {
 public:
  MotionLibrary() = default;
  MotionLibrary(const MotionLibrary&) = delete;
  MotionLibrary& operator=(const MotionLibrary&) = delete;
  virtual ~MotionLibrary();

  // Loads the library at `path` (freeing any earlier one) and reads its
  // version record. 1 when both worked; 0 otherwise. A library without a
  // readable version record counts as not loaded but stays mapped here until
  // the next Load or the holder's end.
  int Load(const wchar_t* file);

  plat::LibHandle handle = nullptr;
  std::unique_ptr<plat::VersionInfo> versionInfo;
  std::uint16_t fileVersion[4] = {0, 0, 0, 0};
  std::uint16_t productVersion[4] = {0, 0, 0, 0};
  // The whole path of the last load: an installation path is never cut.
  std::wstring path;

 private:
  void Release();
};
