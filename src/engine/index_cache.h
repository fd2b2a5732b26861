// The index cache beside a checksum database (kyt.idx beside kyt.dat): the
// index that a load builds, kept on disk so that a later run maps it
// instead of reading every record. It holds the presence filters, the
// bucket directory, the ordered entries and the later records of their
// keys, with a checksum for the header, the filters, the directory and
// every 4 KiB chunk of entries, and it is tied to the database it was built
// from by device, inode, size and file times.
//
// A cache is only ever a narrowing: every record it names is read back from
// the database before it is answered, and a cache found wrong (a chunk whose
// checksum fails, an entry that names another record) is not asked again in
// the run: its look-ups are answered by a scan of the database instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/presence_filters.h"
#include "engine/record_table.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "platform/status.h"

namespace kyt {

// What ties a cache to its checksum database: the database as it stood.
struct DatabaseTie {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const DatabaseTie&) const = default;
};
DatabaseTie TieOf(const FileStat& stat);

// The bytes of the entries that one checksum covers.
inline constexpr size_t kCacheChunkBytes = 4096;

// Writes the cache of `records` records (positions [0, records)) of the
// database tied by `tie`: `filters` and `table` as a load left them. Goes to
// a new file beside `path`, synced, then renamed over `path`; on failure
// nothing is left behind. REQUIRES: table.settled().
Status WriteIndexCache(const std::string& path, const DatabaseTie& tie, int64_t records,
                       const PresenceFilters& filters, const RecordTable& table);

// Ties the cache at `path` to the database as it stands after this run's
// appends (`after`), when it was tied to the database as it stood before
// them (`before`) and still indexes a part of it. The header alone is
// written. Fails (and changes nothing) otherwise.
Status RetieIndexCache(const std::string& path, const DatabaseTie& before, const DatabaseTie& after);

// The mapped part of the index: the records [0, records()) of the database,
// looked up in the cache and confirmed against the database. Look-ups are
// safe from many threads at once.
class MappedIndex {
 public:
  ~MappedIndex();
  MappedIndex(const MappedIndex&) = delete;
  MappedIndex& operator=(const MappedIndex&) = delete;

  // Opens the cache at `path` for the database `database` (open for
  // reading), whose state is `tie`, and copies its filters into `filters`.
  // Null, with the reason in *refusal, when the cache is missing, of
  // another format or database, stale or damaged; `filters` may then hold
  // anything and are to be reset.
  static std::unique_ptr<MappedIndex> Open(const std::string& path, FileHandle database, const DatabaseTie& tie,
                                           PresenceFilters* filters, std::string* refusal);

  // The records it indexes.
  int64_t records() const { return records_; }
  // The 1-based number of the earliest record equal to `record`, or 0.
  int32_t Find(const ChecksumRecord& record) const;
  // The 1-based numbers of the later records equal to `record`, in order.
  std::vector<int32_t> FindLater(const ChecksumRecord& record) const;
  // From now on no look-up trusts the cache (the database's records before
  // records() were changed under it, or it was found wrong), and the cache
  // file is marked as no cache, so that the next run loads and writes it anew.
  void Distrust() const;
  bool trusted() const { return trusted_.load(std::memory_order_relaxed); }

 private:
  using Entry = RecordTable::Entry;
  MappedIndex() = default;

  // True when the chunks of the entry area holding entries [first, end)
  // (counted over the ordered and the later entries together) are sound.
  bool ChunksSound(uint64_t first, uint64_t end) const;
  // True when the database's record at `position` is `record`.
  bool Confirmed(int32_t position, const ChecksumRecord& record) const;
  // The answers of a scan of the database's records [0, records()).
  std::vector<int32_t> Scan(const ChecksumRecord& record, bool first_only) const;

  MappedFile map_;
  std::string path_;
  uint64_t device_ = 0;  // the cache file's identity, as it was mapped
  uint64_t inode_ = 0;
  // The database, for confirming records and for the scan. Reads only.
  mutable FileHandle database_;
  int64_t records_ = 0;
  const Entry* entries_ = nullptr;  // the ordered entries, then the later ones
  uint64_t ordered_ = 0;
  uint64_t later_ = 0;
  std::vector<uint32_t> bucket_start_;
  int bucket_bits_ = 1;
  const uint32_t* chunk_crcs_ = nullptr;
  // Per chunk: 0 not looked at yet, 1 sound, 2 damaged.
  std::unique_ptr<std::atomic<uint8_t>[]> chunk_state_;
  mutable std::atomic<bool> trusted_{true};
};

}  // namespace kyt
