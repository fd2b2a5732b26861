#include "engine/file_pair_database.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/text_format.h"
#include "engine/database.h"
#include "engine/hash_entries.h"
#include "engine/index_cache.h"
#include "engine/name_alignment.h"
#include "platform/clock.h"

namespace kyt {

// Opens `name` into `file` unless it is open already.
static Status EnsureOpen(FileHandle& file, const std::string& name, StatusOr<FileHandle> (*open)(const std::string&)) {
  if (file.IsOpen()) return Status();
  StatusOr<FileHandle> opened = open(name);
  if (!opened.ok()) return opened.status();
  file = std::move(opened).value();
  return Status();
}

static std::string TodaysCreationLine() { return CreationLine(LongDateText(LocalNow())); }

FilePairDatabase::FilePairDatabase(std::string database_name, std::string list_name, ChecksumIndex& index,
                                   std::string hash_name)
    : database_name_(std::move(database_name)),
      list_name_(std::move(list_name)),
      hash_name_(std::move(hash_name)),
      index_(index) {}

FilePairDatabase::~FilePairDatabase() { Unlock(); }

void FilePairDatabase::Unlock() {
  if (locked_) {
    RetieCache();
    database_.Unlock();
  }
  locked_ = false;
}

// After this run's appends, while the lock is still held: the cache that
// was tied to the database as it stood when the lock was taken is tied to
// it as it stands now; the records after the cached ones are read from the
// database by the next run. A cache that cannot be tied is loaded anew then.
void FilePairDatabase::RetieCache() {
  if (cache_name_.empty() || !tie_at_lock_) return;
  FileStat now;
  if (database_.Stat(&now) && TieOf(now) != *tie_at_lock_)
    RetieIndexCache(cache_name_, *tie_at_lock_, TieOf(now)).IgnoreError();
  tie_at_lock_.reset();
}

// Another run that adds holds the lock for moments (kLockHoldSeconds at a
// time): a wait that short is not worth a word. Only one past it is told.
constexpr double kUntoldLockWaitSeconds = 1.0;

Status FilePairDatabase::TakeLock(FileHandle& database, bool exclusive) {
  if (broken_off()) return Status::Failure(kBrokenOffError);
  const StatusOr<bool> free = exclusive ? database.TryLockExclusive() : database.TryLockShared();
  if (!free.ok()) return free.status();
  if (*free) return Status();
  const double began = MonotonicSeconds();
  bool told = false;
  // Asked as the wait goes on: a break ends it at once, wherever it is.
  const auto stop = [&] {
    if (BreakRequested()) return true;
    if (!told && MonotonicSeconds() - began >= kUntoldLockWaitSeconds) {
      told = true;
      events().DatabaseMessage(DatabaseMessageKind::kClearLine, "");
      events().DatabaseMessage(DatabaseMessageKind::kMessage,
                               std::string(kBullet) + "Waiting for the database lock held by another run: " +
                                   database_name_);
    }
    return false;
  };
  const StatusOr<bool> taken = exclusive ? database.LockExclusiveUnless(stop) : database.LockSharedUnless(stop);
  if (!taken.ok()) return taken.status();
  if (!*taken) return Status::Failure(kBrokenOffError);
  if (told) {
    const auto waited = static_cast<int64_t>(MonotonicSeconds() - began + 0.5);
    events().DatabaseMessage(DatabaseMessageKind::kMessage, std::string(kBullet) + "Database lock taken after " +
                                                                TrimLeft(GroupThousands(waited)) + " s");
  }
  return Status();
}

// With Add: makes an empty database when neither file holds anything, and
// otherwise brings the two files in step, both under the lock. The
// filename database is written first: a run cut off in between leaves a
// line whose record the next run gives back.
Status FilePairDatabase::PrepareForAdd() {
  StatusOr<FileHandle> database = OpenForUpdate(database_name_);
  if (!database.ok()) return database.status();
  if (Status locked = TakeLock(*database, /*exclusive=*/true); !locked.ok()) return locked;
  StatusOr<FileHandle> list = OpenForUpdate(list_name_);
  if (!list.ok()) return list.status();
  if (database->Size() == 0 && list->Size() == 0) {
    events().DatabaseMessage(DatabaseMessageKind::kMessage,
         std::string(kBullet) + "Database does not exists: Creating an empty database for adding new files!");
    std::string line = TodaysCreationLine() + "\r\n";
    if (Status written = list->WriteAll(line.data(), line.size()); !written.ok()) return written;
    uint8_t record[kRecordSize] = {};
    return database->WriteAt(record, kRecordSize, 0);
  }
  StatusOr<std::string> repaired = BringInStep(*database, *list, TodaysCreationLine());
  if (!repaired.ok()) return repaired.status();
  if (!repaired->empty()) events().DatabaseMessage(DatabaseMessageKind::kMessage, *repaired);
  TrimHashes(database->Size() / static_cast<int64_t>(kRecordSize));
  return Status();
}

StatusOr<FileHandle> FilePairDatabase::OpenForReading() {
  StatusOr<FileHandle> first = OpenDatabaseFileForReading(database_name_);
  if (first.ok()) return first;
  StatusOr<FileHandle> second = OpenDatabaseFileForReading(database_name_);
  events().DatabaseMessage(DatabaseMessageKind::kClearLine, "");
  events().DatabaseMessage(DatabaseMessageKind::kConsoleLine, "WARNING (FOPEN): Sharing violation = " + std::to_string(first.code()));
  if (!second.ok()) {
    events().DatabaseMessage(DatabaseMessageKind::kConsoleLine, "WARNING (FOPEN): Sharing violation = " + std::to_string(second.code()));
    // A database that is not there is an empty one, not a failure: nothing
    // is known, nothing is deleted.
    if (second.code() != kNoSuchFileError)
      events().Failed(RunFailure{RunFailure::Kind::kDatabaseOpen, database_name_, second.code()});
    else
      events().DatabaseMessage(DatabaseMessageKind::kMessage, std::string(kBullet) + "DATABASE FOPEN ERROR!");
  }
  return second;
}

LoadResult FilePairDatabase::Load(bool add, const LoadControl& control) {
  index_.Reset();
  LoadResult result;
  // Refused by its size alone, before anything is read, written or
  // allocated for it (a sparse file of terabytes costs no disk).
  FileStat stat;
  if (KindOf(database_name_, &stat) == PathKind::kRegular &&
      stat.size / static_cast<int64_t>(kRecordSize) > control.max_records) {
    result.outcome = LoadResult::Outcome::kTooLarge;
    result.records = stat.size / static_cast<int64_t>(kRecordSize);
    return result;
  }
  // A run without Add never creates, writes or repairs the database files.
  // A preparation that fails ends adding for the run, told; the load then
  // reports what it finds, and the files are left as they are.
  if (add) {
    if (Status prepared = PrepareForAdd(); !prepared.ok()) {
      if (broken_off()) {
        result.outcome = LoadResult::Outcome::kBrokenWhileWaiting;
        return result;
      }
      StopAdding(RunFailure(RunFailure::Kind::kDatabaseWrite, database_name_, prepared.code()));
    }
  }
  events().DatabaseMessage(DatabaseMessageKind::kStatus, std::string(kBullet) + "Reading database & creating the hash tables");
  StatusOr<FileHandle> opened = OpenForReading();
  result.missing = opened.code() == kNoSuchFileError;
  if (opened.ok()) {
    FileHandle& database = *opened;
    // Without the shared lock the load may meet an append half written;
    // its record is then read as it stands, as ever.
    const Status locked = TakeLock(database, /*exclusive=*/false);
    const int64_t size = database.Size();
    if (!locked.ok() && broken_off()) {
      result.outcome = LoadResult::Outcome::kBrokenWhileWaiting;
    } else if (size / static_cast<int64_t>(kRecordSize) > control.max_records) {
      // Grown past the limit since it was looked at (a repair or another run).
      result.outcome = LoadResult::Outcome::kTooLarge;
      result.records = size / static_cast<int64_t>(kRecordSize);
    } else {
      // The state the cache is tied to, taken under the shared lock.
      FileStat before;
      const bool tie_known = !cache_name_.empty() && database.Stat(&before) && before.size == size;
      // With a cache in use, only the records after the cached ones are read.
      result.records = tie_known ? UseIndexCache(TieOf(before)) : 0;
      const int64_t to_read = size / static_cast<int64_t>(kRecordSize) - result.records;
      if (to_read > 0) index_.Reserve(static_cast<size_t>(to_read));
      result.outcome = ReadRecordsIntoIndex(database, size, control, &result.records);
      if (result.outcome == LoadResult::Outcome::kTooLarge)
        result.records = std::max(result.records, database.Size() / static_cast<int64_t>(kRecordSize));
      // A cache is written for a whole load of a database that nobody
      // changed while it was read.
      FileStat after;
      if (tie_known && index_.cached_records() == 0 && result.outcome == LoadResult::Outcome::kLoaded &&
          result.records >= cache_min_records_ && database.Stat(&after) && TieOf(after) == TieOf(before))
        cache_tie_ = TieOf(before);
    }
    database.Unlock();
  }
  // A load broken off or refused ends the run: its part is not ordered.
  if (result.outcome == LoadResult::Outcome::kLoaded) index_.FinishLoad();
  // Written after the lock is let go: other runs need not wait for it. A
  // cache that cannot be written costs the next run a load, nothing more.
  if (cache_tie_ && result.outcome == LoadResult::Outcome::kLoaded)
    index_.WriteCache(cache_name_, *cache_tie_, result.records).IgnoreError();
  cache_tie_.reset();
  events().DatabaseMessage(DatabaseMessageKind::kClearLine, "");
  return result;
}

// The records a sound cache tied to the database as `tie` says it stands
// indexes, 0 when none is taken. One that leaves too many records after its
// own to be read is not taken: the load then writes it anew.
int64_t FilePairDatabase::UseIndexCache(const DatabaseTie& tie) {
  StatusOr<FileHandle> reader = OpenDatabaseFileForReading(database_name_);
  FileStat same;
  if (!reader.ok() || !reader->Stat(&same) || same.device != tie.device || same.inode != tie.inode) return 0;
  std::string refusal;
  if (!index_.UseCache(cache_name_, std::move(reader).value(), tie, &refusal)) return 0;
  const int64_t cached = index_.cached_records();
  const int64_t after = tie.size / static_cast<int64_t>(kRecordSize) - cached;
  if (after > std::min(cached / 8, kMaxRecordsAfterCache)) {
    index_.Reset();
    return 0;
  }
  return cached;
}

// The records block by block, the break polled after each block (16,384
// records); a record the index has no memory for ends the reading. A
// database smaller than a block (`size`, as it was looked at) is read
// through a buffer of its size; one that grew since takes more blocks.
LoadResult::Outcome FilePairDatabase::ReadRecordsIntoIndex(FileHandle& database, int64_t size,
                                                           const LoadControl& control, int64_t* count) {
  const auto records_seen = static_cast<size_t>(std::max<int64_t>(size, 0)) / kRecordSize;
  const auto first = static_cast<size_t>(*count);  // the records before it are known already
  std::vector<uint8_t> block(kRecordSize * std::clamp<size_t>(records_seen - std::min(first, records_seen), 1, 16384));
  uint64_t offset = first * kRecordSize;
  for (;;) {
    if (control.break_requested && control.break_requested()) return LoadResult::Outcome::kBroken;
    // A read that fails ends the load where it is, as the end of the file
    // does: the records read so far are indexed.
    const StatusOr<size_t> got = database.ReadAt(block.data(), block.size(), offset);
    if (!got.ok()) {
      // The records read so far are indexed; the others are not known.
      events().Failed(RunFailure{RunFailure::Kind::kDatabaseRead, database_name_, got.code()});
      break;
    }
    const size_t n = *got;
    if (n == 0) break;
    const size_t records = n / kRecordSize;
    if (*count + static_cast<int64_t>(records) > control.max_records) return LoadResult::Outcome::kTooLarge;
    for (size_t i = 0; i < records; ++i) {
      index_.IndexRecord(DecodeRecord(block.data() + i * kRecordSize), static_cast<int32_t>(*count));
      ++*count;
    }
    if (index_.memory_short()) break;
    offset += records * kRecordSize;
    if (n < block.size()) break;
  }
  return LoadResult::Outcome::kLoaded;
}

// Writes lines at the end of the filename database and then their records
// at `database_offset`: a run cut off between the two leaves lines whose
// records the next run gives back from the sums they carry. When either
// write fails, both files are cut back to `database_offset` and
// `list_offset`, so that they stay in step.
Status FilePairDatabase::WriteInStep(std::string_view records, std::string_view lines, uint64_t database_offset,
                                     uint64_t list_offset) {
  Status written = list_.WriteAll(lines.data(), lines.size());
  if (written.ok()) written = database_.WriteAt(records.data(), records.size(), database_offset);
  if (written.ok()) return written;
  // A cut that fails leaves the files out of step, which the next append
  // (or run) finds by their sizes and brings in step before it writes.
  list_.Truncate(list_offset).IgnoreError();
  database_.Truncate(database_offset).IgnoreError();
  return written;
}

void FilePairDatabase::Flush() {
  if (pending_records_.empty()) return;
  const uint64_t database_end = static_cast<uint64_t>(database_size_) - pending_records_.size();
  const uint64_t list_end = static_cast<uint64_t>(list_size_) - pending_lines_.size();
  const int64_t first_number = static_cast<int64_t>(database_end / kRecordSize) + 1;
  const Status written = WriteInStep(pending_records_, pending_lines_, database_end, list_end);
  if (written.ok()) {
    WriteHashes(first_number, pending_files_.size());
    TellStored(0, pending_files_.size());
  } else {
    // All of them are taken back, no longer known, and adding ends: the
    // files stay as they were before these appends.
    database_size_ = -1;
    const auto first_position = static_cast<int32_t>(database_end / kRecordSize);
    index_.ForgetFrom(first_position);
    appended_.ForgetFrom(first_position);
    StopAdding(pending_files_.front().name, written.code());
  }
  pending_records_.clear();
  pending_lines_.clear();
  pending_files_.clear();
}

// The entries go after their records: a run cut off between the two leaves
// records without a hash, which is what a database written before hashes
// holds. An entry that cannot be written leaves its record without one too.
void FilePairDatabase::WriteHashes(int64_t first_number, size_t stored) {
  if (hash_name_.empty() || stored == 0) return;
  if (hashes_failed_) return;
  // A hash file that cannot be opened leaves the records without their hashes.
  if (Status opened = EnsureOpen(hashes_, hash_name_, OpenForUpdate); !opened.ok()) {
    HashWriteFailed(opened.code());
    return;
  }
  std::string entries(stored * kHashEntrySize, '\0');
  for (size_t i = 0; i < stored; ++i) {
    const PendingFile& file = pending_files_[i];
    if (file.sha256)
      EncodeHashEntry(first_number + static_cast<int64_t>(i), file.record, *file.sha256,
                      reinterpret_cast<uint8_t*>(entries.data() + i * kHashEntrySize));
  }
  // Entries of records before these that have none stay a hole: zeros, no hash.
  const uint64_t offset = static_cast<uint64_t>(first_number - 1) * kHashEntrySize;
  // A failed entry reads as no hash.
  if (Status entries_written = hashes_.WriteAt(entries.data(), entries.size(), offset); !entries_written.ok())
    HashWriteFailed(entries_written.code());
}

// Told once: from here on the records added have no SHA-256, which a
// database written before hashes holds as well.
void FilePairDatabase::HashWriteFailed(int error) {
  hashes_failed_ = true;
  events().Failed(RunFailure{RunFailure::Kind::kHashWrite, hash_name_, error});
}

void FilePairDatabase::TrimHashes(int64_t records) {
  if (hash_name_.empty() || KindOf(hash_name_) != PathKind::kRegular) return;
  StatusOr<FileHandle> hashes = OpenForUpdate(hash_name_);
  if (!hashes.ok()) {
    HashWriteFailed(hashes.code());
    return;
  }
  const int64_t size = hashes->Size();
  const int64_t whole = std::min(size / static_cast<int64_t>(kHashEntrySize), records) *
                        static_cast<int64_t>(kHashEntrySize);
  // What is cut was never a whole entry of a record, and reads as no hash anyway.
  if (size > whole) {
    if (Status cut = hashes->Truncate(static_cast<uint64_t>(whole)); !cut.ok()) HashWriteFailed(cut.code());
  }
}

std::optional<Sha256Digest> FilePairDatabase::ReadHash(int64_t n, const ChecksumRecord& record) {
  if (hash_name_.empty() || n < 1) return std::nullopt;
  // An append that waits has its hash at hand: no need to write it out now.
  if (!pending_files_.empty()) {
    const int64_t first_waiting =
        (database_size_ - static_cast<int64_t>(pending_records_.size())) / static_cast<int64_t>(kRecordSize) + 1;
    if (n >= first_waiting) {
      const size_t at = static_cast<size_t>(n - first_waiting);
      if (at >= pending_files_.size() || !(pending_files_[at].record == record)) return std::nullopt;
      return pending_files_[at].sha256;
    }
  }
  // Read through a handle of its own: a run without Add never opens the
  // hash file for writing, or creates it.
  if (!hash_reader_.IsOpen()) {
    StatusOr<FileHandle> opened = OpenRegularForReading(hash_name_);
    if (!opened.ok()) return std::nullopt;
    hash_reader_ = std::move(opened).value();
  }
  uint8_t entry[kHashEntrySize];
  StatusOr<size_t> got = hash_reader_.ReadAt(entry, sizeof entry, static_cast<uint64_t>(n - 1) * kHashEntrySize);
  if (!got.ok() || *got != sizeof entry) return std::nullopt;
  return DecodeHashEntry(entry, n, record);
}

void FilePairDatabase::TellStored(size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) {
    const PendingFile& file = pending_files_[i];
    events().Added(file.name, file.record, file.size, file.sha256 ? &*file.sha256 : nullptr);
  }
}

