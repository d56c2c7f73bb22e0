// Building the parameter records the module sends.
#pragma once

#include <cstdint>

#include "vteng/vteng.h"

// A record asking for `count` consecutive parameter numbers starting at
// `first`, from slot 0 on; every value 0, the slots after them empty.
ParamRecord MakeReadRecord(std::int32_t first, int count);

// A record to write: every slot empty and every value 0 until Add fills
// slots from 1 on (slot 0 always stays empty).
class WriteRecord {
 public:
  WriteRecord();
  // Adds an entry; false (and nothing added) when the record is full.
  bool Add(std::int32_t number, std::int32_t value);
  int Entries() const { return m_entries; }
  ParamRecord& Record() { return m_record; }
  const ParamRecord& Record() const { return m_record; }

 private:
  ParamRecord m_record;
  int m_entries = 0;
};
