// Loading the motion library, opening the port and bringing each actuator up.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "actuator_group.h"
#include "platform/console.h"

using motion::Fn;
namespace param = vteng::param;

namespace {
// The opening arguments the library expects for this kind of port.
constexpr int kOpenArgs[4] = {20, 3, 1, 0};

// Magnitude of a device value; the most negative int32 has none that fits,
// and such a value is treated as no value at all.
std::int64_t Magnitude(std::int32_t value) { return std::llabs(static_cast<std::int64_t>(value)); }

// One record per kind of problem and actuator, however many writes failed.
void Note(std::vector<BringUpProblem>& problems, const BringUpProblem& problem) {
  for (const BringUpProblem& known : problems) {
    if (known.kind == problem.kind && known.id == problem.id) return;
  }
  problems.push_back(problem);
}
}  // namespace

ActuatorGroup::BringUpResult ActuatorGroup::BringUp(const std::wstring& libraryPath) {
  portOpen = false;
  stopped = false;
  problems.clear();
  if (settings.comPort < 1 || settings.firstId < 0) return {BringUpOutcome::BadArguments, {}};
  std::wstring loadError;
  if (!LoadLibrary(libraryPath, &loadError)) return {BringUpOutcome::LibraryNotLoaded, loadError};

  const std::string portName = "COM" + std::to_string(settings.comPort);
  if (!OpenPort(portName)) return {stopped ? BringUpOutcome::Interrupted : BringUpOutcome::PortNotOpened, {}};
  portOpen = true;
  for (int id = 0; id < kIds && !stopped; ++id) {
    if (Requested(id)) BringUpActuator(id, portName);
  }
  Publish();
  return {stopped ? BringUpOutcome::Interrupted : BringUpOutcome::Up, {}};
}

bool ActuatorGroup::LoadLibrary(const std::wstring& path, std::wstring* error) {
  libHandle = nullptr;
  if (library.Load(path.c_str()) != 1) {
    AppendFormatW(*error, L"\nERROR: DOF Lib Not Found! %d\n", static_cast<int>(plat::Sys().LastError()));
    return false;
  }
  libHandle = library.handle;
  return true;
}

// A port that never reports ready or failed must not hold init for ever:
// after kMaxOpenAttempts the bring-up fails as for a port that can't open.
bool ActuatorGroup::OpenPort(const std::string& portName) {
  std::int32_t slots[kIds];
  for (int i = 0; i < kIds; ++i) slots[i] = settings.idSlots[i];
  bool opened = false;
  for (int attempt = 0; attempt < kMaxOpenAttempts && !opened; ++attempt) {
    if (Lib<Fn::init_tmbs_config>(portName.c_str(), kOpenArgs[0], kOpenArgs[1], kOpenArgs[2], kOpenArgs[3], slots) ==
        1) {
      opened = true;
      break;
    }
    if (!Wait(5)) break;
    const int state = Lib<Fn::get_tmbs_state>();
    if (state == vteng::kPortReady) {
      // Open from here on: a thread ended during the settling pause leaves
      // the port for the exit hook to close.
      portOpen = true;
      if (!Wait(1000)) break;
      opened = true;
    } else if (state == vteng::kPortFailed) {
      if (Lib<Fn::get_sio_error>() == 0) Wait(1000);
      return false;
    }
  }
  if (!opened) {
    // The library may still be trying to open the port (or has just opened
    // it when the wait was interrupted); stop it.
    portOpen = false;
    Lib<Fn::close_tmbs>();
    return false;
  }
  portOpen = Lib<Fn::get_tmbs_state>() == vteng::kPortReady;
  return portOpen;
}

void ActuatorGroup::BringUpActuator(int id, const std::string& portName) {
  const Banks banks = ReadBanks(id);
  if (!Detected(id, banks)) {
    const bool alarmFound = CheckAlarm(id);
    ConsolePrint("Getting Info Failed! Alarm State:%d\n", alarmFound ? 1 : 0);
    return;
  }
  ConsolePrint("Current SCN %s ID:%d Detected\n", portName.c_str(), id);
  FixPositionWindow(id, banks.window.value[param::kPositionWindow - param::kWindowBank]);
  axes[id].reportedLength = banks.bank0.value[param::kStrokeLength];
  SetScaleFromLength(id, axes[id].reportedLength);
  CheckStroke(id);
  int step = SyncParams(id, banks);
  // An actuator already in alarm must be known before anything moves it.
  CheckAlarm(id);
  if (settings.verbose && step == 1) {
    ConsolePrint("-----------AFTER WRITING STATE--------------\n");
    step = PrintParamBanks(id, 1, 4);
  }
  if (step == 1) HomeAndCenter(id);
}

ActuatorGroup::Banks ActuatorGroup::ReadBanks(int id) {
  const int loaded = Lib<Fn::load_param>(id);
  if (settings.verbose && loaded == 1) {
    ConsolePrint("-----------READING STATE--------------\n");
    PrintParamBanks(id, 1, 2);
  }
  Banks banks{MakeReadRecord(0, ParamRecord::kSlots), MakeReadRecord(param::kWindowBank, ParamRecord::kSlots), 0};
  Lib<Fn::read_param>(id, &banks.window);
  if (settings.verbose) PrintParamSection(3, banks.window);
  banks.readResult = Lib<Fn::read_param>(id, &banks.bank0);
  if (settings.verbose) PrintParamSection(4, banks.bank0);
  return banks;
}