void FilePairDatabase::ReleaseLock(double now, double hold) {
  if (!locked_ || (hold > 0 && now - locked_since_ < hold)) return;
  Flush();
  Unlock();
}

NameLineResult FilePairDatabase::ReadLine(int64_t n) {
  Flush();  // line n may be waiting to be written
  return name_lines_.Read(list_name_, n);
}

Status FilePairDatabase::Queue(const std::string& name, const ChecksumRecord& record, uint64_t file_size,
                               uint64_t identity, const Sha256Digest* sha256) {
  if (pending_records_.size() + pending_lines_.size() >= kPendingBytes) Flush();
  if (Status locked = LockForWriting(); !locked.ok()) return locked;
  const int64_t database_size = database_size_;
  const int64_t list_size = list_size_;
  const uint64_t position = static_cast<uint64_t>(database_size) / kRecordSize;
  uint8_t bytes[kRecordSize];
  EncodeRecord(record, bytes);
  pending_records_.append(reinterpret_cast<const char*>(bytes), kRecordSize);
  const std::string line = FormatNameLine(name, record) + "\r\n";
  pending_lines_ += line;
  pending_files_.push_back({name, record, file_size, sha256 != nullptr ? std::optional(*sha256) : std::nullopt});
  database_size_ = static_cast<int64_t>((position + 1) * kRecordSize);
  list_size_ = list_size + static_cast<int64_t>(line.size());
  index_.IndexRecord(record, static_cast<int32_t>(position));
  appended_.Note(static_cast<int32_t>(position), identity);
  return Status();
}

