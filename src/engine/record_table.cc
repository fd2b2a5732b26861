#include "engine/record_table.h"

#include <algorithm>
#include <bit>
#include <climits>

#include "platform/memory.h"

namespace kyt {
namespace {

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

RecordTable::~RecordTable() { ReleaseEntries(); }

void RecordTable::ReleaseEntries() {
  FreeBlock(entries_);
  entries_ = nullptr;
  count_ = capacity_ = ordered_ = 0;
  bucket_start_ = {};
  later_equal_ = {};
  tail_slots_.fill(0);
  loaded_ = false;
  memory_short_ = false;
}

void RecordTable::Reserve(size_t records) {
  if (records <= capacity_) return;
  void* grown = GrowBlock(entries_, records * sizeof(Entry));
  if (grown == nullptr) return;
  entries_ = static_cast<Entry*>(grown);
  capacity_ = records;
}

void RecordTable::Push(const Entry& entry) {
  // Memory that could not be had is not asked for again, record by record
  // (under an address-space limit each failing request costs a system call).
  if (count_ == capacity_ && !memory_short_) Reserve(capacity_ + capacity_ / 8 + 4096);
  if (count_ == capacity_) {  // out of memory: the record stays unknown
    memory_short_ = true;
    return;
  }
  entries_[count_++] = entry;
}

// In place, so that the load needs no second copy of the records: radix
// passes on the top two bytes of the checksum, then each small run is
// ordered by checksum and position.
void RecordTable::SortEntries(Entry* begin, Entry* end, int shift) {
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

void RecordTable::DropLaterEqualEntries() {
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
    if (seen) {
      KeepLaterEqual(e);
    } else {
      entries_[kept++] = e;
    }
  }
  count_ = kept;
}

void RecordTable::KeepLaterEqual(const Entry& entry) {
  later_equal_.insert(std::upper_bound(later_equal_.begin(), later_equal_.end(), entry, Earlier), entry);
}

const RecordTable::Entry* RecordTable::FindEarliest(const Entry* begin, const Entry* end,
                                                    const ChecksumRecord& record) {
  const Entry* it =
      std::lower_bound(begin, end, record.crc, [](const Entry& e, uint32_t crc) { return e.crc < crc; });
  for (; it != end && it->crc == record.crc; ++it) {
    if (it->size == record.size && it->head_sum == record.head_sum) return it;
  }
  return nullptr;
}

void RecordTable::CollectEqual(const Entry* begin, const Entry* end, const ChecksumRecord& record,
                               std::vector<int32_t>* numbers) {
  const Entry key{record.crc, 0, 0, INT32_MIN};
  for (const Entry* it = std::lower_bound(begin, end, key, Earlier); it != end && it->crc == record.crc; ++it) {
    if (it->size == record.size && it->head_sum == record.head_sum) numbers->push_back(it->position + 1);
  }
}

std::vector<int32_t> RecordTable::FindLater(const ChecksumRecord& record) const {
  std::vector<int32_t> numbers;
  CollectEqual(later_equal_.data(), later_equal_.data() + later_equal_.size(), record, &numbers);
  return numbers;
}

void RecordTable::BuildBuckets() {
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

void RecordTable::FinishLoad() {
  SortEntries(entries_, entries_ + count_, 24);
  DropLaterEqualEntries();
  ordered_ = count_;
  BuildBuckets();
  tail_slots_.fill(0);
  loaded_ = true;
}

// Merges the tail into the ordered part from the back, in place.
void RecordTable::MergeTail() {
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

void RecordTable::HashTailEntry(size_t tail_offset) {
  size_t slot = TailSlotOf(entries_[ordered_ + tail_offset].crc, kTailSlots);
  while (tail_slots_[slot] != 0) slot = (slot + 1) & (kTailSlots - 1);
  tail_slots_[slot] = static_cast<uint16_t>(tail_offset + 1);
}

void RecordTable::HashTail() {
  tail_slots_.fill(0);
  for (size_t offset = 0; ordered_ + offset < count_; ++offset) HashTailEntry(offset);
}

size_t RecordTable::EntryOffset(const ChecksumRecord& record) const {
  if (!loaded_) return count_;
  if (ordered_ > 0) {
    const uint32_t bucket = BucketOf(record.crc, bucket_bits_);
    const Entry* found = FindEarliest(entries_ + bucket_start_[bucket], entries_ + bucket_start_[bucket + 1], record);
    if (found != nullptr) return static_cast<size_t>(found - entries_);
  }
  // The tail holds later records than the ordered part, each distinct.
  for (size_t slot = TailSlotOf(record.crc, kTailSlots); tail_slots_[slot] != 0;
       slot = (slot + 1) & (kTailSlots - 1)) {
    const size_t offset = ordered_ + tail_slots_[slot] - 1;
    const Entry& e = entries_[offset];
    if (e.crc == record.crc && e.size == record.size && e.head_sum == record.head_sum) return offset;
  }
  return count_;
}

int32_t RecordTable::Find(const ChecksumRecord& record) const {
  const size_t offset = EntryOffset(record);
  return offset < count_ ? entries_[offset].position + 1 : 0;
}

void RecordTable::ForgetFrom(int32_t position) {
  auto later = [position](const Entry& e) { return e.position >= position; };
  Entry* const ordered_end = std::remove_if(entries_, entries_ + ordered_, later);
  Entry* const tail_end = std::remove_if(entries_ + ordered_, entries_ + count_, later);
  const size_t ordered = static_cast<size_t>(ordered_end - entries_);
  const size_t tail = static_cast<size_t>(tail_end - (entries_ + ordered_));
  std::copy(entries_ + ordered_, entries_ + ordered_ + tail, entries_ + ordered);
  ordered_ = ordered;
  count_ = ordered + tail;
  std::erase_if(later_equal_, later);
  if (loaded_) {
    BuildBuckets();
    HashTail();
  }
}

void RecordTable::MoveEntry(size_t offset, int32_t position) {
  entries_[offset].position = position;
  // A tail entry is found by checksum, not by position; in the ordered part
  // the checksum's few entries stay in position order.
  if (offset >= ordered_) return;
  const uint32_t crc = entries_[offset].crc;
  Entry* first = entries_ + offset;
  Entry* last = first + 1;
  while (first != entries_ && (first - 1)->crc == crc) --first;
  while (last != entries_ + ordered_ && last->crc == crc) ++last;
  std::sort(first, last, Earlier);
}

void RecordTable::Renumber(const ChecksumRecord& record, int32_t from, int32_t to) {
  const size_t offset = EntryOffset(record);
  if (offset == count_) {
    Add(record, to);
    return;
  }
  auto equal = [&record](const Entry& e) {
    return e.crc == record.crc && e.size == record.size && e.head_sum == record.head_sum;
  };
  // The key's positions, `from` replaced by `to`; the earliest goes into
  // the entry that Find answers, the others are kept apart as later ones.
  std::vector<int32_t> positions{entries_[offset].position};
  for (const Entry& e : later_equal_)
    if (equal(e)) positions.push_back(e.position);
  std::erase_if(later_equal_, equal);
  if (auto moved = std::find(positions.begin(), positions.end(), from); moved != positions.end()) {
    *moved = to;
  } else {
    positions.push_back(to);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  MoveEntry(offset, positions.front());
  for (size_t i = 1; i < positions.size(); ++i)
    KeepLaterEqual({record.crc, record.size, record.head_sum, positions[i]});
}

void RecordTable::Add(const ChecksumRecord& record, int32_t position) {
  const Entry entry{record.crc, record.size, record.head_sum, position};
  if (!loaded_) {
    Push(entry);
  } else if (Find(record) != 0) {
    KeepLaterEqual(entry);
  } else {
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

}  // namespace kyt
