// The actuator group: up to 16 actuators on one serial port, driven through
// the motion library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <string>

#include "engine/loader.h"
#include "engine/motion_api.h"

inline bool InRange(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

class CSCNTestActuator {
 public:
  static constexpr int kIds = 16;
  // Attempts at opening the port before bring-up gives up (about 5 s of 5 ms
  // pauses plus the library's own time).
  static constexpr int kMaxOpenAttempts = 1000;
  // Completion polls of SubmitSafe (1 ms apart) before the alarm check.
  static constexpr int kMaxPolls = 5000;

  CSCNTestActuator() = default;
  CSCNTestActuator(const CSCNTestActuator&) = delete;
  CSCNTestActuator& operator=(const CSCNTestActuator&) = delete;
  virtual ~CSCNTestActuator();

  // Takes the init arguments; out-of-range tuning values fall back to their
  // defaults. Sends nothing.
  void Configure(int comPort, int firstId, const std::int32_t (&slots)[kIds], int stroke, int accel,
                 int servoParamSet, int speed, int homeSpeed, int reserved, int homeOnInit, int centerOnInit,
                 int verbose);

  // Port open and no alarm stored.
  bool IsReady() const { return m_bOpen == 1 && m_nAlarm == 0; }
  static bool ValidId(int id) { return id >= 0 && id < kIds; }

  // Setters. Each does nothing unless the group is ready and the ID valid.
  void WriteHomeSpeedParam(int homeSpeed, int id);
  void WriteSpeedParam(int speed, int id);
  void WriteAccelParam(int accel, int id);
  void WriteSpeedAccelParam(int speed, int accel, int id);
  void SetSpeedVelocity(int speed, int id);
  void SetAccelVelocity(int accel, int id);
  void SetSpeedAccelVelocity(int speed, int accel, int id);

  // Motion commands. Positions are tracked per ID; home is 0 and positions
  // along the stroke are negative.
  void GoHome(int id);
  int GoCenter(int id);
  int MoveByMillimeter(double thousandthsMm, int preload, int id);
  void ClearCommand(int id);
  void Submit(int id);
  void SubmitSafe(int id);

  // Asks the actuator for its alarm; 1 when one was found (and reported).
  int CheckAlarm(int id);
  void Close();

  int LoadDofLibrary(int selector);
  int BringUp(int selector);

  void PrintParamSection(int section, const ParamRecord& record) const;
  int PrintParamBanks(int id, int firstSection, int lastSection);
  void DumpState(int id);

  // Fields. Plain data: the module state and the tests read them directly.
  std::int32_t m_nAxisSlot[kIds] = {};
  CXLoadLibrary m_dofLib;
  plat::LibHandle m_hDofLib = nullptr;
  std::int32_t m_nLibSelector = 0;
  std::int32_t m_bHomeOnInit = 0;
  std::int32_t m_bCenterOnInit = 0;
  std::int32_t m_nSvmemOut = 0;
  std::int32_t m_nSvmemAddr = 0;
  std::int32_t m_nTarget[kIds] = {};
  std::int32_t m_nLastPos[kIds] = {};
  std::int32_t m_nVerbose = 0;
  std::uint8_t m_bOpen = 0;
  std::int32_t m_nAlarm = 0;
  double m_dLastMm = 0.0;
  double m_dUnitsPerMm = 0.0;
  std::int32_t m_nCurAxis = 0;
  std::int32_t m_nComPort = 0;
  std::int32_t m_nFirstId = 0;
  std::int32_t m_nStroke = 0;
  std::int32_t m_nHomeSpeed = 0;
  std::int32_t m_nSpeed = 0;
  std::int32_t m_nServoParamSet = 0;
  std::int32_t m_nMaxPos = 0;
  std::int32_t m_nMinPos = 0;
  std::int32_t m_nCenterPos = 0;
  std::int32_t m_nDeviceCode = 0;
  std::int32_t m_nAccel = 0;
  float m_fMaxTravelMm = 0.0f;
  ParamRecord m_bank0 = MakeReadRecord(0, 0);
  ParamRecord m_bank1 = MakeReadRecord(0, 0);
  std::int32_t m_nMoveResult = 0;

 private:
  template <motion::Fn F, class... Args>
  int Lib(Args... args) const {
    return motion::Call<F>(m_hDofLib, args...);
  }
  void HomeVelocityStep(int id);
  // Sends one write record holding these (number, value) entries.
  void WriteParams(int id, std::initializer_list<std::pair<int, int>> entries);
  void BringUpActuator(int id, const std::string& portName);
};