Status FilePairDatabase::LockForWriting() {
  // The database exists since the load; one that vanished is not made anew
  // here, where it would start out of step with its filename database.
  if (Status opened = EnsureOpen(database_, database_name_, OpenExistingForUpdate); !opened.ok()) return opened;
  if (Status opened = EnsureOpen(list_, list_name_, OpenForAppend); !opened.ok()) return opened;
  // Under a lock held since this run's last write nobody else can have
  // written: the sizes it left are the sizes.
  const bool held_since_last_write = locked_;
  if (!locked_) {
    if (Status locked = TakeLock(database_, /*exclusive=*/true); !locked.ok()) return locked;
    locked_ = true;
    locked_since_ = MonotonicSeconds();
    if (FileStat stat; !cache_name_.empty() && database_.Stat(&stat)) tie_at_lock_ = TieOf(stat);
  }
  // Files of the sizes this run left them at were written by nobody since;
  // others are brought in step first.
  if (!held_since_last_write || database_size_ < 0) return CheckInStep();
  return Status();
}

Status FilePairDatabase::StoreHash(int64_t n, const ChecksumRecord& record, const Sha256Digest& sha256) {
  if (hash_name_.empty() || n < 1) return Status();
  if (Status locked = LockForWriting(); !locked.ok()) return locked;
  // Record n is in the database, and still the record of that key (a
  // repair only ever cuts or adds at the end).
  if (n > database_size_ / static_cast<int64_t>(kRecordSize)) return Status::Failure(EINVAL);
  uint8_t stored[kRecordSize];
  const StatusOr<size_t> got = database_.ReadAt(stored, kRecordSize, static_cast<uint64_t>(n - 1) * kRecordSize);
  if (!got.ok()) return got.status();
  if (*got != kRecordSize || !(DecodeRecord(stored) == record)) return Status::Failure(EINVAL);
  if (ReadHash(n, record)) return Status();  // a record that has a hash keeps it
  if (hashes_failed_) return Status::Failure(EIO);
  Status stored_hash = EnsureOpen(hashes_, hash_name_, OpenForUpdate);
  if (stored_hash.ok()) {
    uint8_t entry[kHashEntrySize];
    EncodeHashEntry(n, record, sha256, entry);
    // A write cut off here leaves a torn entry, which reads as no hash.
    stored_hash = hashes_.WriteAt(entry, sizeof entry, static_cast<uint64_t>(n - 1) * kHashEntrySize);
  }
  if (!stored_hash.ok()) HashWriteFailed(stored_hash.code());
  return stored_hash;
}

