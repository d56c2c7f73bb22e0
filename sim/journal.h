// The simulator's journal: the JSON Lines file VTENG_SIM_JOURNAL names, one
// line per call, written and flushed before the call returns.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "motion_profile.h"
#include "vteng/json_line.h"

namespace vsim {

class JournalFile {
 public:
  // Opens the file to append to, when one is named, and starts a session in
  // it; a file that can't be opened is said on stderr and nothing is written.
  JournalFile();

  // Callers test this first, so that without a journal no call pays for
  // writing its line.
  bool IsOpen() const { return m_file != nullptr; }

  void Write(const std::string& text);

 private:
  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  void WriteSession();

  std::unique_ptr<std::FILE, CloseFile> m_file;
};

// A move's plan as the journal shows it: "move": {start_ms, to, phases}.
void AppendMove(JsonLine& line, const Motion& m);

}  // namespace vsim
