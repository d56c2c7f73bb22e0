#include "module/arguments.h"

#include <climits>
#include <cstdint>

#include "group/actuator_group.h"
#include "module/fault_types.h"
#include "state/module_state.h"

namespace {

// A list or a tuple, by its exact type: its items are read without asking
// the interpreter for the sequence protocol.
bool IsListOrTuple(PyObject* value) { return Py_TYPE(value) == &PyList_Type || Py_TYPE(value) == &PyTuple_Type; }

// The length of a sequence; a list's and a tuple's straight from them.
Py_ssize_t LengthOf(PyObject* sequence) {
  if (Py_TYPE(sequence) == &PyList_Type) return PyList_Size(sequence);
  if (Py_TYPE(sequence) == &PyTuple_Type) return PyTuple_Size(sequence);
  return PySequence_Size(sequence);
}

// A new reference to item `i` of a sequence, or null with the exception set.
// A list's or tuple's item is taken as it is and held at once, before any
// code that could change the list runs (its conversion may); any other
// sequence is asked through the protocol.
[[gnu::always_inline]] inline PyObject* NewItemOf(PyObject* sequence, Py_ssize_t i) {
  PyObject* item = nullptr;
  if (Py_TYPE(sequence) == &PyList_Type) {
    item = PyList_GetItem(sequence, i);
  } else if (Py_TYPE(sequence) == &PyTuple_Type) {
    item = PyTuple_GetItem(sequence, i);
  } else {
    return PySequence_GetItem(sequence, i);
  }
  Py_XINCREF(item);
  return item;
}

// Reads an int object the way a C long of 32 bits would hold it: a value
// that doesn't fit, or a failed conversion, reads as -1.
long AsLong32(PyObject* value) {
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return -1;
  }
  return (v < INT_MIN || v > INT_MAX) ? -1 : v;
}

// An int, or any integer type that says so through __index__ (a numpy
// integer): an ID is taken alike in a list and alone.
bool IsInteger(PyObject* value) { return PyLong_Check(value) || PyIndex_Check(value) != 0; }

// An integer object read as AsLong32 reads an int; -1 when its __index__ fails.
long IndexAsLong32(PyObject* value) {
  const OwnedRef number(PyNumber_Index(value));
  if (number == nullptr) {
    PyErr_Clear();
    return -1;
  }
  return AsLong32(number.get());
}

// A new reference to the argument at position `at`, or keyword `key`; null
// when not given.
// `count` is how many were given by position.
PyObject* Given(const CallArgs& given, Py_ssize_t count, Py_ssize_t at, const char* key) {
  PyObject* item = count > at                ? PyTuple_GetItem(given.args, at)
                   : given.kwargs != nullptr ? PyDict_GetItemString(given.kwargs, key)
                                             : nullptr;
  Py_XINCREF(item);
  return item;
}

// The arguments with the value at position `at` (or keyword `key`) replaced
// by `placeholder`; new references in `copy`, false with the exception set.
bool Replace(CallArgs& copy, Py_ssize_t at, const char* key, PyObject* placeholder) {
  if (at < PyTuple_Size(copy.args)) {
    Py_INCREF(placeholder);
    return PyTuple_SetItem(copy.args, at, placeholder) == 0;  // takes the reference
  }
  return copy.kwargs != nullptr && PyDict_SetItemString(copy.kwargs, key, placeholder) == 0;
}

// A fresh copy of the arguments that Replace may change (a new tuple: a
// slice of a whole tuple is the tuple itself).
bool Copy(const CallArgs& given, CallArgs& copy) {
  const Py_ssize_t count = PyTuple_Size(given.args);
  copy = {PyTuple_New(count), given.kwargs != nullptr ? PyDict_Copy(given.kwargs) : nullptr};
  if (copy.args == nullptr || (given.kwargs != nullptr && copy.kwargs == nullptr)) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = PyTuple_GetItem(given.args, i);
    Py_INCREF(value);
    PyTuple_SetItem(copy.args, i, value);  // takes the reference
  }
  return true;
}