// The sizes the files have now, brought in step first when they are not
// the sizes this run left them at. A repair that fails leaves the sizes
// unknown (-1), so that the next append looks again.
Status FilePairDatabase::CheckInStep() {
  const int64_t database_size = database_.Size();
  const int64_t list_size = list_.Size();
  if (database_size < 0 || list_size < 0) return Status::Failure(5);
  if (database_size != database_size_ || list_size != list_size_) {
    database_size_ = -1;
    StatusOr<std::string> repaired = BringInStep(database_, list_, TodaysCreationLine());
    if (!repaired.ok()) return repaired.status();
    if (!repaired->empty()) {
      events().DatabaseMessage(DatabaseMessageKind::kMessage, *repaired);
      // A repair may cut records the cache indexes: it is not tied anew.
      tie_at_lock_.reset();
    }
    database_size_ = database_.Size();
    list_size_ = list_.Size();
    if (database_size_ < 0 || list_size_ < 0) {
      database_size_ = -1;
      return Status::Failure(5);
    }
    return Status();
  }
  return Status();
}

// The lines of a file's first `limit` bytes one by one from its start,
// without their line ends (LF, CR LF); a last line without its line end
// comes back too.
class LineReader {
 public:
  LineReader(FileHandle& file, uint64_t limit) : file_(file), limit_(limit) {}
  bool Next(std::string* line) {
    for (;;) {
      const size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        line->assign(buffer_, start_, end - start_);
        start_ = end + 1;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      char block[65536];
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(sizeof block, limit_ - offset_));
      // A read that fails ends the lines as the end of the file does: the
      // records after them get stand-in names, and the refusal of a list
      // that names too few records still stands.
      const size_t n = wanted == 0 ? 0 : file_.ReadAt(block, wanted, offset_).value_or(0);
      if (n == 0) {
        if (buffer_.empty()) return false;
        *line = std::exchange(buffer_, {});  // a last line without its line end
        return true;
      }
      offset_ += n;
      buffer_.append(block, n);
    }
  }

 private:
  FileHandle& file_;
  const uint64_t limit_;
  uint64_t offset_ = 0;
  std::string buffer_;
  size_t start_ = 0;
};

