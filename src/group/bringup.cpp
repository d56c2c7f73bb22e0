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
  m_portOpen = false;
  m_stopped = false;
  m_problems.clear();
  if (m_settings.comPort < 1 || m_settings.firstId < 0) return {BringUpOutcome::BadArguments, {}};
  std::wstring loadError;
  if (!LoadLibrary(libraryPath, &loadError)) return {BringUpOutcome::LibraryNotLoaded, loadError};

  const std::string portName = "COM" + std::to_string(m_settings.comPort);
  if (!OpenPort(portName)) return {m_stopped ? BringUpOutcome::Interrupted : BringUpOutcome::PortNotOpened, {}};
  m_portOpen = true;
  for (int id = 0; id < kIds && !m_stopped; ++id) {
    if (Requested(id)) BringUpActuator(id, portName);
  }
  Publish();
  return {m_stopped ? BringUpOutcome::Interrupted : BringUpOutcome::Up, {}};
}

bool ActuatorGroup::LoadLibrary(const std::wstring& path, std::wstring* error) {
  m_libHandle = nullptr;
  if (m_library.Load(path.c_str()) != 1) {
    AppendFormatW(*error, L"\nERROR: DOF Lib Not Found! %d\n", static_cast<int>(plat::Sys().LastError()));
    return false;
  }
  m_libHandle = m_library.handle;
  return true;
}

// A port that never reports ready or failed must not hold init for ever:
// after kMaxOpenAttempts the bring-up fails as for a port that can't open.
bool ActuatorGroup::OpenPort(const std::string& portName) {
  std::int32_t slots[kIds];
  for (int i = 0; i < kIds; ++i) slots[i] = m_settings.idSlots[i];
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
      m_portOpen = true;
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
    m_portOpen = false;
    Lib<Fn::close_tmbs>();
    return false;
  }
  m_portOpen = Lib<Fn::get_tmbs_state>() == vteng::kPortReady;
  return m_portOpen;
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
  m_axes[id].reportedLength = banks.bank0.value[param::kStrokeLength];
  SetScaleFromLength(id, m_axes[id].reportedLength);
  CheckStroke(id);
  int step = SyncParams(id, banks);
  // An actuator already in alarm must be known before anything moves it.
  CheckAlarm(id);
  if (m_settings.verbose && step == 1) {
    ConsolePrint("-----------AFTER WRITING STATE--------------\n");
    step = PrintParamBanks(id, 1, 4);
  }
  if (step == 1) HomeAndCenter(id);
}

ActuatorGroup::Banks ActuatorGroup::ReadBanks(int id) {
  const int loaded = Lib<Fn::load_param>(id);
  if (m_settings.verbose && loaded == 1) {
    ConsolePrint("-----------READING STATE--------------\n");
    PrintParamBanks(id, 1, 2);
  }
  Banks banks{MakeReadRecord(0, ParamRecord::kSlots), MakeReadRecord(param::kWindowBank, ParamRecord::kSlots), 0};
  Lib<Fn::read_param>(id, &banks.window);
  if (m_settings.verbose) PrintParamSection(3, banks.window);
  banks.readResult = Lib<Fn::read_param>(id, &banks.bank0);
  if (m_settings.verbose) PrintParamSection(4, banks.bank0);
  return banks;
}

// An actuator answers when its bank 0 was read and it reports a device code;
// one that does not is recorded as a problem of this bring-up.
bool ActuatorGroup::Detected(int id, const Banks& banks) {
  std::int32_t deviceCode = 0;
  if (Lib<Fn::read_svmem>(id, vteng::kDeviceCodeAddress, &deviceCode) != 1) deviceCode = 0;
  m_axes[id].deviceCode = deviceCode;
  m_axes[id].detected = banks.readResult == 1 && deviceCode != 0;
  if (banks.readResult != 1) {
    Note(m_problems, {BringUpProblem::Kind::NoAnswer, id});
  } else if (deviceCode == 0) {
    Note(m_problems, {BringUpProblem::Kind::NoDeviceCode, id});
  }
  return m_axes[id].detected;
}

// A leg longer or shorter than init's stroke makes every millimetre wrong.
void ActuatorGroup::CheckStroke(int id) {
  const double reported = static_cast<double>(Magnitude(m_axes[id].reportedLength));
  const double expected = m_settings.strokeMm * vteng::kUnitsPerMm;
  if (std::abs(reported - expected) <= expected * kStrokeTolerance) return;
  BringUpProblem problem{BringUpProblem::Kind::StrokeMismatch, id};
  problem.reportedMm = reported / vteng::kUnitsPerMm;
  problem.expectedMm = m_settings.strokeMm;
  Note(m_problems, problem);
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
    Note(m_problems, problem);
  }
}

// Each actuator keeps the scale and limits of the length it reports itself.
// Without a usable length its travel stays 0 and no millimetre move is made.
void ActuatorGroup::SetScaleFromLength(int id, std::int32_t reportedLength) {
  AxisScale& scale = m_axes[id].scale;
  const std::int64_t length = Magnitude(reportedLength);
  if (length <= 0 || length > std::numeric_limits<std::int32_t>::max()) return;
  const auto magnitude = static_cast<std::int32_t>(length);
  scale.minPos = -magnitude;
  scale.maxPos = 0;
  scale.unitsPerMm = static_cast<double>(magnitude / m_settings.strokeMm);
  scale.centerPos = -(magnitude / 2);
  if (scale.unitsPerMm > 0.0) scale.maxTravelMm = static_cast<float>(m_settings.strokeMm * 0.95);
}

// Bank 0 number 14 is compared with the speed but written with the home
// speed, as the drives expect it.
int ActuatorGroup::SyncParams(int id, const Banks& banks) {
  const GroupSettings& s = m_settings;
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
    Note(m_problems, problem);
  }
  return Lib<Fn::load_param>(id);
}

// Each step waits for the actuator (or the 1 s pause); an interrupted wait
// stops the bring-up there.
void ActuatorGroup::HomeAndCenter(int id) {
  if (m_settings.homeOnInit) {
    GoHome(id);
    StartAndWait(std::span<const int>(&id, 1));
    if (!Wait(1000)) return;
  }
  if (m_settings.centerOnInit) {
    GoCenter(id);
    StartAndWait(std::span<const int>(&id, 1));
    Wait(1000);
  }
}
