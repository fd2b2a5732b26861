/*
 * Hands a run's events on to several listeners and keeps the run's counts. EventFanOut is a
 * listener itself: what it receives goes on, within the same call, to the pointers in its list, so
 * a sender needs to know only one object. RunTally adds each event it cares about to one set of
 * counters, which nothing here resets. One file can reach those counters through several events
 * (FileMet, FileDecided, then Added or AddedElsewhere), and duplicates are counted for both
 * FileDecided and AddedElsewhere by the same helper, CountDuplicate.
 */
#include "engine/run_events.h"

namespace kyt {

// The forwarders below all work like this one. The list holds plain pointers, neither checked nor
// owned: a listener must not be null, must outlive the last event, and must not call Listen during
// an event, since push_back may invalidate the iterators of this loop. A new event in RunEvents
// needs a forwarder here too, or the base's empty body swallows it for all listeners.
void EventFanOut::RunStarted(const RunBegin& start) {
  for (RunEvents* listener : listeners_) listener->RunStarted(start);
}
void EventFanOut::DatabaseMessage(DatabaseMessageKind kind, const std::string& text) {
  for (RunEvents* listener : listeners_) listener->DatabaseMessage(kind, text);
}
void EventFanOut::DatabaseLoaded(int64_t records) {
  for (RunEvents* listener : listeners_) listener->DatabaseLoaded(records);
}
void EventFanOut::Merged(const std::string& source, int64_t read, int64_t added, int64_t known) {
  for (RunEvents* listener : listeners_) listener->Merged(source, read, added, known);
}
void EventFanOut::Exported(const std::string& file, int64_t written, int64_t without_hash, int64_t without_name) {
  for (RunEvents* listener : listeners_) listener->Exported(file, written, without_hash, without_name);
}
void EventFanOut::RunReady() {
  for (RunEvents* listener : listeners_) listener->RunReady();
}
void EventFanOut::RunStopped(const RunStop& stop) {
  for (RunEvents* listener : listeners_) listener->RunStopped(stop);
}
void EventFanOut::PathNotFound(const std::string& argument, int error) {
  for (RunEvents* listener : listeners_) listener->PathNotFound(argument, error);
}
void EventFanOut::PathStarted(const std::string& path, const LocalTime& now) {
  for (RunEvents* listener : listeners_) listener->PathStarted(path, now);
}
void EventFanOut::PathFinished(const std::string& path) {
  for (RunEvents* listener : listeners_) listener->PathFinished(path);
}
void EventFanOut::FolderUnreadable(const std::string& path, int error) {
  for (RunEvents* listener : listeners_) listener->FolderUnreadable(path, error);
}
void EventFanOut::PathTooLong(const std::string& path) {
  for (RunEvents* listener : listeners_) listener->PathTooLong(path);
}
void EventFanOut::Renaming(const std::string& name) {
  for (RunEvents* listener : listeners_) listener->Renaming(name);
}
// The listeners share the one descriptor, so one that closed it would take it from those that come
// after.
void EventFanOut::RenameAhead(int directory_fd, const std::string& name, const std::string& old_path,
                              const std::string& new_path) {
  for (RunEvents* listener : listeners_) listener->RenameAhead(directory_fd, name, old_path, new_path);
}
void EventFanOut::Renamed(const std::string& old_path, const std::string& new_path) {
  for (RunEvents* listener : listeners_) listener->Renamed(old_path, new_path);
}
void EventFanOut::FileMet(const std::string& path, uint64_t size, bool checked) {
  for (RunEvents* listener : listeners_) listener->FileMet(path, size, checked);
}
void EventFanOut::DeletionAhead(int directory_fd, const std::string& name, const std::string& path,
                                const Verdict& verdict) {
  for (RunEvents* listener : listeners_) listener->DeletionAhead(directory_fd, name, path, verdict);
}
void EventFanOut::FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) {
  for (RunEvents* listener : listeners_) listener->FileDecided(path, verdict, outcome);
}
// `sha256` is passed on as it came, null included, so each listener has to test it before reading.
void EventFanOut::Added(const std::string& path, const ChecksumRecord& record, uint64_t size,
                        const Sha256Digest* sha256) {
  for (RunEvents* listener : listeners_) listener->Added(path, record, size, sha256);
}
void EventFanOut::AddFailed(const std::string& path, int error) {
  for (RunEvents* listener : listeners_) listener->AddFailed(path, error);
}
void EventFanOut::AddedElsewhere(const std::string& path, const Verdict& verdict) {
  for (RunEvents* listener : listeners_) listener->AddedElsewhere(path, verdict);
}
void EventFanOut::DirectoryRemoved(const std::string& path) {
  for (RunEvents* listener : listeners_) listener->DirectoryRemoved(path);
}
void EventFanOut::RestoreAhead(int directory_fd, const std::string& name, const RestoreItem& item) {
  for (RunEvents* listener : listeners_) listener->RestoreAhead(directory_fd, name, item);
}
void EventFanOut::FileRestored(const RestoreItem& item) {
  for (RunEvents* listener : listeners_) listener->FileRestored(item);
}
void EventFanOut::Failed(const RunFailure& failure) {
  for (RunEvents* listener : listeners_) listener->Failed(failure);
}
void EventFanOut::RunEnded(const RunEnd& end) {
  for (RunEvents* listener : listeners_) listener->RunEnded(end);
}

