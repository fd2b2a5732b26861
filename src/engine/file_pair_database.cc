#include "engine/file_pair_database.h"

#include <algorithm>
#include <utility>

#include "engine/text_format.h"
#include "engine/database.h"
#include "engine/name_alignment.h"
#include "platform/clock.h"

namespace kyt {

static std::string TodaysCreationLine() { return CreationLine(LongDateText(LocalNow())); }

FilePairDatabase::FilePairDatabase(std::string database_name, std::string list_name, ChecksumIndex& index)
    : database_name_(std::move(database_name)), list_name_(std::move(list_name)), index_(index) {}

FilePairDatabase::~FilePairDatabase() { Unlock(); }

void FilePairDatabase::Unlock() {
  if (locked_) database_.Unlock();
  locked_ = false;
}

// With Add: makes an empty database when neither file holds anything, and
// otherwise brings the two files in step, both under the lock. The
// filename database is written first: a run cut off in between leaves a
// line whose record the next run gives back.
void FilePairDatabase::PrepareForAdd() {
  int error = 0;
  FileHandle database = OpenForUpdate(database_name_, &error);
  if (!database.IsOpen() || !database.LockExclusive()) return;
  FileHandle list = OpenForUpdate(list_name_, &error);
  if (!list.IsOpen()) return;
  if (database.Size() == 0 && list.Size() == 0) {
    events().DatabaseMessage(DatabaseMessageKind::kMessage,
         std::string(kBullet) + "Database does not exists: Creating an empty database for adding new files!");
    std::string line = TodaysCreationLine() + "\r\n";
    if (!list.WriteAll(line.data(), line.size(), &error)) return;
    uint8_t record[kRecordSize] = {};
    database.WriteAt(record, kRecordSize, 0, &error);
    return;
  }
  std::string message;
  BringInStep(database, list, TodaysCreationLine(), &message);
  if (!message.empty()) events().DatabaseMessage(DatabaseMessageKind::kMessage, message);
}

FileHandle FilePairDatabase::OpenForReading() {
  int first_error = 0;
  FileHandle database = OpenDatabaseFileForReading(database_name_, &first_error);
  if (database.IsOpen()) return database;
  int second_error = 0;
  database = OpenDatabaseFileForReading(database_name_, &second_error);
  events().DatabaseMessage(DatabaseMessageKind::kClearLine, "");
  events().DatabaseMessage(DatabaseMessageKind::kConsoleLine, "WARNING (FOPEN): Sharing violation = " + std::to_string(first_error));
  if (!database.IsOpen()) {
    events().DatabaseMessage(DatabaseMessageKind::kConsoleLine, "WARNING (FOPEN): Sharing violation = " + std::to_string(second_error));
    events().DatabaseMessage(DatabaseMessageKind::kMessage, std::string(kBullet) + "DATABASE FOPEN ERROR!");
  }
  return database;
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
  if (add) PrepareForAdd();
  events().DatabaseMessage(DatabaseMessageKind::kStatus, std::string(kBullet) + "Reading database & creating the hash tables");
  FileHandle database = OpenForReading();
  if (database.IsOpen()) {
    database.LockShared();
    const int64_t size = database.Size();
    if (size / static_cast<int64_t>(kRecordSize) > control.max_records) {
      // Grown past the limit since it was looked at (a repair or another run).
      result.outcome = LoadResult::Outcome::kTooLarge;
      result.records = size / static_cast<int64_t>(kRecordSize);
    } else {
      if (size > 0) index_.Reserve(static_cast<size_t>(size / kRecordSize));
      result.outcome = ReadRecordsIntoIndex(database, control, &result.records);
      if (result.outcome == LoadResult::Outcome::kTooLarge)
        result.records = std::max(result.records, database.Size() / static_cast<int64_t>(kRecordSize));
    }
    database.Unlock();
  }
  // A load broken off or refused ends the run: its part is not ordered.
  if (result.outcome == LoadResult::Outcome::kLoaded) index_.FinishLoad();
  events().DatabaseMessage(DatabaseMessageKind::kClearLine, "");
  return result;
}

// The records block by block, the break polled after each block (16,384
// records); a record the index has no memory for ends the reading.
LoadResult::Outcome FilePairDatabase::ReadRecordsIntoIndex(FileHandle& database, const LoadControl& control,
                                                           int64_t* count) {
  std::vector<uint8_t> block(kRecordSize * 16384);
  uint64_t offset = 0;
  int error = 0;
  for (;;) {
    if (control.break_requested && control.break_requested()) return LoadResult::Outcome::kBroken;
    const long n = database.ReadAt(block.data(), block.size(), offset, &error);
    if (n <= 0) break;
    const size_t records = static_cast<size_t>(n) / kRecordSize;
    if (*count + static_cast<int64_t>(records) > control.max_records) return LoadResult::Outcome::kTooLarge;
    for (size_t i = 0; i < records; ++i) {
      index_.IndexRecord(DecodeRecord(block.data() + i * kRecordSize), static_cast<int32_t>(*count));
      ++*count;
    }
    if (index_.memory_short()) break;
    offset += records * kRecordSize;
    if (static_cast<size_t>(n) < block.size()) break;
  }
  return LoadResult::Outcome::kLoaded;
}

// Writes lines at the end of the filename database and then their records
// at `database_offset`: a run cut off between the two leaves lines whose
// records the next run gives back from the sums they carry. When either
// write fails, both files are cut back to `database_offset` and
// `list_offset`, so that they stay in step.
bool FilePairDatabase::WriteInStep(std::string_view records, std::string_view lines, uint64_t database_offset,
                                   uint64_t list_offset, int* error) {
  if (list_.WriteAll(lines.data(), lines.size(), error) &&
      database_.WriteAt(records.data(), records.size(), database_offset, error))
    return true;
  list_.Truncate(list_offset, nullptr);
  database_.Truncate(database_offset, nullptr);
  return false;
}

void FilePairDatabase::Flush() {
  if (pending_records_.empty()) return;
  uint64_t database_end = static_cast<uint64_t>(database_size_) - pending_records_.size();
  uint64_t list_end = static_cast<uint64_t>(list_size_) - pending_lines_.size();
  std::string_view records = pending_records_;
  std::string_view lines = pending_lines_;
  int error = 0;
  size_t stored = 0;
  if (WriteInStep(records, lines, database_end, list_end, &error)) {
    stored = pending_files_.size();
  } else {
    // One by one, as far as they go: a file system short of room may still
    // take some of them.
    while (!records.empty()) {
      const size_t line_size = lines.find("\r\n") + 2;
      if (!WriteInStep(records.substr(0, kRecordSize), lines.substr(0, line_size), database_end, list_end, &error))
        break;
      database_end += kRecordSize;
      list_end += line_size;
      records.remove_prefix(kRecordSize);
      lines.remove_prefix(line_size);
      ++stored;
    }
  }
  TellStored(0, stored);
  if (stored < pending_files_.size()) {
    // The rest is taken back: no longer known, and told.
    database_size_ = -1;
    const auto first_position = static_cast<int32_t>(database_end / kRecordSize);
    index_.ForgetFrom(first_position);
    appended_.ForgetFrom(first_position);
    TellTakenBack(stored, error);
  }
  pending_records_.clear();
  pending_lines_.clear();
  pending_files_.clear();
}

void FilePairDatabase::TellStored(size_t first, size_t end) {
  for (size_t i = first; i < end; ++i) events().Added(pending_files_[i].first, pending_files_[i].second);
}

void FilePairDatabase::TellTakenBack(size_t first, int error) {
  for (size_t i = first; i < pending_files_.size(); ++i) events().AddFailed(pending_files_[i].first, error);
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

bool FilePairDatabase::Append(const std::string& name, const ChecksumRecord& record, uint64_t identity,
                              int* error) {
  if (Queue(name, record, identity, error)) return true;
  events().AddFailed(name, *error);
  return false;
}

bool FilePairDatabase::Queue(const std::string& name, const ChecksumRecord& record, uint64_t identity,
                             int* error) {
  if (pending_records_.size() + pending_lines_.size() >= kPendingBytes) Flush();
  // The database exists since the load; one that vanished is not made anew
  // here, where it would start out of step with its filename database.
  if (!database_.IsOpen()) database_ = OpenExistingForUpdate(database_name_, error);
  if (!database_.IsOpen()) return false;
  if (!list_.IsOpen()) list_ = OpenForAppend(list_name_, error);
  if (!list_.IsOpen()) return false;
  // Under a lock held since this run's last append nobody else can have
  // written: the sizes it left are the sizes.
  const bool held_since_last_append = locked_;
  if (!locked_) {
    if (!database_.LockExclusive(error)) return false;
    locked_ = true;
    locked_since_ = MonotonicSeconds();
  }
  // Files of the sizes this run left them at were written by nobody since;
  // others are brought in step first.
  int64_t database_size = database_size_;
  int64_t list_size = list_size_;
  if (!held_since_last_append || database_size < 0) {
    database_size = database_.Size();
    list_size = list_.Size();
    if (database_size < 0 || list_size < 0) {
      *error = 5;
      return false;
    }
    if (database_size != database_size_ || list_size != list_size_) {
      std::string repaired;
      BringInStep(database_, list_, TodaysCreationLine(), &repaired);
      if (!repaired.empty()) events().DatabaseMessage(DatabaseMessageKind::kMessage, repaired);
      database_size = database_.Size();
      list_size = list_.Size();
    }
  }
  const uint64_t position = static_cast<uint64_t>(database_size) / kRecordSize;
  uint8_t bytes[kRecordSize];
  EncodeRecord(record, bytes);
  pending_records_.append(reinterpret_cast<const char*>(bytes), kRecordSize);
  const std::string line = FormatNameLine(name, record) + "\r\n";
  pending_lines_ += line;
  pending_files_.emplace_back(name, record);
  database_size_ = static_cast<int64_t>((position + 1) * kRecordSize);
  list_size_ = list_size + static_cast<int64_t>(line.size());
  index_.IndexRecord(record, static_cast<int32_t>(position));
  appended_.Note(static_cast<int32_t>(position), identity);
  return true;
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
      int error = 0;
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(sizeof block, limit_ - offset_));
      const long n = wanted == 0 ? 0 : file_.ReadAt(block, wanted, offset_, &error);
      if (n <= 0) {
        if (buffer_.empty()) return false;
        *line = std::exchange(buffer_, {});  // a last line without its line end
        return true;
      }
      offset_ += static_cast<uint64_t>(n);
      buffer_.append(block, static_cast<size_t>(n));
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
bool FilePairDatabase::ForEachRecord(const RecordSink& take, std::string* error) {
  int open_error = 0;
  FileHandle database = OpenDatabaseFileForReading(database_name_, &open_error);
  if (!database.IsOpen()) {
    *error = "Can not open " + database_name_ + "! Code=" + std::to_string(open_error);
    return false;
  }
  database.LockShared();
  FileHandle list = OpenDatabaseFileForReading(list_name_, &open_error);
  if (!list.IsOpen()) {
    *error = "Can not open its filename database " + list_name_ + "! Code=" + std::to_string(open_error);
    return false;
  }
  const int64_t record_count = std::max<int64_t>(database.Size(), 0) / static_cast<int64_t>(kRecordSize);
  const auto list_size = static_cast<uint64_t>(std::max<int64_t>(list.Size(), 0));
  const RecordReader records = [&database, record_count](int64_t first, int64_t count,
                                                         ChecksumRecord* out) -> int64_t {
    count = std::clamp<int64_t>(record_count - first, 0, count);
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kRecordSize);
    int read_error = 0;
    const long got = count == 0 ? 0
                                : database.ReadAt(bytes.data(), bytes.size(),
                                                  static_cast<uint64_t>(first) * kRecordSize, &read_error);
    const int64_t whole = got <= 0 ? 0 : got / static_cast<long>(kRecordSize);
    for (int64_t i = 0; i < whole; ++i) out[i] = DecodeRecord(bytes.data() + i * kRecordSize);
    return whole;
  };
  auto pass = [&](int64_t last_matched_line, const AlignedSink& sink) {
    LineReader reader(list, list_size);
    return AlignNames(records, [&reader](std::string* line) { return reader.Next(line); }, last_matched_line,
                      sink);
  };
  const AlignmentCounts counted = pass(kCountingPass, {});
  if (!NamesEnoughRecords(counted)) {
    *error = "its filename database " + list_name_ + " names only " + Count(counted.matched) + " of its " +
             Count(counted.records) + " records!";
    return false;
  }
  database.Unlock();
  const AlignmentCounts handed = pass(counted.last_matched_line, take);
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
  return true;
}

}  // namespace kyt
