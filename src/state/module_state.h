// Process-wide objects that live from module load to module unload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

class ActuatorGroup;

// The module's instance handle, its storage and library paths, the text of
// failed library loads, and the named lock that marks the module as loaded.
class ProcessResources {
 public:
  ProcessResources();
  ProcessResources(const ProcessResources&) = delete;
  ProcessResources& operator=(const ProcessResources&) = delete;
  virtual ~ProcessResources();

  // Finds the Documents folder and makes sure the storage folder and its cfg
  // subfolder exist. 0 on success, -1 when there is no Documents folder.
  int PrepareStorage();

  plat::ModuleInstance m_instance = nullptr;
  std::wstring m_strStorageDir;
  std::wstring m_strConfigDir;
  std::wstring m_libraryPath;
  std::wstring m_strLastError;
  plat::NamedLock m_namedLock = nullptr;
};

// Module state: the device type, the requested IDs and the actuator group.
class ModuleState {
 public:
  static constexpr int kIds = 16;
  static constexpr int kTuning = 9;

  ModuleState();
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;
  ~ModuleState();

  // Creates, configures and brings up the group. 2 when it is up and at least
  // one ID was requested; 3 otherwise.
  int InitManager(int port, int firstId, const int (&tuning)[kTuning]);
  // The exit hook's work: close the group, let the line settle, free it.
  void ReleaseGroup();

  // An ID the last init asked for.
  bool Requested(int id) const;
  bool GroupReady() const;

  // Forwarding from the module's methods to the group. 0 when there is no
  // group; otherwise what each method reports on.
  int ForwardGoHome(int id);
  int ForwardGoCenter(int id);
  int ForwardMove(double thousandthsMm, int preload, int id);
  int ForwardClearCommand(int id);
  int ForwardSubmit(int id);
  int ForwardSubmitSafe(int id);
  int ForwardCheckServoAlarm() const;
  int ForwardSetDefaultSpeed(int id);
  int ForwardSetSpeed(int speed, int id);
  int ForwardSetHomeSpeed(int homeSpeed, int id);
  int ForwardSetAccel(int accel, int id);
  int ForwardSetSpeedAccel(int speed, int accel, int id);

  std::int32_t m_deviceType = 16000;
  std::int32_t m_requestedIds[kIds];
  std::unique_ptr<ActuatorGroup> m_group;
};

// Constructed in this order when the module is loaded.
extern ModuleState g_module;
extern ProcessResources g_process;