// Files checked are a part of the total: a file outside the file sets still adds to files_total
// and bytes_total.
void RunTally::FileMet(const std::string& /*path*/, uint64_t size, bool checked) {
  ++counters_.files_total;
  counters_.bytes_total += static_cast<int64_t>(size);
  if (checked) ++counters_.files_checked;
}

// The duplicate counts come from the verdict, the deletion and move counts from the outcome. A
// duplicate that could not be deleted thus still counts as a duplicate, and as one error besides.
void RunTally::FileDecided(const std::string& /*path*/, const Verdict& verdict, const DuplicateOutcome& outcome) {
  CountDuplicate(verdict);
  const auto size = static_cast<int64_t>(verdict.stat.size);
  if (outcome.deleted) {
    ++counters_.files_deleted;
    counters_.deleted_bytes += size;
  }
  // An empty `moved_to` means that the file was not moved.
  if (!outcome.moved_to.empty()) ++counters_.files_moved;
  if (outcome.delete_failed) ++counters_.errors;
  if (!verdict.findings.empty()) ++counters_.files_with_findings;
  if (verdict.known) ++counters_.files_known;
}

void RunTally::Added(const std::string& /*path*/, const ChecksumRecord& /*record*/, uint64_t /*size*/,
                     const Sha256Digest* /*sha256*/) {
  ++counters_.files_added;
}

// Only the duplicate counts change: such a file is never deleted, and FileMet has already counted
// it among the files met.
void RunTally::AddedElsewhere(const std::string& /*path*/, const Verdict& verdict) { CountDuplicate(verdict); }

// Splits the reported duplicates in two: the bytes of a deletable one go to deletable_bytes, any
// other is counted under its reason to be kept. A kept duplicate of 1000 bytes adds 1 to
// duplicate_files, 1000 to duplicate_bytes and 1 to its `kept` entry, and leaves deletable_bytes
// alone.
void RunTally::CountDuplicate(const Verdict& verdict) {
  if (!verdict.Reported()) return;
  const auto size = static_cast<int64_t>(verdict.stat.size);
  ++counters_.duplicate_files;
  counters_.duplicate_bytes += size;
  if (verdict.Deletable()) {
    counters_.deletable_bytes += size;
  } else {
    // The reason's enum value is the index, so `kept` must have a place for every reason a verdict
    // can carry here.
    ++counters_.kept[static_cast<int>(verdict.keep)];
  }
}

void RunTally::PathNotFound(const std::string& /*argument*/, int /*error*/) { ++counters_.errors; }

void RunTally::AddFailed(const std::string& /*path*/, int /*error*/) { ++counters_.errors; }

// A file that came back but whose journal mark failed counts twice, as restored and as an error.
// Any other state adds one error, whatever `mark_failed` says.
void RunTally::FileRestored(const RestoreItem& item) {
  if (item.state == RestoreItem::State::kRestored) ++counters_.files_restored;
  if (item.state != RestoreItem::State::kRestored || item.mark_failed) ++counters_.errors;
}

// Failures with events of their own are counted in those handlers; sending one here as well would
// count it twice.
void RunTally::Failed(const RunFailure& /*failure*/) { ++counters_.errors; }

void RunTally::Renamed(const std::string& /*old_path*/, const std::string& /*new_path*/) {
  ++counters_.renamed_files;
}

}  // namespace kyt
