// The module's state and the process resources it holds while loaded.
//
// Both are per process, not per module object: the motion library, its port
// and the actuators behind it exist once per process, so a second module
// object (a second PyInit_vtscn) must see the same group, not open the port
// again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "group/settings.h"
#include "group/status.h"
#include "platform/platform.h"
#include "vteng/vteng.h"

class ActuatorGroup;

// What the module takes from the operating system while it is loaded: its
// own instance, the motion library's path, the named lock that marks the
// module as loaded, and the 1 ms timer resolution.
class ProcessResources {
 public:
  ProcessResources() = default;
  ProcessResources(const ProcessResources&) = delete;
  ProcessResources& operator=(const ProcessResources&) = delete;
  // At unload: gives back the named lock and every timer resolution request.
  ~ProcessResources();

  // Takes the named lock, once per process; from the module's initialisation
  // rather than at load, so that merely mapping the file does nothing.
  void TakeNamedLock();
  bool HoldsNamedLock() const { return m_namedLock != nullptr; }
  void RequestTimerResolution();
  // The motion library's full path, beside the module's own file; found once
  // per process. Empty when the module's file can't be named.
  const std::wstring& LibraryPath();
  // Finds the Documents folder and makes sure the storage folder and its cfg
  // subfolder exist. 0 on success, -1 when there is no Documents folder.
  int PrepareStorage();

  plat::ModuleInstance instance = nullptr;
  std::wstring libraryPath;

 private:
  plat::NamedLock m_namedLock = nullptr;
  int m_timerRequests = 0;
};

// The device type, the IDs the last init asked for, and the actuator group.
class ModuleState {
 public:
  enum class InitOutcome { Ready, Failed, Interrupted };

  ModuleState() = default;
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;
  ~ModuleState();

  // Creates, configures and brings up the group with the IDs in
  // requestedIds. Ready when it is up and at least one ID was requested.
  // Failed or Interrupted: the port is closed and the group gone (its
  // library unloaded), so that a later init starts afresh.
  InitOutcome Init(int port, int firstId, const InitTuning& tuning, const std::wstring& libraryPath);
  // The work of close() and of the exit hook: close the group, let the line
  // settle, free it. What init set up goes with it, so that a later init (or
  // another interpreter an embedding program starts) starts as at load.
  void ReleaseGroup();
  // close(): as ReleaseGroup, remembering that a platform was up, so that
  // the methods say it was closed rather than never brought up.
  void CloseByCall();
  // In the child of a fork: the group, its port and its library are the
  // parent's. The child forgets them without closing anything (it may init
  // afresh); the board, which a parent thread may have been writing, starts
  // empty.
  void ForgetInChild();

  // Takes the IDs an init asks for (a slot per ID, vteng::kNoAxis unless
  // asked for); Init brings them up.
  void Request(const std::array<std::int32_t, vteng::kAxes>& slots);
  // An ID the last init asked for. Safe from any thread: the methods check
  // their IDs with it while another thread's init may be setting them.
  bool Requested(int id) const;
  // The group, or null before init created one.
  ActuatorGroup* Group() const { return m_group.get(); }

  // What get_device_info("type") reports: the device family, 16 thousand.
  static constexpr std::int32_t kDeviceType = 16000;

  // Set by a successful init; read by every method before it takes the
  // group lock.
  std::atomic<bool> initialized{false};
  std::array<std::int32_t, vteng::kAxes> requestedIds = GroupSettings::MakeEmptySlots();
  // A platform was up until close() took it down; cleared by the next init.
  std::atomic<bool> closedByCall{false};
  // What the group last published, and why the last init stopped short;
  // outlives the group so that a failed init can still be looked into.
  StatusBoard board;
  // Why the last init's library did not load (empty when it did), for
  // last_error() to name.
  std::string loadError;

 private:
  std::unique_ptr<ActuatorGroup> m_group;
  // requestedIds as one bit per ID, for Requested().
  std::atomic<std::uint32_t> m_requestedMask{0};
};

extern ModuleState g_module;
extern ProcessResources g_process;
