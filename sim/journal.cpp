#include "journal.h"

#include <cstdlib>

#include "vteng/utc_time.h"

namespace vsim {

JournalFile::JournalFile() {
  const char* path = std::getenv("VTENG_SIM_JOURNAL");
  if (path == nullptr || path[0] == '\0') return;
  m_file.reset(std::fopen(path, "a"));
  if (m_file == nullptr) std::fprintf(stderr, "vteng64 (simulated): journal %s can't be opened\n", path);
  WriteSession();
}

void JournalFile::Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), m_file.get());
  std::fflush(m_file.get());  // a crash right after the call loses nothing
}

// Each load of the library starts a session in the journal, so that runs
// appended to one file stay apart.
void JournalFile::WriteSession() {
  if (m_file == nullptr) return;
  const char* config = std::getenv("VTENG_SIM_CONFIG");
  JsonLine line;
  line.Key("t_ms").Real(0.0);
  line.Key("session").OpenObject();
  line.Key("utc").Text(utc::Now().c_str());
  line.Key("config");
  if (config != nullptr && config[0] != '\0') {
    line.Text(config);
  } else {
    line.Null();
  }
  line.CloseObject();
  Write(line.Finish());
}

void AppendMove(JsonLine& line, const Motion& m) {
  line.Key("move").OpenObject();
  line.Key("start_ms").Double(m.startMs);
  line.Key("to").Double(m.to);
  line.Key("phases").OpenArray();
  for (const Phase& p : m.phases) {
    line.OpenArray().Double(p.startMs).Double(p.durationMs).Double(p.from).Double(p.speed).Double(p.accel);
    line.CloseArray();
  }
  line.CloseArray().CloseObject();
}

}  // namespace vsim
