#include "module_state.h"

#include <new>

#include "group/actuator_group.h"
#include "platform/console.h"
#include "motionlib/trace.h"

// Defined together so that their construction order is fixed: the module
// state first, then the process globals, then the instance record.
ModuleState g_module;
ProcessResources g_process;

namespace {
const struct AttachAtLoad {
  AttachAtLoad() {
    if (plat::ModuleInstance self = plat::ThisModuleAtLoad()) ProcessAttach(self);
  }
} s_attachAtLoad;
}  // namespace

void ProcessAttach(plat::ModuleInstance instance) { g_process.m_instance = instance; }

ProcessResources::ProcessResources() { m_namedLock = plat::Sys().CreateNamedLock(L"vivoredezur"); }

ProcessResources::~ProcessResources() {
  if (m_namedLock != nullptr) plat::Sys().CloseNamedLock(m_namedLock);
  m_namedLock = nullptr;
}

int ProcessResources::PrepareStorage() {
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

ModuleState::ModuleState() {
  for (auto& id : m_requestedIds) id = -1;
  plat::Sys().RequestTimerResolution();
}

// Static destruction runs after the interpreter's exit hook, or without it
// when the process ends another way, and on Windows inside DLL detach under
// the loader lock. Freeing the group there would unload the motion library
// at a point where that is unsafe; the exit hook is the one place that
// closes and frees it, and otherwise the process's end reclaims it.
ModuleState::~ModuleState() { static_cast<void>(m_group.release()); }

int ModuleState::InitManager(int port, int firstId, const int (&p)[kTuning]) {
  if (m_group) return 3;
  if (static_cast<unsigned>(port) - 1u > 8u) {
    ConsolePrint("COM Port: Out Of Range [1-9]!\n");
    return 3;
  }
  m_group = std::make_unique<ActuatorGroup>();
  m_group->Configure(port, firstId, m_requestedIds, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
  if (m_group->BringUp(1) == 0) {
    m_group->Close();
    return 3;
  }
  for (std::int32_t slot : m_requestedIds) {
    if (slot != -1) return 2;
  }
  return 3;
}

void ModuleState::ReleaseGroup() {
  if (m_group) {
    m_group->Close();
    plat::Sys().Pause(100);
    m_group.reset();
  }
  trace::Close();
}

bool ModuleState::Requested(int id) const {
  return ActuatorGroup::ValidId(id) && m_requestedIds[id] != -1;
}

int ModuleState::ForwardGoHome(int id) { return m_group && m_group->GoHome(id) ? 1 : 0; }

int ModuleState::ForwardGoCenter(int id) { return m_group && m_group->GoCenter(id) ? 1 : 0; }

int ModuleState::ForwardMove(double thousandthsMm, int preload, int id) {
  return m_group && m_group->MoveByMillimeter(thousandthsMm, preload, id) ? 1 : 0;
}

int ModuleState::ForwardClearCommand(int id) { return m_group && m_group->ClearCommand(id) ? 1 : 0; }

int ModuleState::ForwardSubmit(int id) { return m_group && m_group->Submit(id) ? 1 : 0; }

int ModuleState::ForwardSubmitSafe(int id) { return m_group && m_group->SubmitSafe(id) ? 1 : 0; }

int ModuleState::ForwardCheckServoAlarm() const { return m_group ? m_group->m_alarm : 0; }

// A setter succeeds only when its change can reach the actuator: with the
// group not ready nothing is stored and nothing sent.
bool ModuleState::GroupReady() const { return m_group && m_group->IsReady(); }

int ModuleState::ForwardSetDefaultSpeed(int id) {
  if (!GroupReady()) return 0;
  m_group->m_homeSpeed = 2000;
  m_group->m_speed = 7800;
  m_group->WriteSpeedParam(7800, id);
  m_group->SetSpeedVelocity(2000, id);
  m_group->DumpState(id);
  return 1;
}

int ModuleState::ForwardSetSpeed(int speed, int id) {
  if (!GroupReady() || !InRange(speed, 100, 15000)) return 0;
  m_group->m_speed = speed;
  m_group->WriteSpeedParam(speed, id);
  m_group->DumpState(id);
  return 1;
}

int ModuleState::ForwardSetHomeSpeed(int homeSpeed, int id) {
  if (!GroupReady() || !InRange(homeSpeed, 100, 15000)) return 0;
  m_group->m_homeSpeed = homeSpeed;
  m_group->WriteHomeSpeedParam(homeSpeed, id);
  m_group->DumpState(id);
  return 1;
}

int ModuleState::ForwardSetAccel(int accel, int id) {
  if (!GroupReady() || !InRange(accel, 1, 1000)) return 0;
  m_group->m_accel = accel;
  m_group->WriteAccelParam(accel, id);
  m_group->SetAccelVelocity(accel, id);
  m_group->DumpState(id);
  return 1;
}

int ModuleState::ForwardSetSpeedAccel(int speed, int accel, int id) {
  if (!GroupReady() || !InRange(speed, 100, 15000) || !InRange(accel, 1, 1000)) return 0;
  m_group->m_speed = speed;
  m_group->m_accel = accel;
  m_group->WriteSpeedAccelParam(speed, accel, id);
  m_group->SetSpeedAccelVelocity(speed, accel, id);
  m_group->DumpState(id);
  return 1;
}
