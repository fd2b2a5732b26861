#include "engine/deletion.h"

#include <utility>

#include "platform/clock.h"
#include "platform/crash_report.h"

namespace kyt {
namespace {

constexpr int64_t kMillisecond = 1000000;
constexpr int64_t kSecond = 1000 * kMillisecond;
// A second read waits for the clock no longer than this; a change time
// further ahead (a clock set back, another machine's clock) keeps the file.
constexpr int64_t kLongestWait = 3 * kSecond;

// How coarse the file system keeps file times, as far as they show it:
// whole seconds (FAT keeps two), whole milliseconds (exFAT keeps ten), or
// finer.
int64_t TimeGranularity(const FileStat& stat) {
  const auto whole = [&stat](int64_t unit) { return stat.modified_ns % unit == 0 && stat.changed_ns % unit == 0; };
  if (whole(kSecond)) return 2 * kSecond;
  if (whole(kMillisecond)) return 10 * kMillisecond;
  return 0;
}

// How much older than the moment of a look a change time must be, so that
// any later write shows as a new change time.
int64_t Margin(const FileStat& stat) { return FileTimeTickNanoseconds() + TimeGranularity(stat) + kMillisecond; }

bool SameFile(const FileStat& now, const FileStat& then) {
  return now.device == then.device && now.inode == then.inode && now.size == then.size &&
         now.modified_ns == then.modified_ns && now.changed_ns == then.changed_ns;
}

// A file that cannot be read again does not hold the record, as far as
// anyone can tell: it is kept.
bool HoldsRecord(FileChecksummer& reader, FileHandle file, uint64_t size, const ChecksumRecord& record,
                 const Sha256Digest* sha256) {
  if (!reader.Begin(std::move(file), size, ReadPlan::kWhole).ok()) return false;
  const int32_t head_sum = reader.HeadSum();
  const StatusOr<uint32_t> crc = reader.FinishCrc();
  if (!crc.ok()) return false;
  return RecordSizeOf(size) == record.size && *crc == record.crc &&
         head_sum == record.head_sum && (sha256 == nullptr || reader.sha256() == *sha256);
}

// Waits until the clock is clearly past the change time of the file read as
// `read_as`, then reads it again: true when it is still that file and holds
// the sums of `record` (and the hash `sha256`, when given). *weighed gets
// what the second look found.
bool ReadAgain(int directory_fd, const std::string& name, const FileStat& read_as, const ChecksumRecord& record,
               const Sha256Digest* sha256, FileChecksummer& reader, FileStat* weighed) {
  const int64_t wait = read_as.changed_ns + Margin(read_as) - RealTimeNanoseconds() + 1;
  if (wait > kLongestWait) return false;
  SleepNanoseconds(wait);
  OpenedFile opened = OpenRegularFileAt(directory_fd, name);
  if (!opened.handle.IsOpen() || !SameFile(opened.stat, read_as) || ChangedTooRecently(opened.stat)) return false;
  *weighed = opened.stat;
  return HoldsRecord(reader, std::move(opened.handle), static_cast<uint64_t>(opened.stat.size), record, sha256);
}

DeletionResult Result(DeletionResult::State state, int error = 0) { return {state, error}; }

}  // namespace

// `now` is the file that was read as `read_as`, of the same size and
// modification time, and only its change time moved since: what another
// name of it going does (a twin this run deleted or moved), and a change of
// its mode or owner; a write moves the modification time too.
bool OnlyTheChangeTimeMoved(const FileStat& now, const FileStat& read_as) {
  FileStat same_times = now;
  same_times.changed_ns = read_as.changed_ns;
  return SameFile(same_times, read_as) && now.changed_ns != read_as.changed_ns;
}

bool IsStillTheFileRead(int directory_fd, const std::string& name, const FileStat& read_as) {
  FileStat now;
  return KindOfEntryAt(directory_fd, name, &now) == PathKind::kRegular && SameFile(now, read_as);
}

bool ChangedTooRecently(const FileStat& read_as) { return read_as.changed_ns > read_as.seen_ns - Margin(read_as); }

DeletionResult DeleteUnchanged(int directory_fd, const std::string& name, const FileStat& read_as,
                               const ChecksumRecord& record, const Sha256Digest* sha256, FileChecksummer& reader,
                               const EntryRemoval& removal) {
  FileStat weighed = read_as;
  FileStat now;
  if (KindOfEntryAt(directory_fd, name, &now) != PathKind::kRegular) return Result(DeletionResult::State::kChanged);
  if (!SameFile(now, read_as)) {
    // Only its change time moved: its bytes decide. Read again (once the
    // clock is past the new change time), it must still hold the record.
    if (!OnlyTheChangeTimeMoved(now, read_as) || !ReadAgain(directory_fd, name, now, record, sha256, reader, &weighed) ||
        !IsStillTheFileRead(directory_fd, name, weighed))
      return Result(DeletionResult::State::kChanged);
  }
  if (ChangedTooRecently(weighed)) {
    if (!ReadAgain(directory_fd, name, read_as, record, sha256, reader, &weighed) ||
        !IsStillTheFileRead(directory_fd, name, weighed))
      return Result(DeletionResult::State::kChanged);
  }
  // A crash on another thread must not overtake the removal: the log line
  // it owes for it is written once the entry is gone.
  if (!BeginRemoval()) return Result(DeletionResult::State::kChanged);
  if (removal) {
    DeletionResult taken = removal(directory_fd, name);
    EndRemoval();
    return taken;
  }
  const Status removed = RemoveFileAt(directory_fd, name);
  EndRemoval();
  if (!removed.ok()) return Result(DeletionResult::State::kFailed, removed.code());
  return Result(DeletionResult::State::kDeleted);
}

}  // namespace kyt
