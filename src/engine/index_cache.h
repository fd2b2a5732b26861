// The index cache beside a checksum database (kyt.idx beside kyt.dat): the
// index that a load builds, kept on disk so that a later run reads the few
// parts of it that its look-ups need instead of reading every record. It holds the presence filters, the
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
#include <string>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/presence_filters.h"
#include "engine/record_table.h"
#include "platform/file.h"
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

// The cached part of the index: the records [0, records()) of the
// database, looked up in the cache file (a look-up reads the checked 4 KiB
// chunks that hold its checksum's bucket) and confirmed against the
// database. Nothing of the entries is held in memory. Look-ups are safe
// from many threads at once.
class CachedIndex {
 public:
  ~CachedIndex();
  CachedIndex(const CachedIndex&) = delete;
  CachedIndex& operator=(const CachedIndex&) = delete;

  // Opens the cache at `path` for the database `database` (open for
  // reading), whose state is `tie`, and copies its filters into `filters`.
  // Null, with the reason in *refusal, when the cache is missing, of
  // another format or database, stale or damaged; `filters` may then hold
  // anything and are to be reset.
  static std::unique_ptr<CachedIndex> Open(const std::string& path, FileHandle database, const DatabaseTie& tie,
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
  CachedIndex() = default;

  // Entries [first, end) of the entry area (the ordered entries, then the
  // later ones), read through the whole chunks that hold them, each
  // checked; false when one is damaged or cannot be read.
  bool ReadEntries(uint64_t first, uint64_t end, std::vector<Entry>* entries) const;
  // True when the database's record at `position` is `record`.
  bool Confirmed(int32_t position, const ChecksumRecord& record) const;
  // The answers of a scan of the database's records [0, records()).
  std::vector<int32_t> Scan(const ChecksumRecord& record, bool first_only) const;

  // The cache file and the database, read with positioned reads only.
  mutable FileHandle cache_;
  mutable FileHandle database_;
  std::string path_;
  uint64_t device_ = 0;  // the cache file's identity, as it was opened
  uint64_t inode_ = 0;
  int64_t records_ = 0;
  uint64_t entries_at_ = 0;  // where the entry area begins in the file
  uint64_t ordered_ = 0;
  uint64_t later_ = 0;
  std::vector<uint32_t> bucket_start_;
  int bucket_bits_ = 1;
  std::vector<uint32_t> chunk_crcs_;
  mutable std::atomic<bool> trusted_{true};
};

}  // namespace kyt
