#include "engine/index.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/index_cache.h"

namespace kyt {

int64_t IndexRecordLimit(uint64_t memory_bytes) {
  const uint64_t reserve = static_cast<uint64_t>(kRunReserveBytes);
  const uint64_t left = memory_bytes > reserve ? memory_bytes - reserve : 0;
  const uint64_t records = left / static_cast<uint64_t>(kIndexBytesPerRecord);
  return static_cast<int64_t>(std::min<uint64_t>(records, static_cast<uint64_t>(kMaxIndexRecords)));
}

ChecksumIndex::ChecksumIndex() = default;
ChecksumIndex::~ChecksumIndex() = default;

void ChecksumIndex::Reset() {
  cached_.reset();
  filters_.Reset();
  records_.ReleaseEntries();
}

void ChecksumIndex::Free() {
  cached_.reset();
  filters_.Free();
  records_.ReleaseEntries();
}

// The cached records all lie before the others: the cache's answer is the
// earliest.
int32_t ChecksumIndex::FindRecord(const ChecksumRecord& record) const {
  if (cached_) {
    if (const int32_t n = cached_->Find(record); n != 0) return n;
  }
  return records_.Find(record);
}

std::vector<int32_t> ChecksumIndex::FindLaterRecords(const ChecksumRecord& record) const {
  if (!cached_ || cached_->Find(record) == 0) return records_.FindLater(record);
  // The key's earliest record is a cached one: every other is a later one,
  // the earliest of the records after the cached ones included.
  std::vector<int32_t> later = cached_->FindLater(record);
  if (const int32_t n = records_.Find(record); n != 0) later.push_back(n);
  for (const int32_t n : records_.FindLater(record)) later.push_back(n);
  return later;
}

void ChecksumIndex::ForgetFrom(int32_t position) {
  // Records before the cached ones' end are gone from the database: the
  // cache no longer says what it holds.
  if (cached_ && position < cached_->records()) cached_->Distrust();
  records_.ForgetFrom(position);
}

bool ChecksumIndex::UseCache(const std::string& path, FileHandle database, const DatabaseTie& tie,
                             std::string* refusal) {
  Reset();
  cached_ = CachedIndex::Open(path, std::move(database), tie, &filters_, refusal);
  if (cached_) return true;
  Reset();
  return false;
}

int64_t ChecksumIndex::cached_records() const { return cached_ ? cached_->records() : 0; }

bool ChecksumIndex::cache_distrusted() const { return cached_ && !cached_->trusted(); }

Status ChecksumIndex::WriteCache(const std::string& path, const DatabaseTie& tie, int64_t records) const {
  if (cached_) return Status::Failure(EINVAL);
  return WriteIndexCache(path, tie, records, filters_, records_);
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
