#include "engine/index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/memory.h"

namespace kyt {
namespace {

constexpr uint32_t kFirstRecordEntries = 262144;
constexpr uint32_t kSizeBytes = 524287;
constexpr uint32_t kFilterArrayBytes = 262144;
// The bucket directory has up to 2^16 buckets, about eight entries each:
// a small table needs only a small directory.
constexpr int kMaxBucketBits = 16;

int BucketBitsFor(size_t entries) {
  return std::clamp(static_cast<int>(std::bit_width(entries / 8)), 1, kMaxBucketBits);
}

// The home slot of a checksum among `slots` (a power of two). Fibonacci
// hashing: the top bits of the product depend on every bit of the checksum.
size_t TailSlotOf(uint32_t crc, size_t slots) {
  const int bits = std::bit_width(slots) - 1;
  return static_cast<size_t>((crc * 0x9E3779B9u) >> (32 - bits));
}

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

ChecksumIndex::~ChecksumIndex() { ReleaseEntries(); }

ChecksumIndex::ZeroedBytes ChecksumIndex::AllocateZeroed(size_t bytes) {
  return ZeroedBytes(static_cast<uint8_t*>(std::calloc(bytes, 1)));
}

void ChecksumIndex::ReleaseEntries() {
  FreeBlock(entries_);
  entries_ = nullptr;
  count_ = capacity_ = ordered_ = 0;
  bucket_start_ = {};
  tail_slots_.fill(0);
  loaded_ = false;
}

void ChecksumIndex::Reset() {
  first_record_ = std::make_unique_for_overwrite<int32_t[]>(kFirstRecordEntries);
  std::fill_n(first_record_.get(), kFirstRecordEntries, kNoRecord);
  size_bits_ = AllocateZeroed(kSizeBytes);
  crc_bits_ = AllocateZeroed(4 * kFilterArrayBytes);
  head_bits_ = AllocateZeroed(5 * kFilterArrayBytes);
  if (!size_bits_ || !crc_bits_ || !head_bits_) Free();
  ReleaseEntries();
}

void ChecksumIndex::Free() {
  first_record_.reset();
  size_bits_.reset();
  crc_bits_.reset();
  head_bits_.reset();
  ReleaseEntries();
}

void ChecksumIndex::Mark(const BitAddress& address, uint8_t* arrays, uint32_t array_size) {
  arrays[address.array * array_size + address.byte] |= static_cast<uint8_t>(1u << address.bit);
}

bool ChecksumIndex::Test(const BitAddress& address, const uint8_t* arrays, uint32_t array_size) const {
  if (arrays == nullptr) return false;
  return (arrays[address.array * array_size + address.byte] >> address.bit) & 1;
}

void ChecksumIndex::Reserve(size_t records) {
  if (records <= capacity_) return;
  void* grown = GrowBlock(entries_, records * sizeof(Entry));
  if (grown == nullptr) return;
  entries_ = static_cast<Entry*>(grown);
  capacity_ = records;
}

void ChecksumIndex::Push(const Entry& entry) {
  if (count_ == capacity_) Reserve(capacity_ + capacity_ / 8 + 4096);
  if (count_ == capacity_) return;  // out of memory: the record stays unknown
  entries_[count_++] = entry;
}

void ChecksumIndex::IndexRecord(const ChecksumRecord& record, int32_t position) {
  if (!allocated()) return;
  Mark(SizeBitAddress(record.size), size_bits_.get(), kSizeBytes);
  Mark(CrcBitAddress(record.crc), crc_bits_.get(), kFilterArrayBytes);
  Mark(HeadBitAddress(record.head_sum), head_bits_.get(), kFilterArrayBytes);
  int32_t& first = first_record_[SizeKey(record.size)];
  first = std::min(first, position);
  const Entry entry{record.crc, record.size, record.head_sum, position};
  if (!loaded_) {
    Push(entry);
  } else if (FindRecord(record) == 0) {
    // Only the earliest of equal records is ever found.
    const size_t before = count_;
    Push(entry);
    if (count_ == before) return;
    if (count_ - ordered_ >= kTailLimit) {
      MergeTail();
    } else {
      HashTailEntry(count_ - 1 - ordered_);
    }
  }
}

// In place, so that the load needs no second copy of the records: radix
// passes on the top two bytes of the checksum, then each small run is
// ordered by checksum and position.
void ChecksumIndex::SortEntries(Entry* begin, Entry* end, int shift) {
  const size_t n = static_cast<size_t>(end - begin);
  if (n < 64 || shift < 16) {
    std::sort(begin, end, Earlier);
    return;
  }
  size_t count[256] = {};
  for (Entry* e = begin; e != end; ++e) ++count[(e->crc >> shift) & 0xFF];
  size_t start[257];
  size_t next[256];
  start[0] = 0;
  for (int b = 0; b < 256; ++b) {
    start[b + 1] = start[b] + count[b];
    next[b] = start[b];
  }
  for (int b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      Entry& e = begin[next[b]];
      const uint32_t target = (e.crc >> shift) & 0xFF;
      if (target == static_cast<uint32_t>(b)) {
        ++next[b];
      } else {
        std::swap(e, begin[next[target]++]);
      }
    }
  }
  for (int b = 0; b < 256; ++b) SortEntries(begin + start[b], begin + start[b + 1], shift - 8);
}

void ChecksumIndex::DropLaterEqualEntries() {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Entry& e = entries_[i];
    bool seen = false;
    // Equal records share a checksum and lie together, earliest first.
    for (size_t j = kept; j > 0 && entries_[j - 1].crc == e.crc; --j) {
      if (entries_[j - 1].size == e.size && entries_[j - 1].head_sum == e.head_sum) {
        seen = true;
        break;
      }
    }
    if (!seen) entries_[kept++] = e;
  }
  count_ = kept;
}

