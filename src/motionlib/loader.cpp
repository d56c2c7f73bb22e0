#include "loader.h"

#include <new>

MotionLibrary::~MotionLibrary() { Release(); }

void MotionLibrary::Release() {
  if (m_handle != nullptr) plat::Sys().CloseLibrary(m_handle);
  m_handle = nullptr;
  m_versionInfo.reset();
}

int MotionLibrary::Load(const wchar_t* path) {
  Release();
  m_path.clear();
  for (int i = 0; i < 4; ++i) m_fileVersion[i] = m_productVersion[i] = 0;
  try {
    if (path != nullptr) m_path = path;
    if (!m_path.empty()) m_handle = plat::Sys().OpenLibrary(m_path.c_str());
    if (m_handle == nullptr) return 0;
    auto info = std::make_unique<plat::VersionInfo>();
    if (!plat::Sys().ReadVersionInfo(m_path.c_str(), m_handle, info.get())) return 0;
    for (int i = 0; i < 4; ++i) {
      m_fileVersion[i] = info->file[i];
      m_productVersion[i] = info->product[i];
    }
    m_versionInfo = std::move(info);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;  // no room for the version block: as if it had none
  }
}