bool ParseShape(const CallArgs& a, const ArgumentShape& shape, Targets& t) {
  const char* const* k = shape.keywords;
  const char* f = shape.format;
  if (shape.hasMm) return ParseArgs(a, f, k, &t.mm, &t.id);
  switch (shape.intCount) {
    case 0: return ParseArgs(a, f, k, &t.id);
    case 1: return ParseArgs(a, f, k, &t.values[0], &t.id);
    default: return ParseArgs(a, f, k, &t.values[0], &t.values[1], &t.id);
  }
}

// Numbers given by position only, as a loop streaming one leg passes them:
// nothing to look at for a sequence. Exact types only, since a subclass may
// also be a sequence.
bool PlainNumbers(const CallArgs& given, Py_ssize_t count) {
  if (given.kwargs != nullptr) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const PyTypeObject* type = Py_TYPE(PyTuple_GetItem(given.args, i));
    if (type != &PyFloat_Type && type != &PyLong_Type) return false;
  }
  return true;
}

// Every argument was given by position and is one that ReadTargets takes
// aside (the millimetres first, the ID last): parsing placeholders in their
// places could only give the defaults, millimetres 0.0 and ID 0.
bool OnlyTakenAside(const CallArgs& given, Py_ssize_t count, bool idsAside, Py_ssize_t idAt, bool mmsAside) {
  if (given.kwargs != nullptr && PyDict_Size(given.kwargs) != 0) return false;
  if (count == 1) return idAt == 0 ? idsAside : mmsAside;
  return count == 2 && idAt == 1 && idsAside && mmsAside;
}

// A frame's usual call, go_position(mms, ids): two sequences by position and
// nothing else, which ReadTargets would only take aside. Read before anything
// else is looked at, as every frame of a streaming loop passes through here.
bool FrameOfTwoLists(const CallArgs& given, Py_ssize_t count, const ArgumentShape& shape, Targets& targets) {
  if (given.kwargs != nullptr || !shape.hasMm || shape.intCount != 0 || count != 2) return false;
  PyObject* mms = PyTuple_GetItem(given.args, 0);
  if (!IsListOrTuple(mms)) return false;
  PyObject* ids = PyTuple_GetItem(given.args, 1);
  if (!IsListOrTuple(ids)) return false;
  targets.mms = mms;  // borrowed: the arguments hold them for the whole call
  targets.ids = ids;
  return true;
}

void RaiseIndexed(PyObject* type, const char* what, Py_ssize_t i, PyObject* item, const char* problem) {
  PyErr_Format(type, "Wrong %s[%zd] Value %R %s", what, i, item, problem);
}

}  // namespace

bool IsArgumentTuple(PyObject* args) {
  if (args != nullptr && PyTuple_Check(args)) return true;
  PyErr_SetString(PyExc_TypeError, "the arguments must be a tuple");
  return false;
}

bool IsSequence(PyObject* value) {
  if (value == nullptr) return false;
  // A frame's lists and tuples answer at once; the rest as the interpreter says.
  if (IsListOrTuple(value)) return true;
  return PySequence_Check(value) != 0 && !PyUnicode_Check(value) && !PyBytes_Check(value) && !PyByteArray_Check(value);
}

