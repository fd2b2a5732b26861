// The checksum index: the presence filters, which can prove that a size,
// checksum or head sum was never stored, and the exact table from (size,
// checksum, head sum) to the earliest record, kept together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/presence_filters.h"
#include "engine/record_table.h"
#include "platform/file.h"

namespace kyt {

// Records are numbered by 32-bit positions below kNoRecord: no database of
// more records can be indexed.
inline constexpr int64_t kMaxIndexRecords = kNoRecord;
// The memory a record costs the run: its entry in the exact table, and the
// end of its name line when File or FC reads the names (4 bytes, up to 12
// while the list of line ends grows).
inline constexpr int64_t kIndexBytesPerRecord = RecordTable::kEntryBytes + 12;
// Memory kept for everything else a run holds: the filters, the readers'
// buffers, the contents a scan remembers, the rules, the threads' stacks.
inline constexpr int64_t kRunReserveBytes = kIndexBytes + (256 << 20);

// The most records a database may hold for a run that has `memory_bytes`
// of memory: what is left after kRunReserveBytes, at kIndexBytesPerRecord
// a record, and never more than kMaxIndexRecords. 100 million records take
// about 3.1 GB.
int64_t IndexRecordLimit(uint64_t memory_bytes);

class CachedIndex;
struct DatabaseTie;

class ChecksumIndex {
 public:
  ChecksumIndex();
  ~ChecksumIndex();
  ChecksumIndex(const ChecksumIndex&) = delete;
  ChecksumIndex& operator=(const ChecksumIndex&) = delete;

  // Allocates the structures: every filter clear, every entry empty, no
  // cache in use.
  void Reset();
  // Releases them; every test answers no afterwards.
  void Free();

  // Marks a record read from (or appended to) the database at `position`
  // (0-based). Positions arrive in increasing order during a load; a
  // record equal to an earlier one is found by FindLaterRecords only.
  void IndexRecord(const ChecksumRecord& record, int32_t position);
  // Builds the exact table of the records indexed so far. Call once, after
  // the load and before the first lookup.
  void FinishLoad() { records_.FinishLoad(); }
  // Room for the records a load will index.
  void Reserve(size_t records) { records_.Reserve(records); }

  // A partial index holds only the records its database fetched so far,
  // key by key (every record of a key at once), before the files of those
  // keys are decided. Its filters then prove nothing and are not touched:
  // every test answers "maybe". Set once, before any file is read.
  void SetPartial(bool partial) { partial_ = partial; }
  bool partial() const { return partial_; }

  bool SizeMaybeKnown(int32_t size) const { return partial_ || filters_.SizeMaybeKnown(size); }
  bool CrcMaybeKnown(uint32_t crc) const { return partial_ || filters_.CrcMaybeKnown(crc); }
  bool HeadMaybeKnown(int32_t head_sum) const { return partial_ || filters_.HeadMaybeKnown(head_sum); }
  // The smallest position of a record with the size's key, or kNoRecord
  // (0 in a partial index: any record may have it).
  int32_t FirstPosition(int32_t size) const { return partial_ ? 0 : filters_.FirstPosition(size); }

  // The 1-based number of the earliest record equal to `record`, or 0.
  int32_t FindRecord(const ChecksumRecord& record) const;
  // The 1-based numbers of the later records equal to `record`, in order.
  std::vector<int32_t> FindLaterRecords(const ChecksumRecord& record) const;

  // Forgets the records at `position` and after, which were appended in
  // this run and then taken back: FindRecord no longer answers them. The
  // filters and the first-record table may still answer "maybe" for them,
  // which only costs a look.
  void ForgetFrom(int32_t position);

  // The index cache (engine/index_cache.h). UseCache takes the cache at
  // `path` when it is sound and tied to the database (`database`, open for
  // reading, as `tie` says it stands): the filters come from it, and the
  // records it indexes are looked up in it; the records after those are
  // indexed as a load indexes them. False, with the reason in *refusal,
  // when it is not taken; the index is then as Reset leaves it.
  bool UseCache(const std::string& path, FileHandle database, const DatabaseTie& tie, std::string* refusal);
  // The records the cache in use indexes, 0 without one.
  int64_t cached_records() const;
  // True when the cache in use was found wrong in this run.
  bool cache_distrusted() const;
  // Writes the cache of what a load indexed (`records` records, the
  // database as `tie` says it stood). REQUIRES: the load is finished,
  // nothing appended since, and no cache in use.
  Status WriteCache(const std::string& path, const DatabaseTie& tie, int64_t records) const;

  // Moves the record appended at `from` to `to`: another run stored the
  // same content there first, and that record is the one to report. The
  // other records of the key (other contents) stay where they are.
  void Renumber(const ChecksumRecord& record, int32_t from, int32_t to);

  bool allocated() const { return filters_.allocated(); }
  // The structures could not be had, or a record was left out of the exact
  // table for want of memory: lookups cannot be trusted.
  bool memory_short() const { return !filters_.allocated() || records_.memory_short(); }

 private:
  PresenceFilters filters_;
  // Without a cache: every record. With one: the records after the cached ones.
  RecordTable records_;
  // The records [0, cached_->records()), when a cache is in use.
  std::unique_ptr<CachedIndex> cached_;
  bool partial_ = false;
};

}  // namespace kyt
