// One JSON object on one line, and a motion-library call written into one.
// Both the module's trace and the simulator's journal write their lines with
// it, so the two records of the same call look the same.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vteng/vteng.h"

class JsonLine {
 public:
  JsonLine& Key(const char* key) {
    Separate();
    AppendText(key);
    m_text += ": ";
    m_afterKey = true;
    return *this;
  }
  JsonLine& Int(long long value) {
    Separate();
    m_text += std::to_string(value);
    return *this;
  }
  // Milliseconds and the like: three decimals.
  JsonLine& Real(double value) {
    if (!FiniteOrNull(value)) return *this;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    m_text += text;
    return *this;
  }
  // A measured quantity whose every digit matters (a move's profile): the
  // shortest text that reads back as the same double, and always with a
  // decimal point, so that a reader sees a real number even when it is whole.
  JsonLine& Double(double value) {
    if (!FiniteOrNull(value)) return *this;
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    m_text.append(text, end);
    if (std::string_view(text, static_cast<std::size_t>(end - text)).find_first_of(".e") == std::string_view::npos) {
      m_text += ".0";
    }
    return *this;
  }
  JsonLine& Text(const char* value) {
    Separate();
    AppendText(value != nullptr ? value : "");
    return *this;
  }
  JsonLine& Bool(bool value) {
    Separate();
    m_text += value ? "true" : "false";
    return *this;
  }
  JsonLine& Null() {
    Separate();
    m_text += "null";
    return *this;
  }
  JsonLine& OpenArray() { return Open('['); }
  JsonLine& CloseArray() { return Close(']'); }
  JsonLine& OpenObject() { return Open('{'); }
  JsonLine& CloseObject() { return Close('}'); }
  // The finished line, with its line end.
  std::string Finish() const { return m_text + "}\n"; }

 private:
  // Starts a number: true when the value is finite and its digits follow;
  // JSON has no infinity or NaN, so those are written as null.
  bool FiniteOrNull(double value) {
    Separate();
    if (std::isfinite(value)) return true;
    m_text += "null";
    return false;
  }
  JsonLine& Open(char bracket) {
    Separate();
    m_text += bracket;
    m_first.push_back(true);
    return *this;
  }
  JsonLine& Close(char bracket) {
    m_text += bracket;
    m_first.pop_back();
    return *this;
  }
  void Separate() {
    if (m_afterKey) {
      m_afterKey = false;
      return;
    }
    if (!m_first.back()) m_text += ", ";
    m_first.back() = false;
  }
  void AppendText(const char* text) {
    m_text += '"';
    for (const char* p = text; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        m_text += '\\';
        m_text += static_cast<char>(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        m_text += escaped;
      } else {
        m_text += static_cast<char>(c);
      }
    }
    m_text += '"';
  }

  std::string m_text = "{";
  std::vector<bool> m_first{true};  // per open object or array: nothing written in it yet
  bool m_afterKey = false;
};

namespace vteng {

inline void AppendArg(JsonLine& line, ArgKind, int value) { line.Int(value); }
inline void AppendArg(JsonLine& line, ArgKind, const char* text) { line.Text(text); }

// Records as [number, value] pairs of their used slots.
inline void AppendArg(JsonLine& line, ArgKind, const ParamRecord* record) {
  line.OpenArray();
  for (int i = 0; record != nullptr && i < ParamRecord::kSlots; ++i) {
    if (record->number[i] == -1) continue;
    line.OpenArray().Int(record->number[i]).Int(record->value[i]).CloseArray();
  }
  line.CloseArray();
}

inline void AppendArg(JsonLine& line, ArgKind kind, const std::int32_t* values) {
  if (values == nullptr) {
    line.Null();
  } else if (kind == ArgKind::IdSlots) {
    line.OpenArray();
    for (int i = 0; i < kAxes; ++i) line.Int(values[i]);
    line.CloseArray();
  } else {
    line.Int(*values);
  }
}

// The arguments of a call to F as one JSON array, records and values handed
// back as they are after the call.
template <Fn F, class... Args>
void AppendArgs(JsonLine& line, Args... args) {
  line.OpenArray();
  ForEachArg<F>([&line](ArgKind kind, auto arg) { AppendArg(line, kind, arg); }, args...);
  line.CloseArray();
}

// What every record of a call starts with, in the trace and the journal alike:
// when (ms), which function, its arguments and its result.
template <Fn F, class... Args>
void AppendCall(JsonLine& line, double ms, int result, Args... args) {
  line.Key("t_ms").Real(ms);
  line.Key("fn").Text(NameOf(F));
  line.Key("args");
  AppendArgs<F>(line, args...);
  line.Key("ret").Int(result);
}

}  // namespace vteng