bool ReadTargets(const CallArgs& given, const ArgumentShape& shape, Targets& targets) {
  if (!IsArgumentTuple(given.args)) return false;
  const Py_ssize_t count = PyTuple_Size(given.args);
  if (FrameOfTwoLists(given, count, shape, targets)) return true;
  if (PlainNumbers(given, count)) return ParseShape(given, shape, targets);
  const Py_ssize_t idAt = (shape.hasMm ? 1 : 0) + shape.intCount;
  PyObject* ids = Given(given, count, idAt, "id");
  PyObject* mms = shape.hasMm ? Given(given, count, 0, "mm") : nullptr;
  const bool idsAside = IsSequence(ids);
  const bool mmsAside = IsSequence(mms);
  bool parsed = false;
  if (!idsAside && !mmsAside) {
    parsed = ParseShape(given, shape, targets);
  } else if (OnlyTakenAside(given, count, idsAside, idAt, mmsAside)) {
    parsed = true;  // a frame's usual shape: nothing else to parse, the placeholders' defaults stand
  } else {
    CallArgs copy{nullptr, nullptr};
    PyObject* zero = PyLong_FromLong(0);
    PyObject* zeroMm = PyFloat_FromDouble(0.0);
    parsed = zero != nullptr && zeroMm != nullptr && Copy(given, copy) &&
             (!idsAside || Replace(copy, idAt, "id", zero)) && (!mmsAside || Replace(copy, 0, "mm", zeroMm)) &&
             ParseShape(copy, shape, targets);
    Py_XDECREF(copy.args);
    Py_XDECREF(copy.kwargs);
    Py_XDECREF(zero);
    Py_XDECREF(zeroMm);
  }
  // Borrowed from here on: the arguments hold them for the whole call.
  targets.ids = idsAside ? ids : nullptr;
  targets.mms = mmsAside ? mms : nullptr;
  Py_XDECREF(ids);
  Py_XDECREF(mms);
  return parsed;
}

bool CheckSingleId(int id) {
  // An ID outside the group's 16 slots is refused before anything is sent.
  if (!ActuatorGroup::ValidId(id)) {
    PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15");
    return false;
  }
  // An actuator init did not bring up was never read, synced or homed.
  if (!g_module.Requested(id)) {
    PyErr_Format(PyExc_ValueError, "Wrong ID %d was not initialised by init", id);
    return false;
  }
  return true;
}

namespace {

// Why an item of an ID sequence was refused, in the texts the rules give
// (init says it its own specified way); sets the exception, answers -1.
[[gnu::cold]] int RefuseIdItem(PyObject* item, Py_ssize_t i, const IdRules& rules, bool isInt, long id) {
  if (!isInt) {
    if (rules.initTexts) {
      PyErr_SetString(PyExc_TypeError, "Wrong ids list must only contain integers");
    } else {
      RaiseIndexed(PyExc_TypeError, "ids", i, item, "must be an integer");
    }
  } else if (static_cast<unsigned long>(id) > 15u) {
    if (rules.initTexts) {
      PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %ld is out of range (0-15)", i, id);
    } else {
      RaiseIndexed(PyExc_ValueError, "ids", i, item, "is out of range (0-15)");
    }
  } else {
    PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %ld was not initialised by init", i, id);
  }
  return -1;
}

// One item of an ID sequence, checked by the rules; -1 with the exception
// set. Read for every leg of every frame: an int is read at once, any other
// integer type through its __index__, and the refusals are kept apart.
inline int ReadIdItem(PyObject* item, Py_ssize_t i, const IdRules& rules) {
  const bool exactInt = Py_TYPE(item) == &PyLong_Type;
  const bool isInt = exactInt || IsInteger(item);
  const long id = exactInt ? AsLong32(item) : isInt ? IndexAsLong32(item) : -1;
  const bool inRange = isInt && static_cast<unsigned long>(id) <= 15u;
  if (inRange && (!rules.onlyRequested || g_module.Requested(static_cast<int>(id)))) return static_cast<int>(id);
  return RefuseIdItem(item, i, rules, isInt, id);
}

// The one ID reader: each item of `given` checked by the rules, then handed
// to `take(id, index)`, which may refuse it (false, exception set).
template <class Take>
bool ForEachId(PyObject* given, const IdRules& rules, Take take) {
  const Py_ssize_t count = LengthOf(given);
  if (count < 0) return false;
  if (count == 0 && rules.refuseEmpty) {
    PyErr_SetString(PyExc_ValueError, "Wrong ids list must not be empty");
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = NewItemOf(given, i);
    if (item == nullptr) return false;
    const int id = ReadIdItem(item, i, rules);
    Py_DECREF(item);
    if (id < 0 || !take(id, i)) return false;
  }
  return true;
}

// init's rules: a list of IDs in range, repeats and an empty list allowed.
constexpr IdRules kInitIds{false, false, true};

// False when a warnings filter made the warning an error (it is set).
bool WarnOfRepeatedId(Py_ssize_t i, int id) {
  const OwnedRef category(PlatformWarningType());
  return PyErr_WarnFormat(category.get(), 1, "init: ids[%zd] = %d names that ID again; it is brought up once", i, id) ==
         0;
}

}  // namespace

