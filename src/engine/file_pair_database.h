// The checksum database as a file pair: the checksum database (12-byte
// records) and the filename database beside it. It alone writes the two
// files, keeps the index current with what it loads and appends, and prints
// nothing: what it has to say, and each append stored or taken back, it
// tells as events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/appended_files.h"
#include "engine/checksum_database.h"
#include "engine/index.h"
#include "engine/index_cache.h"
#include "engine/name_lines.h"
#include "platform/file.h"

namespace kyt {

class FilePairDatabase final : public ChecksumDatabase {
 public:
  // Appends made under the held lock wait, records and name lines apart,
  // and are written together: before the lock is let go, before a name
  // line is read back, and once kPendingBytes have gathered.
  static constexpr size_t kPendingBytes = 32 * 1024;

  // `hash_name`: the hash file beside the two (engine/hash_entries.h),
  // which holds the records' SHA-256; "" for none.
  FilePairDatabase(std::string database_name, std::string list_name, ChecksumIndex& index,
                   std::string hash_name = "");
  // Lets go of the lock. REQUIRES: Flush or ReleaseLock ran after the last
  // Append, or the appends still waiting are lost.
  ~FilePairDatabase() override;
  // Keeps the index in the cache file `path` (engine/index_cache.h): a load
  // uses a sound one, and writes one anew after loading a database of at
  // least `min_records` records.
  void KeepIndexCache(std::string path, int64_t min_records) {
    cache_name_ = std::move(path);
    cache_min_records_ = min_records;
  }
  // Records after the cached ones beyond which a load writes the cache
  // anew rather than read them (and beyond an eighth of the cached ones).
  static constexpr int64_t kMaxRecordsAfterCache = 4 << 20;
  FilePairDatabase(const FilePairDatabase&) = delete;
  FilePairDatabase& operator=(const FilePairDatabase&) = delete;

  // Loads the records into the index. With `add` it first creates an empty
  // database when there is none, or brings the two files in step; without,
  // it writes nothing. A break while it waits for another run's lock ends
  // it at once (kBrokenWhileWaiting). A checksum database of more records than
  // control.max_records is refused by its size, before either file is
  // written or read; the index gets room for all records at once, and the
  // load ends at the first record it has no memory for.
  LoadResult Load(bool add, const LoadControl& control) override;

  // Writes the appends that wait. Those that cannot be written are taken
  // back (out of the files and the index) and told as AddFailed.
  void Flush() override;
  // Lets go of the append lock once it has been held for `hold` seconds (at
  // once with 0), after writing the appends that wait.
  void ReleaseLock(double now, double hold = kLockHoldSeconds) override;

  // The SHA-256 of record n (from 1), whose key is `record`; nothing when
  // the record has none (no hash file, an entry never written, torn, or
  // another record's). Appends that wait are written first.
  std::optional<Sha256Digest> ReadHash(int64_t n, const ChecksumRecord& record) override;
  // Writes the entry of record n under the exclusive lock, unless it has
  // a hash already. Fails when record n is not that record.
  Status StoreHash(int64_t n, const ChecksumRecord& record, const Sha256Digest& sha256) override;

  // Line n (from 1) of the filename database; appends that wait are
  // written first.
  NameLineResult ReadLine(int64_t n) override;

  // True when the record at `position` (0-based) was appended in this run
  // for the file `identity` (FileChecksummer::Identity).
  bool IsAppendedFile(int32_t position, uint64_t identity) const override {
    return appended_.Holds(position, identity);
  }

  // Each record with the name of the line that carries its sums, paired in
  // order (AlignNames): a record whose line was lost gets the stand-in
  // name, lines past the last record give their records back (handed out
  // after the others), and a filename database that names fewer than half
  // of the records, or none at all, is refused. What was out of step is
  // told in one notice.
  Status ForEachRecord(const RecordSink& take) override;

  bool locked() const { return locked_; }
  // When the lock was taken (MonotonicSeconds). REQUIRES: locked().
  double locked_since() const { return locked_since_; }

 private:
  Status PrepareForAdd();
  // Opens the two files for writing and takes the exclusive lock, unless
  // held; brings them in step when another writer was there.
  Status LockForWriting();
  // Appends the record and its name line under the exclusive lock (the two
  // files brought in step first when another writer was there) and marks
  // the index; `identity` (not 0) marks the record as this file's for the
  // rest of the run. The writes wait until Flush. Fails with the error
  // number when it cannot (the two files cannot be opened, locked or
  // brought in step): then nothing is written or marked.
  Status Queue(const std::string& name, const ChecksumRecord& record, uint64_t file_size, uint64_t identity,
               const Sha256Digest* sha256) override;
  // Brings the two open files in step when another writer (or a cut-off
  // run) left them otherwise, and tells what it repaired.
  Status CheckInStep();
  LoadResult::Outcome ReadRecordsIntoIndex(FileHandle& database, int64_t size, const LoadControl& control,
                                           int64_t* count);
  StatusOr<FileHandle> OpenForReading();
  Status WriteInStep(std::string_view records, std::string_view lines, uint64_t database_offset,
                     uint64_t list_offset);
  void Unlock();
  void RetieCache();
  int64_t UseIndexCache(const DatabaseTie& tie);
  // Takes the lock on `database` (a handle on the checksum database),
  // exclusive or shared. When another run holds it past a moment, the
  // wait is told as it begins and again when the lock is taken. A break
  // ends the wait at once: then it fails, untold, and the database is
  // broken_off (and no later call waits).
  Status TakeLock(FileHandle& database, bool exclusive);
  // Tells the waiting appends [first, end) as stored, and those from
  // `first` on as taken back for `error`.
  void TellStored(size_t first, size_t end);
  // Writes the hash entries of the waiting appends [0, stored), the first
  // of them record `first_number`.
  void WriteHashes(int64_t first_number, size_t stored);
  // Cuts a cut-off last entry, and entries past the last of `records`.
  void TrimHashes(int64_t records);
  // Tells the first failed write of the hash file; later ones are not tried.
  void HashWriteFailed(int error);

  const std::string database_name_;
  const std::string list_name_;
  const std::string hash_name_;
  ChecksumIndex& index_;
  std::string cache_name_;  // "" for no cache
  int64_t cache_min_records_ = 0;
  // The database as the load found it, when a cache is to be written.
  std::optional<DatabaseTie> cache_tie_;
  // The database as it stood when this run took the append lock.
  std::optional<DatabaseTie> tie_at_lock_;
  NameLineIndex name_lines_;
  AppendedFiles appended_;

  // The two files, held open from the first append to the end. The
  // checksum database's lock guards both: an append holds it exclusively, a
  // load shares it.
  FileHandle database_;
  FileHandle list_;
  // The hash file, opened for update at the first write of an entry, and
  // for reading at the first read of one.
  FileHandle hashes_;
  FileHandle hash_reader_;
  // The sizes this run left the files at, the appends still waiting
  // included; other sizes mean another process (or a cut-off run) wrote
  // since, and the files are checked again.
  int64_t database_size_ = -1;
  int64_t list_size_ = -1;
  bool locked_ = false;
  double locked_since_ = 0;
  bool hashes_failed_ = false;  // a write of the hash file failed: no more are tried
  std::string pending_records_;
  std::string pending_lines_;
  // The names and records of the appends that wait, in their order.
  struct PendingFile {
    std::string name;
    ChecksumRecord record;
    uint64_t size;  // the file's whole size
    std::optional<Sha256Digest> sha256;
  };
  std::vector<PendingFile> pending_files_;
};

}  // namespace kyt