static std::string Count(int64_t n) { return TrimLeft(GroupThousands(n)); }

// Two passes over the files as they are at the start: the first, under
// the shared lock, finds which lines name which records and whether the
// filename database is this database's list at all; the second hands the
// records out. A list that is not is refused before anything is handed
// out. The second pass holds no lock: what `take` stores may be appended
// to these very files (a merge into itself), and is never read back.
Status FilePairDatabase::ForEachRecord(const RecordSink& take) {
  StatusOr<FileHandle> opened_database = OpenDatabaseFileForReading(database_name_);
  if (!opened_database.ok())
    return Status::Failure(opened_database.code(),
                           "Can not open " + database_name_ + "! Code=" + std::to_string(opened_database.code()));
  FileHandle& database = *opened_database;
  // Without the shared lock the first pass may meet an append half
  // written, which the pairing of names with records copes with.
  if (Status locked = TakeLock(database, /*exclusive=*/false); !locked.ok() && broken_off())
    return Status::Failure(locked.code(), "the wait for " + database_name_ + " was broken off");
  StatusOr<FileHandle> opened_list = OpenDatabaseFileForReading(list_name_);
  if (!opened_list.ok())
    return Status::Failure(opened_list.code(), "Can not open its filename database " + list_name_ +
                                                   "! Code=" + std::to_string(opened_list.code()));
  FileHandle& list = *opened_list;
  const int64_t record_count = std::max<int64_t>(database.Size(), 0) / static_cast<int64_t>(kRecordSize);
  const auto list_size = static_cast<uint64_t>(std::max<int64_t>(list.Size(), 0));
  const RecordReader records = [&database, record_count](int64_t first, int64_t count,
                                                         ChecksumRecord* out) -> int64_t {
    count = std::clamp<int64_t>(record_count - first, 0, count);
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kRecordSize);
    // A read that fails gives no records, as the end of the file does.
    const size_t got =
        count == 0 ? 0 : database.ReadAt(bytes.data(), bytes.size(), static_cast<uint64_t>(first) * kRecordSize).value_or(0);
    const auto whole = static_cast<int64_t>(got / kRecordSize);
    for (int64_t i = 0; i < whole; ++i) out[i] = DecodeRecord(bytes.data() + i * kRecordSize);
    return whole;
  };
  HashEntryReader hashes(hash_name_);
  const AlignedSink take_with_hash = [&take, &hashes](const ChecksumRecord& record, int64_t number,
                                                      std::string_view name) {
    const std::optional<Sha256Digest> sha256 = hashes.Read(number, record);
    take(record, name, sha256 ? &*sha256 : nullptr);
  };
  auto pass = [&](int64_t last_matched_line, const AlignedSink& sink) {
    LineReader reader(list, list_size);
    return AlignNames(records, [&reader](std::string* line) { return reader.Next(line); }, last_matched_line,
                      sink);
  };
  const AlignmentCounts counted = pass(kCountingPass, {});
  if (!NamesEnoughRecords(counted)) {
    return Status::Told("its filename database " + list_name_ + " names only " + Count(counted.matched) + " of its " +
                        Count(counted.records) + " records!");
  }
  database.Unlock();
  const AlignmentCounts handed = pass(counted.last_matched_line, take_with_hash);
  std::vector<std::string> done;
  if (handed.stand_ins > 0)
    done.push_back(Count(handed.stand_ins) + " records without a name line of their sums, named " +
                   std::string(kStandInName));
  if (handed.given_back > 0)
    done.push_back(Count(handed.given_back) + " records given back from name lines past its last record");
  if (handed.stray_lines > 0) done.push_back(Count(handed.stray_lines) + " name lines that name no record passed over");
  if (!done.empty()) {
    std::string what;
    for (const std::string& piece : done) what += (what.empty() ? "" : ", ") + piece;
    events().DatabaseMessage(DatabaseMessageKind::kMessage, std::string(kBullet) + "Database " + database_name_ + " read out of step: " +
                                             Count(handed.records) + " records and " +
                                             Count(handed.matched + handed.stray_lines + handed.given_back) +
                                             " name lines, " + what + "!");
  }
  return Status();
}

}  // namespace kyt