bool ReadIds(PyObject* given, const IdRules& rules, IdList& ids) {
  std::uint32_t seen = 0;  // one bit per ID read so far
  return ForEachId(given, rules, [&](int id, Py_ssize_t i) {
    // A second command to the same actuator in one call would find the
    // first one's work done (a stored move already started) and answer for it.
    const std::uint32_t bit = 1U << static_cast<unsigned>(id);
    if ((seen & bit) != 0) {
      PyErr_Format(PyExc_ValueError, "Wrong ids[%zd] Value %d is given twice", i, id);
      return false;
    }
    seen |= bit;
    return ids.Add(id);  // sixteen distinct IDs always fit
  });
}

bool ReadMillimetres(PyObject* given, std::size_t count, MillimetreList& mms) {
  const Py_ssize_t length = LengthOf(given);
  if (length < 0) return false;
  if (length == 0) {
    PyErr_SetString(PyExc_ValueError, "Wrong mm list must not be empty");
    return false;
  }
  if (static_cast<std::size_t>(length) != count) {
    PyErr_Format(PyExc_ValueError, "Wrong mm list has %zd values for %zu ids", length, count);
    return false;
  }
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* item = NewItemOf(given, i);
    if (item == nullptr) return false;
    const double mm = PyFloat_AsDouble(item);
    const bool bad = mm == -1.0 && PyErr_Occurred() != nullptr;
    // Only a value of the wrong kind is renamed; an int too large for a
    // double keeps its OverflowError, as a single value's does.
    if (bad && PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      RaiseIndexed(PyExc_TypeError, "mm", i, item, "must be a real number");
    }
    Py_DECREF(item);
    if (bad) return false;
    if (!mms.Add(mm)) {
      PyErr_SetString(PyExc_ValueError, "Wrong mm list has more than 16 values");
      return false;
    }
  }
  return true;
}

bool ReadInitIds(PyObject* ids, std::array<std::int32_t, vteng::kAxes>& slots, int& firstId) {
  slots = GroupSettings::MakeEmptySlots();
  firstId = 0;
  if (ids == nullptr) {
    slots[0] = 0;
    return true;
  }
  // An int first (bool counts as one); a sequence before __index__, which a
  // numpy array has too.
  if (PyLong_Check(ids) || (!IsSequence(ids) && IsInteger(ids))) {
    const long id = IndexAsLong32(ids);
    if (static_cast<unsigned long>(id) > 15u) {
      PyErr_SetString(PyExc_ValueError, "Wrong ID must be 0 to 15 or a list of IDs");
      return false;
    }
    slots[static_cast<std::size_t>(id)] = 0;
    firstId = static_cast<int>(id);
    return true;
  }
  // Any sequence of IDs, as the methods take them (a tuple, a range).
  if (!IsSequence(ids)) {
    PyErr_SetString(PyExc_TypeError, "Wrong ids must be an integer (0-15) or a list of integers");
    return false;
  }
  return ForEachId(ids, kInitIds, [&](int id, Py_ssize_t i) {
    std::int32_t& slot = slots[static_cast<std::size_t>(id)];
    // A repeat stays harmless, but a script that names a leg twice has most
    // likely left another one out: say so.
    if (slot != vteng::kNoAxis && !WarnOfRepeatedId(i, id)) return false;
    slot = 0;
    return true;
  });
}
