#include "engine/index.h"

namespace kyt {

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

void ChecksumIndex::Renumber(const ChecksumRecord& record, int32_t position) {
  if (!filters_.allocated()) return;
  filters_.Mark(record, position);
  records_.Renumber(record, position);
}

}  // namespace kyt
