// Reading a call's arguments: the method's own format, by position or by
// name, with a sequence allowed in the place of the ID (a list, tuple or
// range of IDs) and, for the millimetre methods, of the millimetres (one
// target per ID), and the one ID reader every method and init use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "module/python.h"
#include "vteng/vteng.h"

// The arguments a caller gave: positional ones, and keywords (null when none,
// as from the exported entry points).
struct CallArgs {
  PyObject* args;
  PyObject* kwargs;
};

// A native caller may hand the entry point anything as its arguments.
bool IsArgumentTuple(PyObject* args);

// The format's values from positional arguments, or from keywords too when
// there are any; a positional call parses exactly as it always did.
template <class... Values>
bool ParseArgs(const CallArgs& given, const char* format, const char* const* keywords, Values*... values) {
  if (given.kwargs == nullptr || PyDict_Size(given.kwargs) == 0) {
    return PyArg_ParseTuple(given.args, format, values...) != 0;
  }
  return PyArg_ParseTupleAndKeywords(given.args, given.kwargs, format, const_cast<char**>(keywords), values...) != 0;
}

// The actuators a call addresses and, for the millimetre methods, their
// targets: one ID or a sequence of IDs; one target for all, or one each.
struct Targets {
  int id = 0;
  PyObject* ids = nullptr;  // a sequence given for the ID, borrowed from the arguments
  double mm = 0.0;
  PyObject* mms = nullptr;  // a sequence given for the millimetres, borrowed
  int values[2] = {0, 0};   // the method's integer arguments (speed, accel), in order
};

// The shape of a method's arguments: its format (the millimetres first when
// it has them, then `intCount` integers, then the ID) and keyword names.
struct ArgumentShape {
  const char* format;
  const char* const* keywords;
  bool hasMm;
  int intCount;  // 0 to 2
};

// Parses with the method's own format. A sequence given for the ID (or, for
// the millimetre methods, for the millimetres) is taken aside and a single
// value parsed in its place, so that every other argument is checked exactly
// as for single values. False with the exception set.
bool ReadTargets(const CallArgs& given, const ArgumentShape& shape, Targets& targets);

// One value per actuator a call addresses, held in place: a list naming an ID
// twice is refused, so sixteen always suffice, and reading a call's IDs and
// targets allocates nothing.
template <class T>
class PerActuator {
 public:
  // False when full (only a reader that lets repeats through could get there).
  bool Add(T value) {
    if (m_count == m_items.size()) return false;
    m_items[m_count++] = value;
    return true;
  }
  std::size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  const T& operator[](std::size_t i) const { return m_items[i]; }
  const T* begin() const { return m_items.data(); }
  const T* end() const { return m_items.data() + m_count; }

 private:
  // Only the first m_count are ever read: left unset, as a call reads
  // one or a few of sixteen.
  std::array<T, vteng::kAxes> m_items;
  std::size_t m_count = 0;
};
using IdList = PerActuator<int>;
using MillimetreList = PerActuator<double>;

// Which IDs a reader accepts, and the texts it refuses the others with.
struct IdRules {
  bool onlyRequested;  // only IDs the last init brought up
  bool refuseEmpty;
  bool initTexts;  // init's own texts for a wrong item
};

// The IDs a device method or a stream takes: brought up by init, at least one.
inline constexpr IdRules kMethodIds{true, true, false};

// A sequence of IDs (any sequence but str and bytes), checked by the rules,
// each named once; the first bad one is named with its index and value.
bool ReadIds(PyObject* given, const IdRules& rules, IdList& ids);
// A single ID a method addresses: 0 to 15 and brought up by init.
bool CheckSingleId(int id);
// A sequence (any but str, bytes and bytearray).
bool IsSequence(PyObject* value);

// The millimetre targets of a frame: a sequence of real numbers as long as
// the IDs it goes with; the first bad one is named by its index.
bool ReadMillimetres(PyObject* given, std::size_t count, MillimetreList& mms);

// init's IDs: none (ID 0), one int or a list of ints, each 0 to 15; marks
// them in `slots`. `firstId` is the single ID given, else 0.
bool ReadInitIds(PyObject* ids, std::array<std::int32_t, vteng::kAxes>& slots, int& firstId);
