/*
 * Loads one library, reads its version record and copies the file and product version words out.
 * Release undoes a load and runs at each new Load and at destruction.
 */
#include "loader.h"

#include <new>

MotionLibrary::~MotionLibrary() { Release(); }

void MotionLibrary::Release() {
  if (handle != nullptr) plat::Sys().CloseLibrary(handle);
  handle = nullptr;
  versionInfo.reset();
}

int MotionLibrary::Load(const wchar_t* file) {
  Release();
  path.clear();
  for (int i = 0; i < 4; ++i) fileVersion[i] = productVersion[i] = 0;
  try {
    if (file != nullptr) path = file;
    if (!path.empty()) handle = plat::Sys().OpenLibrary(path.c_str());
    if (handle == nullptr) return 0;
    auto info = std::make_unique<plat::VersionInfo>();
    // A failed read returns 0 with the handle still open; Release frees it later.
    if (!plat::Sys().ReadVersionInfo(path.c_str(), handle, info.get())) return 0;
    for (int i = 0; i < 4; ++i) {
      fileVersion[i] = info->file[i];
      productVersion[i] = info->product[i];
    }
    versionInfo = std::move(info);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;  // no room for the version block: as if it had none
  }
}
