#include "trace.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call.h"

namespace trace {

std::FILE* g_file = nullptr;

namespace {

std::chrono::steady_clock::time_point g_start;

void AppendText(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

void OpenFromEnvironment() {
  if (g_file != nullptr) return;
  const char* path = std::getenv("VTSCN_TRACE");
  if (path == nullptr || path[0] == '\0') return;
  std::FILE* file = std::fopen(path, "a");
  if (file == nullptr) {
    std::fprintf(stderr, "vtscn: the trace file %s can't be opened (%s); tracing is off\n", path,
                 std::strerror(errno));
    return;
  }
  g_start = std::chrono::steady_clock::now();
  g_file = file;
}

void Close() {
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
}

void Write(const char* fn, bool present, int result, std::initializer_list<Arg> args) {
  if (g_file == nullptr) return;
  const std::chrono::duration<double, std::milli> at = std::chrono::steady_clock::now() - g_start;
  char head[64];
  std::snprintf(head, sizeof head, "{\"t_ms\": %.3f, \"fn\": ", at.count());
  std::string line = head;
  AppendText(line, fn);
  line += ", \"args\": [";
  bool first = true;
  for (const Arg& arg : args) {
    if (!first) line += ", ";
    first = false;
    switch (arg.kind) {
      case Arg::Kind::Int: line += std::to_string(arg.number); break;
      case Arg::Kind::Text: AppendText(line, arg.text); break;
      case Arg::Kind::Out: {
        // The ID slots of init_tmbs_config are sixteen; every other pointer is one value out.
        const int count = std::strcmp(fn, "init_tmbs_config") == 0 ? 16 : 1;
        if (arg.out == nullptr) {
          line += "null";
        } else if (count == 1) {
          line += std::to_string(*arg.out);
        } else {
          line += '[';
          for (int i = 0; i < count; ++i) line += (i != 0 ? ", " : "") + std::to_string(arg.out[i]);
          line += ']';
        }
        break;
      }
      case Arg::Kind::Record: {
        line += '[';
        bool firstPair = true;
        for (int i = 0; arg.record != nullptr && i < ParamRecord::kSlots; ++i) {
          if (arg.record->number[i] == -1) continue;
          if (!firstPair) line += ", ";
          firstPair = false;
          line += '[' + std::to_string(arg.record->number[i]) + ", " + std::to_string(arg.record->value[i]) + ']';
        }
        line += ']';
        break;
      }
    }
  }
  line += "], \"ret\": " + std::to_string(result);
  if (!present) line += ", \"missing\": true";
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), g_file);
  std::fflush(g_file);  // a crash right after the call loses nothing
}

}  // namespace trace