void ChecksumIndex::BuildBuckets() {
  bucket_bits_ = BucketBitsFor(ordered_);
  const uint32_t buckets = 1u << bucket_bits_;
  bucket_start_.assign(buckets + 1, 0);
  bucket_start_.shrink_to_fit();
  size_t at = 0;
  for (uint32_t bucket = 0; bucket <= buckets; ++bucket) {
    const uint64_t first_crc = static_cast<uint64_t>(bucket) << (32 - bucket_bits_);
    while (at < ordered_ && entries_[at].crc < first_crc) ++at;
    bucket_start_[bucket] = static_cast<uint32_t>(at);
  }
  bucket_start_[buckets] = static_cast<uint32_t>(ordered_);
}

void ChecksumIndex::FinishLoad() {
  SortEntries(entries_, entries_ + count_, 24);
  DropLaterEqualEntries();
  ordered_ = count_;
  BuildBuckets();
  tail_slots_.fill(0);
  loaded_ = true;
}

// Merges the tail into the ordered part from the back, in place.
void ChecksumIndex::MergeTail() {
  std::vector<Entry> tail(entries_ + ordered_, entries_ + count_);
  std::sort(tail.begin(), tail.end(), Earlier);
  size_t i = ordered_, j = tail.size(), k = count_;
  while (j > 0) {
    if (i > 0 && Earlier(tail[j - 1], entries_[i - 1])) {
      entries_[--k] = entries_[--i];
    } else {
      entries_[--k] = tail[--j];
    }
  }
  ordered_ = count_;
  BuildBuckets();
  tail_slots_.fill(0);
}

void ChecksumIndex::HashTailEntry(size_t tail_offset) {
  size_t slot = TailSlotOf(entries_[ordered_ + tail_offset].crc, kTailSlots);
  while (tail_slots_[slot] != 0) slot = (slot + 1) & (kTailSlots - 1);
  tail_slots_[slot] = static_cast<uint16_t>(tail_offset + 1);
}

void ChecksumIndex::HashTail() {
  tail_slots_.fill(0);
  for (size_t offset = 0; ordered_ + offset < count_; ++offset) HashTailEntry(offset);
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
  if (!loaded_) return 0;
  if (ordered_ > 0) {
    const uint32_t bucket = record.crc >> (32 - bucket_bits_);
    const Entry* begin = entries_ + bucket_start_[bucket];
    const Entry* end = entries_ + bucket_start_[bucket + 1];
    const Entry* it = std::lower_bound(begin, end, record.crc,
                                       [](const Entry& e, uint32_t crc) { return e.crc < crc; });
    for (; it != end && it->crc == record.crc; ++it) {
      if (it->size == record.size && it->head_sum == record.head_sum) return it->position + 1;
    }
  }
  // The tail holds later records than the ordered part, each distinct.
  for (size_t slot = TailSlotOf(record.crc, kTailSlots); tail_slots_[slot] != 0;
       slot = (slot + 1) & (kTailSlots - 1)) {
    const Entry& e = entries_[ordered_ + tail_slots_[slot] - 1];
    if (e.crc == record.crc && e.size == record.size && e.head_sum == record.head_sum) return e.position + 1;
  }
  return 0;
}

void ChecksumIndex::ForgetFrom(int32_t position) {
  auto later = [position](const Entry& e) { return e.position >= position; };
  Entry* const ordered_end = std::remove_if(entries_, entries_ + ordered_, later);
  Entry* const tail_end = std::remove_if(entries_ + ordered_, entries_ + count_, later);
  const size_t ordered = static_cast<size_t>(ordered_end - entries_);
  const size_t tail = static_cast<size_t>(tail_end - (entries_ + ordered_));
  std::copy(entries_ + ordered_, entries_ + ordered_ + tail, entries_ + ordered);
  ordered_ = ordered;
  count_ = ordered + tail;
  if (loaded_) {
    BuildBuckets();
    HashTail();
  }
}

}  // namespace kyt
