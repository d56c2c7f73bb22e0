// On-demand trace of the motion-library traffic: every call with its
// arguments and result, one JSON object per line, so that a user with real
// hardware can send what the module did. Off unless VTSCN_TRACE names a file
// when init runs; when off, a call pays one predictable branch.
#pragma once

#include <cstdio>
#include <string>

#include "vteng/json_line.h"
#include "vteng/vteng.h"

namespace trace {

extern std::FILE* g_file;  // the trace, while one is open
inline bool Enabled() { return g_file != nullptr; }

// Opens the file VTSCN_TRACE names (appending), if any and not yet open, and
// writes a session record. A file that can't be opened is said on stderr; the
// module works on untraced.
void OpenFromEnvironment();
void Close();

// Milliseconds since the trace was opened.
double ElapsedMs();
// Writes and flushes one finished line, so that a crash right after the call
// loses nothing.
void WriteLine(const std::string& line);

// One call: records and values handed back as they are after the call; a call
// skipped for a missing function is marked so.
template <vteng::Fn F, class... Args>
void Write(bool present, int result, Args... args) {
  JsonLine line;
  vteng::AppendCall<F>(line, ElapsedMs(), result, args...);
  if (!present) line.Key("missing").Bool(true);
  WriteLine(line.Finish());
}

}  // namespace trace
