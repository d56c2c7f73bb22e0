// Why a call failed, as a sentence naming the value and its limit, or the leg
// and its alarm: what last_error() tells a script beyond the report's code.
// Built from the group's state under the group lock; knows no Python.
#pragma once

#include <span>
#include <string>

#include "group/actuator_group.h"
#include "group/status.h"

struct FailureReason {
  int id = -1;  // the leg it concerns; -1 when none in particular
  std::string reason;
};

// Why the group refuses any command now (its alarm, a closed port); empty
// when it would take one.
FailureReason ReasonOfGroup(const ActuatorGroup& group);
// Why a millimetre target for `id` is refused before anything is sent; empty
// when it is not.
FailureReason ReasonOfTarget(const ActuatorGroup& group, double mm, int id);
// Why a command to `id` (-1: not known which) failed: the group's reason, a
// leg waiting to be homed, else the motion library's own answer.
FailureReason ReasonOfCommand(const ActuatorGroup& group, const char* method, int id);
// Why a wait for the legs `ids` ended short: the group's alarm or closed
// port, else the first leg still moving.
FailureReason ReasonOfWait(const ActuatorGroup& group, std::span<const int> ids);
// Why a park of `ids` failed: the leg `failedId` (-1: none) could not be
// moved, else its wait.
FailureReason ReasonOfPark(const ActuatorGroup& group, std::span<const int> ids, int failedId);
// Why a call stopped waiting: a park took the legs over.
FailureReason ReasonOfTakeover();
// Why clear_alarm() left an alarm in place.
FailureReason ReasonOfAlarmLeft(const ActuatorGroup& group);
// A setter's value outside what the drive takes; empty when within.
FailureReason ReasonOfSetting(const char* argument, int value, int low, int high);

// What init's last attempt met, from what the group published and what the
// module state kept of it.
struct InitFacts {
  FailedStep step = FailedStep::None;
  int port = 0;
  std::string loadError;  // why the library did not load
  bool storageFailed = false;
  bool nothingRequested = false;
};
std::string ReasonOfInit(const InitFacts& facts);
// Why a device method finds the module not initialised; `closed`: a
// platform was up until close() took it down.
std::string ReasonOfNotInitialised(FailedStep lastInitStep, bool closed);
