/*
 * Builds parameter records for reading consecutive numbers from slot 0, or for writing entries one
 * by one from slot 1.
 */
#include "records.h"

ParamRecord MakeReadRecord(std::int32_t first, int count) {
  ParamRecord record;
  for (int i = 0; i < ParamRecord::kSlots; ++i) {
    record.number[i] = i < count ? first + i : -1;
    record.value[i] = 0;
  }
  return record;
}

WriteRecord::WriteRecord() {
  for (int i = 0; i < ParamRecord::kSlots; ++i) {
    m_record.number[i] = -1;
    m_record.value[i] = 0;
  }
}

bool WriteRecord::Add(std::int32_t number, std::int32_t value) {
  const int slot = m_entries + 1;
  // Entries fill slots 1 to kSlots-1, so at most kSlots-1 fit.
  if (slot >= ParamRecord::kSlots) return false;
  m_record.number[slot] = number;
  m_record.value[slot] = value;
  ++m_entries;
  return true;
}
