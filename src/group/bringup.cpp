// Loading the motion library, opening the port and bringing each actuator up.
#include <cstdlib>
#include <limits>

#include "actuator_group.h"
#include "platform/console.h"
#include "state/module_state.h"

using motion::Fn;

namespace {
constexpr int kPortReady = 4;
constexpr int kPortFailed = 2;
constexpr std::int32_t kDeviceCodeAddress = 0x6801;
constexpr std::int32_t kWindowBank = 1024;

// Magnitude of a device value; the most negative int32 has none that fits,
// and such a value is treated as no value at all.
std::int64_t Magnitude(std::int32_t value) { return std::llabs(static_cast<std::int64_t>(value)); }
}  // namespace

int ActuatorGroup::LoadDofLibrary(int selector) {
  m_libHandle = nullptr;
  if (static_cast<unsigned>(selector) > 6u) return 0;
  ProcessResources& globals = g_process;
  if (globals.m_libraryPath.empty() && globals.m_instance != nullptr) {
    // The library sits beside the module's own file, whatever the path's length.
    const std::wstring self = plat::Sys().ModuleFileName(globals.m_instance);
    const std::size_t cut = self.find_last_of(plat::PathSeparator());
    if (cut != std::wstring::npos) globals.m_libraryPath = self.substr(0, cut + 1) + plat::MotionLibraryFileName();
  }
  if (m_library.Load(globals.m_libraryPath.c_str()) == 1) {
    m_libHandle = m_library.m_handle;
    m_nLibSelector = selector;
    return 1;
  }
  AppendFormatW(globals.m_strLastError, L"\nERROR: DOF Lib Not Found! %d\n", static_cast<int>(plat::Sys().LastError()));
  return 0;
}

int ActuatorGroup::BringUp(int selector) {
  m_portOpen = 0;
  m_nSvmemAddr = kDeviceCodeAddress;
  if (m_comPort < 1 || m_firstId < 0) return 0;
  if (LoadDofLibrary(selector) == 0) return 0;

  const std::string portName = "COM" + std::to_string(m_comPort);
  std::int32_t slots[kIds];
  for (int i = 0; i < kIds; ++i) slots[i] = m_idSlots[i];

  // A port that never reports ready or failed must not hold init for ever:
  // after kMaxOpenAttempts the bring-up fails as for a port that can't open.
  bool opened = false;
  for (int attempt = 0; attempt < kMaxOpenAttempts && !opened; ++attempt) {
    if (Lib<Fn::init_tmbs_config>(portName.c_str(), 20, 3, 1, 0, slots) == 1) {
      opened = true;
      break;
    }
    plat::Sys().Pause(5);
    const int state = Lib<Fn::get_tmbs_state>();
    if (state == kPortReady) {
      plat::Sys().Pause(1000);
      opened = true;
    } else if (state == kPortFailed) {
      if (Lib<Fn::get_sio_error>() != 0) return 0;
      plat::Sys().Pause(1000);
      return 0;
    }
  }
  if (!opened) {
    // The library may still be trying to open the port; stop it.
    Lib<Fn::close_tmbs>();
    return 0;
  }
  if (Lib<Fn::get_tmbs_state>() != kPortReady) {
    m_portOpen = 0;
    return 0;
  }
  m_portOpen = 1;
  for (int id = 0; id < kIds; ++id) {
    if (m_idSlots[id] != -1) BringUpActuator(id, portName);
  }
  m_nCurAxis = 0;
  return 1;
}

void ActuatorGroup::BringUpActuator(int id, const std::string& portName) {
  m_nCurAxis = id;
  const int loaded = Lib<Fn::load_param>(id);
  if (m_verbose != 0 && loaded == 1) {
    ConsolePrint("-----------READING STATE--------------\n");
    PrintParamBanks(id, 1, 2);
  }

  ParamRecord window = MakeReadRecord(kWindowBank, ParamRecord::kSlots);
  Lib<Fn::read_param>(id, &window);
  m_bank1 = window;
  if (m_verbose != 0) PrintParamSection(3, window);

  ParamRecord bank0 = MakeReadRecord(0, ParamRecord::kSlots);
  int step = Lib<Fn::read_param>(id, &bank0);
  m_bank0 = bank0;
  if (m_verbose != 0) PrintParamSection(4, bank0);

  m_nDeviceCode = 0;
  if (Lib<Fn::read_svmem>(id, m_nSvmemAddr, &m_nSvmemOut) == 1) m_nDeviceCode = m_nSvmemOut;
  if (step != 1 || m_nDeviceCode == 0) {
    const int alarm = CheckAlarm(id);
    ConsolePrint("Getting Info Failed! Alarm State:%d\n", alarm);
    return;
  }
  ConsolePrint("Current SCN %s ID:%d Detected\n", portName.c_str(), id);

  auto a = [&](int number) { return m_bank0.value[number]; };
  auto b = [&](int number) { return m_bank1.value[number - kWindowBank]; };

  // The position window must end in FF; fix it once and keep it.
  const std::int32_t windowValue = b(1025);
  if ((windowValue & 0xFF) != 0xFF && IsReady()) {
    WriteRecord fix;
    fix.Add(1025, windowValue | 0xFF);
    // Saved only when the write took.
    if (Lib<Fn::write_param>(id, &fix.Record()) == 1) Lib<Fn::save_param>(id);
  }

  SetScaleFromLength(id, a(3));

  WriteRecord record;
  const bool servoSetDiffers = Magnitude(a(18)) != m_servoParamSet;
  if (a(10) != m_homeSpeed) record.Add(10, m_homeSpeed);
  if (a(14) != m_speed) record.Add(14, m_homeSpeed);
  if (a(15) != m_accel) record.Add(15, m_accel);
  if (servoSetDiffers) {
    record.Add(18, m_servoParamSet);
    record.Add(1032, m_servoParamSet);
  }
  if (b(1028) != m_speed) record.Add(1028, m_speed);
  if (b(1029) != m_accel) record.Add(1029, m_accel);

  if (servoSetDiffers) {
    Lib<Fn::select_svparm>(id, 0, m_servoParamSet);
    Lib<Fn::select_svparm>(id, 1, 0);
  }
  if (a(14) != m_speed || a(15) != m_accel) Lib<Fn::write_velocity>(id, m_homeSpeed, m_accel);
  if (record.Entries() > 0) {
    const int written = Lib<Fn::write_param>(id, &record.Record());
    if (written != 1) ConsolePrint("write param failed for axis %d error:%d\n", id, written);
    step = Lib<Fn::load_param>(id);
  }

  // An actuator already in alarm must be known before anything moves it.
  CheckAlarm(id);

  if (m_verbose != 0) {
    if (step != 1) return;
    ConsolePrint("-----------AFTER WRITING STATE--------------\n");
    step = PrintParamBanks(id, 1, 4);
  }
  if (step != 1) return;
  if (m_homeOnInit == 1) {
    GoHome(id);
    SubmitSafe(id);
    plat::Sys().Pause(1000);
  }
  if (m_centerOnInit == 1) {
    GoCenter(id);
    SubmitSafe(id);
    plat::Sys().Pause(1000);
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
  scale.unitsPerMm = static_cast<double>(magnitude / m_strokeMm);
  scale.centerPos = -(magnitude / 2);
  if (scale.unitsPerMm > 0.0) scale.maxTravelMm = static_cast<float>(m_strokeMm * 0.95);
}
