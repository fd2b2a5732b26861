#include "engine/index.h"

#include <algorithm>
#include <cstring>

namespace kyt {
namespace {

constexpr uint32_t kFirstRecordEntries = 262144;
constexpr uint32_t kSizeBytes = 524287;
constexpr uint32_t kFilterArrayBytes = 262144;
constexpr uint32_t kBucketBits = 16;


}  // namespace

BitAddress SizeBitAddress(int32_t size) {
  auto value = static_cast<uint32_t>(size);
  uint32_t byte = (value >> 4) & 0x7FFFF;
  if (byte == 0x7FFFF) byte = 0;  // one past the last byte
  return {0, byte, value & 7};
}

BitAddress CrcBitAddress(uint32_t crc) { return {crc & 3, (crc >> 6) & 0x3FFFF, (crc >> 2) & 7}; }

BitAddress HeadBitAddress(int32_t head_sum) {
  auto value = static_cast<uint32_t>(head_sum);
  return {(value & 3) + ((value >> 9) & 1), (value >> 6) & 0x3FFFF, (value >> 2) & 7};
}

uint32_t SizeKey(int32_t size) { return static_cast<uint32_t>(size) & 0x3FFFF; }

void ChecksumIndex::Reset() {
  first_record_ = std::make_unique<int32_t[]>(kFirstRecordEntries);
  std::fill_n(first_record_.get(), kFirstRecordEntries, kNoRecord);
  size_bits_ = std::make_unique<uint8_t[]>(kSizeBytes);
  crc_bits_ = std::make_unique<uint8_t[]>(4 * kFilterArrayBytes);
  head_bits_ = std::make_unique<uint8_t[]>(5 * kFilterArrayBytes);
  entries_.clear();
  bucket_start_.clear();
  appended_.clear();
  loaded_ = false;
}

void ChecksumIndex::Free() {
  first_record_.reset();
  size_bits_.reset();
  crc_bits_.reset();
  head_bits_.reset();
  entries_ = {};
  bucket_start_ = {};
  appended_ = {};
  loaded_ = false;
}

void ChecksumIndex::Mark(const BitAddress& address, uint8_t* arrays, uint32_t array_size) {
  arrays[address.array * array_size + address.byte] |= static_cast<uint8_t>(1u << address.bit);
}

bool ChecksumIndex::Test(const BitAddress& address, const uint8_t* arrays, uint32_t array_size) const {
  if (arrays == nullptr) return false;
  return (arrays[address.array * array_size + address.byte] >> address.bit) & 1;
}

void ChecksumIndex::IndexRecord(const ChecksumRecord& record, int32_t position) {
  if (!allocated()) return;
  Mark(SizeBitAddress(record.size), size_bits_.get(), kSizeBytes);
  Mark(CrcBitAddress(record.crc), crc_bits_.get(), kFilterArrayBytes);
  Mark(HeadBitAddress(record.head_sum), head_bits_.get(), kFilterArrayBytes);
  int32_t& first = first_record_[SizeKey(record.size)];
  first = std::min(first, position);
  if (!loaded_) {
    entries_.push_back({record.crc, record.size, record.head_sum, position});
  } else if (FindRecord(record) == 0) {
    appended_.emplace(record, position);
  }
}

void ChecksumIndex::Reserve(size_t records) { entries_.reserve(records); }

void ChecksumIndex::FinishLoad() {
  // In place, so that the load needs no second copy of the records: an
  // American-flag pass distributes the entries into buckets by the top 16
  // bits of the checksum, then each small bucket is sorted by checksum and
  // position, so the earliest of equal records comes first.
  constexpr uint32_t kBuckets = 1u << kBucketBits;
  auto bucket_of = [](const Entry& e) { return e.crc >> (32 - kBucketBits); };
  bucket_start_.assign(kBuckets + 1, 0);
  for (const Entry& e : entries_) ++bucket_start_[bucket_of(e) + 1];
  for (uint32_t i = 1; i <= kBuckets; ++i) bucket_start_[i] += bucket_start_[i - 1];
  std::vector<uint32_t> next(bucket_start_.begin(), bucket_start_.end() - 1);
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    while (next[bucket] < bucket_start_[bucket + 1]) {
      Entry& e = entries_[next[bucket]];
      uint32_t target = bucket_of(e);
      if (target == bucket) {
        ++next[bucket];
      } else {
        std::swap(e, entries_[next[target]++]);
      }
    }
  }
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    std::sort(entries_.begin() + bucket_start_[bucket], entries_.begin() + bucket_start_[bucket + 1],
              [](const Entry& a, const Entry& b) {
                return a.crc != b.crc ? a.crc < b.crc : a.position < b.position;
              });
  }
  loaded_ = true;
}

bool ChecksumIndex::SizeMaybeKnown(int32_t size) const {
  return Test(SizeBitAddress(size), size_bits_.get(), kSizeBytes);
}

bool ChecksumIndex::CrcMaybeKnown(uint32_t crc) const {
  return Test(CrcBitAddress(crc), crc_bits_.get(), kFilterArrayBytes);
}

bool ChecksumIndex::HeadMaybeKnown(int32_t head_sum) const {
  return Test(HeadBitAddress(head_sum), head_bits_.get(), kFilterArrayBytes);
}

int32_t ChecksumIndex::FirstPosition(int32_t size) const {
  if (!allocated()) return kNoRecord;
  return first_record_[SizeKey(size)];
}

int32_t ChecksumIndex::FindRecord(const ChecksumRecord& record) const {
  if (loaded_ && !entries_.empty()) {
    uint32_t bucket = record.crc >> (32 - kBucketBits);
    auto begin = entries_.begin() + bucket_start_[bucket];
    auto end = entries_.begin() + bucket_start_[bucket + 1];
    auto it = std::lower_bound(begin, end, record.crc,
                               [](const Entry& e, uint32_t crc) { return e.crc < crc; });
    for (; it != end && it->crc == record.crc; ++it) {
      if (it->size == record.size && it->head_sum == record.head_sum) return it->position + 1;
    }
  }
  auto found = appended_.find(record);
  return found == appended_.end() ? 0 : found->second + 1;
}

}  // namespace kyt
