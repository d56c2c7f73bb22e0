// On-demand trace of the motion-library traffic: every call with its
// arguments and result, one JSON object per line, so that a user with real
// hardware can send what the module did. Off unless VTSCN_TRACE names a file
// when init runs; when off, a call pays one predictable branch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>

struct ParamRecord;

namespace trace {

extern std::FILE* g_file;  // the trace, while one is open
inline bool Enabled() { return g_file != nullptr; }

// Opens the file VTSCN_TRACE names (appending), if any and not yet open. A
// file that can't be opened is said on stderr; the module works on untraced.
void OpenFromEnvironment();
void Close();

// One argument as the trace shows it.
struct Arg {
  enum class Kind { Int, Text, Record, Out } kind;
  long long number = 0;
  const char* text = nullptr;
  const ParamRecord* record = nullptr;
  const std::int32_t* out = nullptr;
  Arg(int v) : kind(Kind::Int), number(v) {}
  Arg(const char* v) : kind(Kind::Text), text(v) {}
  Arg(ParamRecord* v) : kind(Kind::Record), record(v) {}
  Arg(std::int32_t* v) : kind(Kind::Out), out(v) {}
};

// Writes one line: records and output values as they are after the call; a
// call skipped for a missing function is marked so.
void Write(const char* fn, bool present, int result, std::initializer_list<Arg> args);

}  // namespace trace
