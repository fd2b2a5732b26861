// The exact table of the checksum index: from (size, checksum, head sum) to
// the earliest record that holds them, 16 bytes a distinct record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/checksum_record.h"

namespace kyt {

class RecordTable {
 public:
  // The memory of one distinct record.
  static constexpr int64_t kEntryBytes = 16;

  // One record: its key and its position (0-based).
  struct Entry {
    uint32_t crc;
    int32_t size;
    int32_t head_sum;
    int32_t position;
  };
  static bool Earlier(const Entry& a, const Entry& b) {
    return a.crc != b.crc ? a.crc < b.crc : a.position < b.position;
  }
  // The bucket of a checksum in a directory of 2^bucket_bits buckets.
  static uint32_t BucketOf(uint32_t crc, int bucket_bits) { return crc >> (32 - bucket_bits); }
  // Among [begin, end), ordered by checksum then position, the earliest
  // entry equal to `record`; null when there is none.
  static const Entry* FindEarliest(const Entry* begin, const Entry* end, const ChecksumRecord& record);
  // The 1-based numbers of the entries equal to `record` among [begin,
  // end), ordered as above, appended to `numbers` in order.
  static void CollectEqual(const Entry* begin, const Entry* end, const ChecksumRecord& record,
                           std::vector<int32_t>* numbers);

  // What the table holds once loaded, for a copy kept on disk: the ordered
  // entries, the later records of their keys and the bucket directory.
  // REQUIRES: FinishLoad ran and nothing was added since.
  struct Contents {
    const Entry* entries;
    size_t count;
    const std::vector<Entry>* later_equal;
    const std::vector<uint32_t>* bucket_start;
    int bucket_bits;
  };
  Contents contents() const { return {entries_, ordered_, &later_equal_, &bucket_start_, bucket_bits_}; }
  bool settled() const { return loaded_ && ordered_ == count_ && !memory_short_; }

  RecordTable() = default;
  ~RecordTable();
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  // Adds the record stored at `position` (0-based). Positions arrive in
  // increasing order during a load. A record equal to an earlier one is
  // kept apart, found by FindLater only.
  void Add(const ChecksumRecord& record, int32_t position);
  // Orders the records added so far. Call once, after the load and before
  // the first lookup.
  void FinishLoad();
  // Room for the records a load will add.
  void Reserve(size_t records);
  // Forgets every record.
  void ReleaseEntries();

  // The 1-based number of the earliest record equal to `record`, or 0.
  int32_t Find(const ChecksumRecord& record) const;
  // The 1-based numbers of the later records equal to `record`, in order:
  // records of the same key and another content (or copies stored twice).
  std::vector<int32_t> FindLater(const ChecksumRecord& record) const;
  // Forgets the records at `position` and after.
  void ForgetFrom(int32_t position);
  // A record was left out for want of memory: Find may miss it. From then
  // on the table grows no more.
  bool memory_short() const { return memory_short_; }
  // Moves the record equal to `record` at position `from` to `to` (adds one
  // at `to` when there is none at `from`); the other records of its key
  // stay. The earliest of the key's positions is then the one Find answers.
  void Renumber(const ChecksumRecord& record, int32_t from, int32_t to);

 private:
  static_assert(sizeof(Entry) == kEntryBytes);
  // Records that arrive after the load wait in a short tail, found through
  // a small hash of their checksums, until they are merged into the
  // ordered part.
  static constexpr size_t kTailLimit = 2048;
  // Twice the tail's limit, a power of two: probes stay short.
  static constexpr size_t kTailSlots = 2 * kTailLimit;

  void Push(const Entry& entry);
  // The offset in entries_ of the entry equal to `record` (its key's
  // earliest), or count_ when there is none.
  size_t EntryOffset(const ChecksumRecord& record) const;
  // Gives the entry at `offset` the position `position`, keeping the
  // ordered part in order.
  void MoveEntry(size_t offset, int32_t position);
  void SortEntries(Entry* begin, Entry* end, int shift);
  void DropLaterEqualEntries();
  void KeepLaterEqual(const Entry& entry);
  void BuildBuckets();
  void MergeTail();
  void HashTailEntry(size_t tail_offset);
  void HashTail();

  // entries_[0, ordered_) are ordered by checksum, then position, with one
  // entry per distinct record (its earliest); bucket_start_ maps the top
  // bucket_bits_ bits of a checksum to the first entry with them. entries_[ordered_,
  // count_) is the tail, in position order. Grown in place (platform/memory).
  Entry* entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  size_t ordered_ = 0;
  std::vector<uint32_t> bucket_start_;
  int bucket_bits_ = 1;
  // 1 + the offset of a tail entry in entries_[ordered_, count_), 0 for a
  // free slot; a checksum's slot is found from its hash, probing onwards.
  std::array<uint16_t, kTailSlots> tail_slots_{};
  // The records equal to an earlier one, ordered as entries_ is. Few: a
  // run adds a record of a known key only for another content.
  std::vector<Entry> later_equal_;
  bool loaded_ = false;
  bool memory_short_ = false;
};

}  // namespace kyt
