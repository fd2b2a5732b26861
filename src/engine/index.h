// The checksum index: three bit filters and the first-record table, which
// can prove that a size, checksum or head sum was never stored, and an
// exact table from (size, checksum, head sum) to the earliest record.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "console/checksum_record.h"

namespace kyt {


// Where a filter value lives: array, byte within it, bit within the byte.
struct BitAddress {
  uint32_t array;
  uint32_t byte;
  uint32_t bit;
};
BitAddress SizeBitAddress(int32_t size);
BitAddress CrcBitAddress(uint32_t crc);
BitAddress HeadBitAddress(int32_t head_sum);
// The key of the first-record table: the low 18 bits of the size.
uint32_t SizeKey(int32_t size);

inline constexpr int32_t kNoRecord = 0x7FFFFFFF;
// The bytes the filters and the first-record table take: 3.932.159.
inline constexpr int64_t kIndexBytes = 262144 * 4 + 524287 + 4 * 262144 + 5 * 262144;

class ChecksumIndex {
 public:
  ChecksumIndex() = default;
  ~ChecksumIndex();
  ChecksumIndex(const ChecksumIndex&) = delete;
  ChecksumIndex& operator=(const ChecksumIndex&) = delete;

  // Allocates the structures: every filter clear, every entry empty.
  void Reset();
  // Releases them; every test answers no afterwards.
  void Free();

  // Marks a record read from (or appended to) the database at `position`
  // (0-based). Positions arrive in increasing order during a load; after
  // FinishLoad, a record equal to a known one adds nothing to the exact table.
  void IndexRecord(const ChecksumRecord& record, int32_t position);
  // Builds the exact table of the records indexed so far. Call once, after
  // the load and before the first lookup.
  void FinishLoad();
  // Room for the records a load will index.
  void Reserve(size_t records);

  bool SizeMaybeKnown(int32_t size) const;
  bool CrcMaybeKnown(uint32_t crc) const;
  bool HeadMaybeKnown(int32_t head_sum) const;
  // The smallest position of a record with the size's key, or kNoRecord.
  int32_t FirstPosition(int32_t size) const;

  // The 1-based number of the earliest record equal to `record`, or 0.
  int32_t FindRecord(const ChecksumRecord& record) const;

  // Forgets the records at `position` and after, which were appended in
  // this run and then taken back: FindRecord no longer answers them. The filters and the first-record table may still answer
  // "maybe" for them, which only costs a look.
  void ForgetFrom(int32_t position);

  bool allocated() const { return first_record_ != nullptr; }

 private:
  struct Entry {
    uint32_t crc;
    int32_t size;
    int32_t head_sum;
    int32_t position;
  };
  static bool Earlier(const Entry& a, const Entry& b) {
    return a.crc != b.crc ? a.crc < b.crc : a.position < b.position;
  }
  // Records that arrive after the load wait in a short tail, found through
  // a small hash of their checksums, until they are merged into the
  // ordered part.
  static constexpr size_t kTailLimit = 2048;
  // Twice the tail's limit, a power of two: probes stay short.
  static constexpr size_t kTailSlots = 2 * kTailLimit;
  struct FreeMemory {
    void operator()(void* block) const { std::free(block); }
  };
  // Zeroed memory from the system: no page is written before it is used.
  using ZeroedBytes = std::unique_ptr<uint8_t[], FreeMemory>;
  static ZeroedBytes AllocateZeroed(size_t bytes);

  void Mark(const BitAddress& address, uint8_t* arrays, uint32_t array_size);
  bool Test(const BitAddress& address, const uint8_t* arrays, uint32_t array_size) const;
  void Push(const Entry& entry);
  void SortEntries(Entry* begin, Entry* end, int shift);
  void DropLaterEqualEntries();
  void BuildBuckets();
  void MergeTail();
  void HashTailEntry(size_t tail_offset);
  void HashTail();
  void ReleaseEntries();

  std::unique_ptr<int32_t[]> first_record_;
  ZeroedBytes size_bits_;
  ZeroedBytes crc_bits_;
  ZeroedBytes head_bits_;

  // entries_[0, ordered_) are ordered by checksum, then position, with one
  // entry per distinct record (its earliest); bucket_start_ maps the top
  // bucket_bits_ bits of a checksum to the first entry with them. entries_[ordered_,
  // count_) is the tail, in position order. 16 bytes a record.
  Entry* entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  size_t ordered_ = 0;
  std::vector<uint32_t> bucket_start_;
  int bucket_bits_ = 1;
  // 1 + the offset of a tail entry in entries_[ordered_, count_), 0 for a
  // free slot; a checksum's slot is found from its hash, probing onwards.
  std::array<uint16_t, kTailSlots> tail_slots_{};
  bool loaded_ = false;
};

}  // namespace kyt