// An actuator answers when its bank 0 was read and it reports a device code;
// one that does not is recorded as a problem of this bring-up.
bool ActuatorGroup::Detected(int id, const Banks& banks) {
  std::int32_t deviceCode = 0;
  if (Lib<Fn::read_svmem>(id, vteng::kDeviceCodeAddress, &deviceCode) != 1) deviceCode = 0;
  axes[id].deviceCode = deviceCode;
  axes[id].detected = banks.readResult == 1 && deviceCode != 0;
  if (banks.readResult != 1) {
    Note(problems, {BringUpProblem::Kind::NoAnswer, id});
  } else if (deviceCode == 0) {
    Note(problems, {BringUpProblem::Kind::NoDeviceCode, id});
  }
  return axes[id].detected;
}

// A leg longer or shorter than init's stroke makes every millimetre wrong.
void ActuatorGroup::CheckStroke(int id) {
  const double reported = static_cast<double>(Magnitude(axes[id].reportedLength));
  const double expected = settings.strokeMm * 266.0;
  if (std::abs(reported - expected) <= expected * kStrokeTolerance) return;
  BringUpProblem problem{BringUpProblem::Kind::StrokeMismatch, id};
  problem.reportedMm = reported / 266.0;
  problem.expectedMm = settings.strokeMm;
  Note(problems, problem);
}

// The position window must end in FF; fix it once and keep it.
void ActuatorGroup::FixPositionWindow(int id, std::int32_t window) {
  if ((window & 0xFF) == 0xFF || !IsReady()) return;
  WriteRecord fix;
  fix.Add(param::kPositionWindow, window | 0xFF);
  // Saved only when the write took.
  const int written = Lib<Fn::write_param>(id, &fix.Record());
  if (written == 1) {
    Lib<Fn::save_param>(id);
  } else {
    BringUpProblem problem{BringUpProblem::Kind::WriteRefused, id};
    problem.result = written;
    Note(problems, problem);
  }
}

// Each actuator keeps the scale and limits of the length it reports itself.
// Without a usable length its travel stays 0 and no millimetre move is made.
void ActuatorGroup::SetScaleFromLength(int id, std::int32_t reportedLength) {
  AxisScale& scale = axes[id].scale;
  const std::int64_t length = Magnitude(reportedLength);
  if (length <= 0 || length > std::numeric_limits<std::int32_t>::max()) return;
  const auto magnitude = static_cast<std::int32_t>(length);
  scale.minPos = -magnitude;
  scale.maxPos = 0;
  scale.unitsPerMm = static_cast<double>(magnitude / settings.strokeMm);
  scale.centerPos = -(magnitude / 2);
  if (scale.unitsPerMm > 0.0) scale.maxTravelMm = static_cast<float>(settings.strokeMm * 0.95);
}

// Bank 0 number 14 is compared with the speed but written with the home
// speed, as the drives expect it.
int ActuatorGroup::SyncParams(int id, const Banks& banks) {
  const GroupSettings& s = settings;
  auto a = [&](std::int32_t number) { return banks.bank0.value[number]; };
  auto b = [&](std::int32_t number) { return banks.window.value[number - param::kWindowBank]; };
  WriteRecord record;
  const bool servoSetDiffers = Magnitude(a(param::kServoSet)) != s.servoParamSet;
  if (a(param::kHomeSpeed) != s.homeSpeed) record.Add(param::kHomeSpeed, s.homeSpeed);
  if (a(param::kSpeedBank0) != s.speed) record.Add(param::kSpeedBank0, s.homeSpeed);
  if (a(param::kAccelBank0) != s.accel) record.Add(param::kAccelBank0, s.accel);
  if (servoSetDiffers) {
    record.Add(param::kServoSet, s.servoParamSet);
    record.Add(param::kServoSetWindow, s.servoParamSet);
  }
  if (b(param::kSpeed) != s.speed) record.Add(param::kSpeed, s.speed);
  if (b(param::kAccel) != s.accel) record.Add(param::kAccel, s.accel);

  if (servoSetDiffers) {
    Lib<Fn::select_svparm>(id, 0, s.servoParamSet);
    Lib<Fn::select_svparm>(id, 1, 0);
  }
  if (a(param::kSpeedBank0) != s.speed || a(param::kAccelBank0) != s.accel) {
    Lib<Fn::write_velocity>(id, s.homeSpeed, s.accel);
  }
  if (record.Entries() == 0) return banks.readResult;
  const int written = Lib<Fn::write_param>(id, &record.Record());
  if (written != 1) {
    ConsolePrint("write param failed for axis %d error:%d\n", id, written);
    BringUpProblem problem{BringUpProblem::Kind::WriteRefused, id};
    problem.result = written;
    Note(problems, problem);
  }
  return Lib<Fn::load_param>(id);
}

// Each step waits for the actuator (or the 1 s pause); an interrupted wait
// stops the bring-up there.
void ActuatorGroup::HomeAndCenter(int id) {
  if (settings.homeOnInit) {
    GoHome(id);
    StartAndWait(std::span<const int>(&id, 1));
    if (!Wait(1000)) return;
  }
  if (settings.centerOnInit) {
    GoCenter(id);
    StartAndWait(std::span<const int>(&id, 1));
    Wait(1000);
  }
}
