// The parameter listing and the state dump.
#include <array>

#include "actuator_group.h"
#include "platform/console.h"

using motion::Fn;

namespace {
// Describes one printed section: the parameter numbers read (count of them starting at first), the
// bank number shown on each line, and optional framing lines.
struct Section {
  const char* header;  // null: none
  std::int32_t first;
  int count;
  int bank;
  const char* trailer;  // null: none
};

constexpr char kTrailer[] = "-------------------------\n";
constexpr std::array<Section, 4> kSections = {{
    {"-----------Amplifier / Motor type--------------\n", 0x6800, 10, 26, kTrailer},
    {"-------------STATS------------\n", 0x7400, 18, 29, kTrailer},
    {"------------Position data window area-------------\n", 0x400, 32, 1, kTrailer},
    {nullptr, 0, 32, 0, nullptr},
}};

// Section numbers start at 1; 0 or anything above 4 gives null, and callers skip it. Section 4 has
// no framing and lists bank 0 from number 0.
const Section* SectionAt(int section) {
  return section >= 1 && section <= static_cast<int>(kSections.size()) ? &kSections[section - 1] : nullptr;
}
}  // namespace

// Prints the first `count` entries of `record`, so the record must hold at least that many.
void ActuatorGroup::PrintParamSection(int section, const ParamRecord& record) const {
  const Section* s = SectionAt(section);
  if (s == nullptr) return;
  if (s->header != nullptr) ConsolePrint("%s", s->header);
  for (int i = 0; i < s->count; ++i) {
    ConsolePrint("*SCN Bank%d Param #:%X  =  %X\n", s->bank, static_cast<unsigned>(record.number[i]),
                 static_cast<unsigned>(record.value[i]));
  }
  if (s->trailer != nullptr) ConsolePrint("%s", s->trailer);
}

// Reads each section from the device before printing it. It returns the result of the last read,
// or 0 when no section in the range exists.
int ActuatorGroup::PrintParamBanks(int id, int firstSection, int lastSection) {
  int result = 0;
  for (int section = firstSection; section <= lastSection; ++section) {
    const Section* s = SectionAt(section);
    if (s == nullptr) continue;
    ParamRecord record = MakeReadRecord(s->first, s->count);
    result = Lib<Fn::read_param>(id, &record);
    PrintParamSection(section, record);
  }
  return result;
}

// The load still happens when verbose is off; only the printing depends on verbose and on the load
// answering 1.
void ActuatorGroup::DumpState(int id) {
  if (!IsReady() || !Requested(id)) return;
  const int loaded = Lib<Fn::load_param>(id);
  if (!m_settings.verbose || loaded != 1) return;
  ConsolePrint("-----------DEVICE STATE--------------\n");
  PrintParamBanks(id, 1, 4);
}
