#include "engine/index.h"

#include <algorithm>

namespace kyt {

int64_t IndexRecordLimit(uint64_t memory_bytes) {
  const uint64_t reserve = static_cast<uint64_t>(kRunReserveBytes);
  const uint64_t left = memory_bytes > reserve ? memory_bytes - reserve : 0;
  const uint64_t records = left / static_cast<uint64_t>(kIndexBytesPerRecord);
  return static_cast<int64_t>(std::min<uint64_t>(records, static_cast<uint64_t>(kMaxIndexRecords)));
}

void ChecksumIndex::Reset() {
  filters_.Reset();
  records_.ReleaseEntries();
}

void ChecksumIndex::Free() {
  filters_.Free();
  records_.ReleaseEntries();
}

void ChecksumIndex::IndexRecord(const ChecksumRecord& record, int32_t position) {
  if (!filters_.allocated()) return;
  filters_.Mark(record, position);
  records_.Add(record, position);
}

void ChecksumIndex::Renumber(const ChecksumRecord& record, int32_t from, int32_t to) {
  if (!filters_.allocated()) return;
  filters_.Mark(record, to);
  records_.Renumber(record, from, to);
}

}  // namespace kyt
