#include "loader.h"

#include <new>

CXLoadLibrary::~CXLoadLibrary() { Release(); }

void CXLoadLibrary::Release() {
  if (m_hModule != nullptr) plat::Sys().CloseLibrary(m_hModule);
  m_hModule = nullptr;
  m_pVersionInfo.reset();
}

int CXLoadLibrary::Load(const wchar_t* path) {
  Release();
  m_szPath.clear();
  for (int i = 0; i < 4; ++i) m_wFileVersion[i] = m_wProductVersion[i] = 0;
  try {
    if (path != nullptr) m_szPath = path;
    if (!m_szPath.empty()) m_hModule = plat::Sys().OpenLibrary(m_szPath.c_str());
    if (m_hModule == nullptr) return 0;
    auto info = std::make_unique<plat::VersionInfo>();
    if (!plat::Sys().ReadVersionInfo(m_szPath.c_str(), m_hModule, info.get())) return 0;
    for (int i = 0; i < 4; ++i) {
      m_wFileVersion[i] = info->file[i];
      m_wProductVersion[i] = info->product[i];
    }
    m_pVersionInfo = std::move(info);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;  // no room for the version block: as if it had none
  }
}
