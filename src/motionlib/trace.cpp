/*
 * Keeps the optional trace file open between OpenFromEnvironment and Close and writes a session
 * line at each open. Every call's line goes out through WriteLine, flushed at once, and its times
 * are milliseconds since the last session began.
 */
#include "trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vteng/utc_time.h"

namespace trace {

std::FILE* g_file = nullptr;

namespace {
std::chrono::steady_clock::time_point g_start;

// Each init starts a session, so that runs appended to one file stay apart;
// its times count from there.
void WriteSession() {
  g_start = std::chrono::steady_clock::now();
  WriteLine("{\"t_ms\": 0.000, \"session\": {\"utc\": \"" + utc::Now() + "\"}}\n");
}
}  // namespace

void OpenFromEnvironment() {
  // A file that is already open stays in use, and only a new session line is written.
  if (g_file == nullptr) {
    const char* path = std::getenv("VTSCN_TRACE");
    if (path == nullptr || path[0] == '\0') return;
    g_file = std::fopen(path, "a");
    // A failed open leaves g_file null, so Enabled stays false and no session is written.
    if (g_file == nullptr) {
      std::fprintf(stderr, "vtscn: the trace file %s can't be opened (%s); tracing is off\n", path,
                   std::strerror(errno));
      return;
    }
  }
  WriteSession();
}

void Close() {
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
}

double ElapsedMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
}

void WriteLine(const std::string& line) {
  if (g_file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), g_file);
  std::fflush(g_file);
}

}  // namespace trace
