#include "module_state.h"

#include <new>

#include "group/actuator_group.h"
#include "platform/console.h"
#include "motionlib/trace.h"

// Defined together so that their construction order is fixed: the module
// state first, then the process globals, then the instance record.
CManager g_Manager;
CMyGlobals g_MyGlobals;

namespace {
const struct AttachAtLoad {
  AttachAtLoad() {
    if (plat::ModuleInstance self = plat::ThisModuleAtLoad()) ProcessAttach(self);
  }
} s_attachAtLoad;
}  // namespace

void ProcessAttach(plat::ModuleInstance instance) { g_MyGlobals.m_hInstance = instance; }

CMyGlobals::CMyGlobals() { m_hMutex = plat::Sys().CreateNamedLock(L"vivoredezur"); }

CMyGlobals::~CMyGlobals() {
  if (m_hMutex != nullptr) plat::Sys().CloseNamedLock(m_hMutex);
  m_hMutex = nullptr;
}

int CMyGlobals::PrepareStorage() {
  std::wstring documents;
  if (!plat::Sys().DocumentsFolder(&documents)) {
    ConsolePrint("Error: can't access the storage directory!");
    return -1;
  }
  try {
    const wchar_t sep = plat::PathSeparator();
    m_strStorageDir = documents + sep + L"rurozazo";
    if (!plat::Sys().PathExists(m_strStorageDir.c_str())) plat::Sys().MakeFolder(m_strStorageDir.c_str());
    const std::wstring config = m_strStorageDir + sep + L"cfg";
    if (!plat::Sys().PathExists(config.c_str())) plat::Sys().MakeFolder(config.c_str());
    m_strConfigDir = config + sep;
    return 0;
  } catch (...) {
    // Whatever went wrong while building the paths, the answer is "no storage".
    return -1;
  }
}

CManager::CManager() {
  for (auto& id : m_nIds) id = -1;
  plat::Sys().RequestTimerResolution();
}

// Static destruction runs after the interpreter's exit hook, or without it
// when the process ends another way, and on Windows inside DLL detach under
// the loader lock. Freeing the group there would unload the motion library
// at a point where that is unsafe; the exit hook is the one place that
// closes and frees it, and otherwise the process's end reclaims it.
CManager::~CManager() { static_cast<void>(m_pActuator.release()); }

int CManager::InitManager(int port, int firstId, const int (&p)[kTuning]) {
  if (m_pActuator) return 3;
  if (static_cast<unsigned>(port) - 1u > 8u) {
    ConsolePrint("COM Port: Out Of Range [1-9]!\n");
    return 3;
  }
  m_pActuator = std::make_unique<CSCNTestActuator>();
  m_pActuator->Configure(port, firstId, m_nIds, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
  if (m_pActuator->BringUp(1) == 0) {
    m_pActuator->Close();
    return 3;
  }
  for (std::int32_t slot : m_nIds) {
    if (slot != -1) return 2;
  }
  return 3;
}

void CManager::ReleaseGroup() {
  if (m_pActuator) {
    m_pActuator->Close();
    plat::Sys().Pause(100);
    m_pActuator.reset();
  }
  trace::Close();
}

bool CManager::Requested(int id) const {
  return CSCNTestActuator::ValidId(id) && m_nIds[id] != -1;
}

int CManager::ForwardGoHome(int id) { return m_pActuator && m_pActuator->GoHome(id) ? 1 : 0; }

int CManager::ForwardGoCenter(int id) { return m_pActuator && m_pActuator->GoCenter(id) ? 1 : 0; }

int CManager::ForwardMove(double thousandthsMm, int preload, int id) {
  return m_pActuator && m_pActuator->MoveByMillimeter(thousandthsMm, preload, id) ? 1 : 0;
}

int CManager::ForwardClearCommand(int id) { return m_pActuator && m_pActuator->ClearCommand(id) ? 1 : 0; }

int CManager::ForwardSubmit(int id) { return m_pActuator && m_pActuator->Submit(id) ? 1 : 0; }

int CManager::ForwardSubmitSafe(int id) { return m_pActuator && m_pActuator->SubmitSafe(id) ? 1 : 0; }

int CManager::ForwardCheckServoAlarm() const { return m_pActuator ? m_pActuator->m_nAlarm : 0; }

// A setter succeeds only when its change can reach the actuator: with the
// group not ready nothing is stored and nothing sent.
bool CManager::GroupReady() const { return m_pActuator && m_pActuator->IsReady(); }

int CManager::ForwardSetDefaultSpeed(int id) {
  if (!GroupReady()) return 0;
  m_pActuator->m_nHomeSpeed = 2000;
  m_pActuator->m_nSpeed = 7800;
  m_pActuator->WriteSpeedParam(7800, id);
  m_pActuator->SetSpeedVelocity(2000, id);
  m_pActuator->DumpState(id);
  return 1;
}

int CManager::ForwardSetSpeed(int speed, int id) {
  if (!GroupReady() || !InRange(speed, 100, 15000)) return 0;
  m_pActuator->m_nSpeed = speed;
  m_pActuator->WriteSpeedParam(speed, id);
  m_pActuator->DumpState(id);
  return 1;
}

int CManager::ForwardSetHomeSpeed(int homeSpeed, int id) {
  if (!GroupReady() || !InRange(homeSpeed, 100, 15000)) return 0;
  m_pActuator->m_nHomeSpeed = homeSpeed;
  m_pActuator->WriteHomeSpeedParam(homeSpeed, id);
  m_pActuator->DumpState(id);
  return 1;
}

int CManager::ForwardSetAccel(int accel, int id) {
  if (!GroupReady() || !InRange(accel, 1, 1000)) return 0;
  m_pActuator->m_nAccel = accel;
  m_pActuator->WriteAccelParam(accel, id);
  m_pActuator->SetAccelVelocity(accel, id);
  m_pActuator->DumpState(id);
  return 1;
}

int CManager::ForwardSetSpeedAccel(int speed, int accel, int id) {
  if (!GroupReady() || !InRange(speed, 100, 15000) || !InRange(accel, 1, 1000)) return 0;
  m_pActuator->m_nSpeed = speed;
  m_pActuator->m_nAccel = accel;
  m_pActuator->WriteSpeedAccelParam(speed, accel, id);
  m_pActuator->SetSpeedAccelVelocity(speed, accel, id);
  m_pActuator->DumpState(id);
  return 1;
}
