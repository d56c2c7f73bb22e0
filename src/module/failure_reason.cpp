/*
 * Turns the group's state into the sentence last_error() reports. Each Reason function asks the
 * ActuatorGroup what refuses a call and returns a FailureReason naming the leg (or -1) and a text;
 * an empty text means nothing refuses. The command, wait and park reasons ask ReasonOfGroup first,
 * so a closed port or a stored alarm outranks anything about one leg. ReasonOfInit and
 * ReasonOfNotInitialised build plain strings from init's facts and a closed flag instead.
 */
#include "module/failure_reason.h"

#include <cmath>
#include <cstdio>

namespace {

// A millimetre value as a script would write it: up to three decimals.
std::string Millimetres(double mm) {
  // Non-finite values are spelled out before snprintf, whose text for them varies by C library;
  // nan is tested first, since it compares neither above nor below zero.
  if (!std::isfinite(mm)) return std::isnan(mm) ? "nan" : (mm > 0 ? "inf" : "-inf");
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", mm);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // Trailing zeros are already gone, so 2.500 has become 2.5 and 3.000 has become "3."; the bare
  // point goes too, giving 3. %.3f always prints a digit before the point, so the string never
  // empties.
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string Leg(int id) { return "ID " + std::to_string(id); }

}  // namespace

FailureReason ReasonOfGroup(const ActuatorGroup& group) {
  // A closed port outranks a stored alarm: its reason comes back even when an alarm is also
  // stored.
  if (!group.PortOpen()) return {-1, "the port is closed; init must run again in a new process"};
  if (group.StoredAlarm() != 0) {
    const int id = group.AlarmId();
    // A negative AlarmId means the alarm is tied to no one leg, so the sentence names the group
    // and the reason keeps that id.
    const std::string who = id >= 0 ? Leg(id) + " holds alarm " : "the group holds alarm ";
    return {id, who + std::to_string(group.StoredAlarm()) +
                    ", so every leg refuses motion until clear_alarm() answers True and the legs are homed"};
  }
  return {};
}

FailureReason ReasonOfTarget(const ActuatorGroup& group, double mm, int id) {
  // NotReady defers to ReasonOfGroup, which gives an empty reason if the group takes commands by
  // the time it is asked.
  switch (group.RefusalOfMove(mm, id)) {
    case TargetRefusal::None: return {};
    case TargetRefusal::NotRequested: return {id, Leg(id) + " was not brought up by init"};
    case TargetRefusal::NotReady: return ReasonOfGroup(group);
    case TargetRefusal::NotHomed:
      return {id, Leg(id) + " stopped on an alarm and its position is unknown: go_home(" + std::to_string(id) +
                      ") before a move in millimetres"};
    case TargetRefusal::NotFinite:
      return {id, "target " + Millimetres(mm) + " mm for " + Leg(id) + " is not a finite number"};
    case TargetRefusal::OutOfRange: {
      // The upper limit is the leg's own maxTravelMm; Millimetres prints a travel of 100.000 as
      // 100. The 5 mm lower bound is fixed text here.
      const double travel = group.ViewOf(id).scale.maxTravelMm;
      return {id, "target " + Millimetres(mm) + " mm for " + Leg(id) + " is outside its travel, above 5 mm and below " +
                      Millimetres(travel) + " mm"};
    }
  }
  // Reached only for a value outside the enumerators handled above; it gives an empty reason.
  return {};
}

FailureReason ReasonOfCommand(const ActuatorGroup& group, const char* method, int id) {
  FailureReason why = ReasonOfGroup(group);
  if (!why.reason.empty()) return why;
  // With no leg known, nothing more specific than the group's reason exists, so a refusal and a
  // timeout share one sentence.
  if (id < 0) return {-1, std::string("the motion library refused ") + method + " or the move did not finish in time"};
  // A leg that is not homed is reported ahead of the library's refusal.
  if (!group.ViewOf(id).homed) {
    return {id,
            Leg(id) + " stopped on an alarm and its position is unknown: go_home(" + std::to_string(id) + ") first"};
  }
  return {id, std::string("the motion library refused ") + method + " for " + Leg(id)};
}

FailureReason ReasonOfWait(const ActuatorGroup& group, std::span<const int> ids) {
  FailureReason why = ReasonOfGroup(group);
  if (!why.reason.empty()) return why;
  // Legs are checked in the order given, and the first one still moving is named; if none is
  // moving, no leg is named.
  for (int id : ids) {
    if (group.Moving(id)) return {id, Leg(id) + " had not finished its move when the wait ran out"};
  }
  return {-1, "the wait was stopped"};
}

FailureReason ReasonOfPark(const ActuatorGroup& group, std::span<const int> ids, int failedId) {
  // A failedId of -1 means no leg's park command failed, so the reason lies in the wait that
  // followed.
  if (failedId < 0) return ReasonOfWait(group, ids);
  if (!group.Requested(failedId)) return {failedId, Leg(failedId) + " was not brought up by init"};
  return ReasonOfCommand(group, "park", failedId);
}

FailureReason ReasonOfTakeover() { return {-1, "park() took the legs over while this call waited"}; }

FailureReason ReasonOfAlarmLeft(const ActuatorGroup& group) {
  if (!group.PortOpen()) return ReasonOfGroup(group);
  const int id = group.AlarmId();
  if (id < 0) return {-1, "an actuator still answers an alarm after its reset"};
  return {id, Leg(id) + " still answers alarm " + std::to_string(group.StoredAlarm()) +
                  " after its reset: remove the cause, then clear_alarm() again"};
}

FailureReason ReasonOfSetting(const char* argument, int value, int low, int high) {
  // Both bounds are inclusive: with low 1 and high 9, 9 passes and 10 gives a reason ending "10 is
  // outside 1 to 9".
  if (value >= low && value <= high) return {};
  return {-1, std::string(argument) + " " + std::to_string(value) + " is outside " + std::to_string(low) + " to " +
                  std::to_string(high)};
}

std::string ReasonOfInit(const InitFacts& f) {
  // A failed step names itself; FailedStep::None falls through to the flags below, checked in
  // order.
  switch (f.step) {
    case FailedStep::Arguments: return "port " + std::to_string(f.port) + " is outside 1 to 9";
    case FailedStep::Library:
      return "the motion library could not be loaded from the module's folder" +
             (f.loadError.empty() ? std::string() : ": " + f.loadError);
    case FailedStep::Port:
      // Port 3 reads "port 3 (COM3 to the motion library) did not open or never reported ready".
      return "port " + std::to_string(f.port) + " (COM" + std::to_string(f.port) +
             " to the motion library) did not open or never reported ready";
    case FailedStep::Interrupted: return "init was interrupted";
    case FailedStep::None: break;
  }
  if (f.nothingRequested) return "the ids list was empty, so no actuator was brought up";
  if (f.storageFailed)
    return "the user's Documents folder could not be found (is HOME set?), so the storage folders were not prepared";
  return "the group was already created by an earlier init that failed";
}

std::string ReasonOfNotInitialised(FailedStep lastInitStep, bool closed) {
  // closed outranks lastInitStep, so after close() the message names close() rather than init's
  // last step.
  if (closed) return "vtscn.close() closed the platform and init has not answered True since";
  if (lastInitStep == FailedStep::None) return "init has not answered True in this process";
  return "init has not answered True in this process; see last_error() right after init for why";
}
