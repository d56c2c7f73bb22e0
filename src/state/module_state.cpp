#include "module_state.h"

#include <new>
#include <utility>
#include <vector>

#include "group/actuator_group.h"
#include "motionlib/trace.h"
#include "platform/console.h"

ModuleState g_module;
ProcessResources g_process;

void ProcessAttach(plat::ModuleInstance instance) { g_process.instance = instance; }

ProcessResources::~ProcessResources() {
  if (m_namedLock != nullptr) plat::Sys().CloseNamedLock(m_namedLock);
  for (; m_timerRequests > 0; --m_timerRequests) plat::Sys().ReleaseTimerResolution();
}

void ProcessResources::TakeNamedLock() {
  if (m_namedLock == nullptr) m_namedLock = plat::Sys().CreateNamedLock(L"vivoredezur");
}

void ProcessResources::RequestTimerResolution() {
  plat::Sys().RequestTimerResolution();
  ++m_timerRequests;
}

const std::wstring& ProcessResources::LibraryPath() {
  if (instance == nullptr) instance = plat::ThisModuleAtLoad();
  if (libraryPath.empty() && instance != nullptr) {
    // The library sits beside the module's own file, whatever the path's length.
    const std::wstring self = plat::Sys().ModuleFileName(instance);
    const std::size_t cut = self.find_last_of(plat::PathSeparator());
    if (cut != std::wstring::npos) libraryPath = self.substr(0, cut + 1) + plat::MotionLibraryFileName();
  }
  return libraryPath;
}

int ProcessResources::PrepareStorage() {
  // Whatever goes wrong on the way (the folder lookup or building the paths
  // running out of memory), the answer is "no storage", never an exception.
  try {
    std::wstring documents;
    if (!plat::Sys().DocumentsFolder(&documents)) {
      ConsolePrint("Error: can't access the storage directory!");
      return -1;
    }
    const wchar_t sep = plat::PathSeparator();
    const std::wstring storage = documents + sep + L"rurozazo";
    if (!plat::Sys().PathExists(storage.c_str())) plat::Sys().MakeFolder(storage.c_str());
    const std::wstring config = storage + sep + L"cfg";
    if (!plat::Sys().PathExists(config.c_str())) plat::Sys().MakeFolder(config.c_str());
    return 0;
  } catch (...) {
    return -1;
  }
}

// Static destruction runs after the interpreter's exit hook, or without it
// when the process ends another way, and on Windows inside DLL detach under
// the loader lock. Freeing the group there would unload the motion library
// at a point where that is unsafe; the exit hook is the one place that
// closes and frees it, and otherwise the process's end reclaims it.
ModuleState::~ModuleState() { static_cast<void>(m_group.release()); }

namespace {
FailedStep StepOf(ActuatorGroup::BringUpOutcome outcome) {
  switch (outcome) {
    case ActuatorGroup::BringUpOutcome::Up: return FailedStep::None;
    case ActuatorGroup::BringUpOutcome::BadArguments: return FailedStep::Arguments;
    case ActuatorGroup::BringUpOutcome::LibraryNotLoaded: return FailedStep::Library;
    case ActuatorGroup::BringUpOutcome::PortNotOpened: return FailedStep::Port;
    case ActuatorGroup::BringUpOutcome::Interrupted: return FailedStep::Interrupted;
  }
  return FailedStep::None;
}
}  // namespace

ModuleState::InitOutcome ModuleState::Init(int port, int firstId, const InitTuning& tuning,
                                           const std::wstring& libraryPath) {
  if (m_group) return InitOutcome::Failed;
  closedByCall = false;
  Request(requestedIds);
  board.Clear();
  loadError.clear();
  if (static_cast<unsigned>(port) - 1u > 8u) {
    ConsolePrint("COM Port: Out Of Range [1-9]!\n");
    board.SetFailedStep(FailedStep::Arguments);
    return InitOutcome::Failed;
  }
  m_group = std::make_unique<ActuatorGroup>();
  m_group->Configure(GroupSettings::From(port, firstId, requestedIds, tuning));
  m_group->PublishTo(&board);
  const ActuatorGroup::BringUpResult bringUp = m_group->BringUp(libraryPath);
  const auto outcome = bringUp.outcome;
  loadError = plat::Narrow(bringUp.loadError);
  board.SetFailedStep(StepOf(outcome));
  if (outcome != ActuatorGroup::BringUpOutcome::Up) {
    const bool interrupted = outcome == ActuatorGroup::BringUpOutcome::Interrupted;
    m_group->Close(interrupted ? ActuatorGroup::Settle::Skip : ActuatorGroup::Settle::Wait);
    m_group.reset();
    return interrupted ? InitOutcome::Interrupted : InitOutcome::Failed;
  }
  for (std::int32_t slot : requestedIds) {
    if (slot != vteng::kNoAxis) return InitOutcome::Ready;
  }
  return InitOutcome::Failed;
}

void ModuleState::ReleaseGroup() {
  initialized = false;
  if (m_group) {
    m_group->Close();
    host::Pause(100);
    m_group.reset();
  }
  Request(GroupSettings::MakeEmptySlots());
  board.Clear();
  trace::Close();
}

void ModuleState::CloseByCall() {
  if (initialized) closedByCall = true;
  ReleaseGroup();
}

namespace {
// The groups of parents this process was forked from: kept, never freed
// (their library and port are the parent's), and held here so that a leak
// checker sees them held.
std::vector<std::unique_ptr<ActuatorGroup>>* g_parentsGroups = nullptr;
}  // namespace

void ModuleState::ForgetInChild() {
  initialized = false;
  closedByCall = false;
  if (m_group) {
    if (g_parentsGroups == nullptr) g_parentsGroups = new std::vector<std::unique_ptr<ActuatorGroup>>();
    g_parentsGroups->push_back(std::move(m_group));
  }
  Request(GroupSettings::MakeEmptySlots());
  // Every member is an atomic: a new board in the old one's place is the
  // one way to be sure no write of a parent thread is left half done.
  new (&board) StatusBoard();
}

void ModuleState::Request(const std::array<std::int32_t, vteng::kAxes>& slots) {
  requestedIds = slots;
  std::uint32_t mask = 0;
  for (std::size_t id = 0; id < slots.size(); ++id) {
    if (slots[id] != vteng::kNoAxis) mask |= 1u << id;
  }
  m_requestedMask.store(mask);
}

bool ModuleState::Requested(int id) const {
  return id >= 0 && id < vteng::kAxes && (m_requestedMask.load() >> id & 1u) != 0;
}
