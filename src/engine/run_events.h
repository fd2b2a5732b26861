// The events of a run: what the walk, the renaming pass and the database
// did, each told once, in the order it happened. Listeners turn them into
// the console's lines, the JSON report's objects and the statistics'
// counts; nothing that reports an event knows who listens.
//
// Every event is sent on the walk's thread. A file's events come in walk
// order, however many readers read ahead. An append is told when the
// record is stored (Added), not when it is queued: appends are batched, so
// an Added may follow the events of later files, while Added events keep
// walk order among themselves.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/run_settings.h"
#include "engine/sha256.h"
#include "engine/verdict.h"
#include "platform/clock.h"

namespace kyt {

// What a run was started with, told before its database is loaded.
struct RunBegin {
  std::string version;       // the version line
  std::string command_line;  // the tokens as given, passwords hidden
  std::string database;      // the checksum database: a path, or a server URI without its password
  std::string list;          // the filename database, "" on a server
  const RunSettings* settings = nullptr;
  // Scan: the rules compiled, and the largest file they can match.
  int64_t scan_rules = 0;
  uint64_t scan_size_limit = 0;
  // Known: the different hashes the list holds, and its other lines, skipped.
  int64_t known_hashes = 0;
  int64_t known_skipped_lines = 0;
};

// Why a run stopped before its walk.
struct RunStop {
  enum class Reason {
    kServerRefused,      // `text`: the server's words
    kDatabaseTooLarge,   // `records` (more than `limit` when not known), `limit` of the index or the memory
    kIndexMemoryShort,   // the index found no memory for a record
    kLoadBroken,         // the user broke off the load
    kMergeFailed,        // `source` could not be merged: `text`
    kExportFailed,       // the export to `source` failed: `text`
  };
  explicit RunStop(Reason why, std::string words = "") : reason(why), text(std::move(words)) {}

  Reason reason;
  std::string text;
  std::string source;
  int64_t records = 0;
  int64_t limit = 0;
};

// How a run ended, with the counts of its statistics.
struct RunEnd {
  RunCounters counters;
  double elapsed_seconds = 0;
  bool user_break = false;
  int exit_code = 0;
};

// What became of one file of a restore.
struct RestoreItem {
  enum class State {
    kRestored,        // back at `from`
    kLineUnreadable,  // journal line `line` is no line of the journal's form: nothing done
    kNotInFolder,     // its `to` is not the place in the folder that `from` stands for: nothing done
    kMissing,         // nothing is at `to`, and `from` does not hold its bytes
    kNotRegular,      // what is at `to` is no regular file (a link, a folder, ...)
    kBytesDiffer,     // the file at `to` no longer has the journal's SHA-256
    kOldNameTaken,    // something stands at `from`
    kFailed,          // a call failed: `error`
  };
  State state = State::kFailed;
  std::string from;
  std::string to;
  int64_t line = 0;  // its journal line, from 1
  int error = 0;
  // kRestored: the journal's mark could not be written (`error`): a second
  // restore finds the file back and does nothing all the same.
  bool mark_failed = false;
};

// Something the run was asked to do that failed, beyond the failures told
// by events of their own (PathNotFound, AddFailed, a failed deletion in
// FileDecided). Each is one of the run's errors.
struct RunFailure {
  enum class Kind {
    kDatabaseOpen,      // `path`: the checksum database could not be opened for the load
    kDatabaseRead,      // `path`: the checksum database could not be read whole
    kDatabaseWrite,     // `path`: the database files could not be made ready for adding; adding ends
    kHashWrite,         // `path`: the hash file; records stay without their SHA-256 from here on
    kRename,            // `path` could not be renamed to `other_path`
    kDirectoryRemoval,  // the empty folder `path` could not be removed
    kJournalWrite,      // `path`: the journal of a folder of -Move could not be written or synced
    kDatabaseMissing,   // `path`: the database that Base names is not there, and the run does not make it
  };
  RunFailure(Kind what, std::string failed_path, int error_number, std::string second_path = "")
      : kind(what), path(std::move(failed_path)), error(error_number), other_path(std::move(second_path)) {}

  Kind kind;
  std::string path;
  int error = 0;
  std::string other_path;
};

// What the database has to say in its own words: a line for the console
// and the log, a line for the console only, a status line that what
// follows overwrites, or the console line cleared.
enum class DatabaseMessageKind { kMessage, kConsoleLine, kStatus, kClearLine };

// The listener of a run's events: each does nothing unless overridden.
class RunEvents {
 public:
  virtual ~RunEvents() = default;

  virtual void RunStarted(const RunBegin& /*start*/) {}
  virtual void DatabaseMessage(DatabaseMessageKind /*kind*/, const std::string& /*text*/) {}
  // The database was loaded into the index: `records` records.
  virtual void DatabaseLoaded(int64_t /*records*/) {}
  // Merge: the records of `source` read, those added, those known already.
  virtual void Merged(const std::string& /*source*/, int64_t /*read*/, int64_t /*added*/, int64_t /*known*/) {}
  // Export: the lines written to `file`, and the records left out for
  // want of a hash or of a file's name.
  virtual void Exported(const std::string& /*file*/, int64_t /*written*/, int64_t /*without_hash*/,
                        int64_t /*without_name*/) {}
  // Everything is ready: the walk (or Info) follows.
  virtual void RunReady() {}
  // The run stops before its walk.
  virtual void RunStopped(const RunStop& /*stop*/) {}

  // A path argument that could not be entered.
  virtual void PathNotFound(const std::string& /*argument*/, int /*error*/) {}
  // The walk of a path argument begins (`path` "" for the root).
  virtual void PathStarted(const std::string& /*path*/, const LocalTime& /*now*/) {}
  // The walk of a path argument is over, whatever stopped it.
  virtual void PathFinished(const std::string& /*path*/) {}
  // A folder that could not be opened: passed over.
  virtual void FolderUnreadable(const std::string& /*path*/, int /*error*/) {}
  // A folder whose path is longer than the system takes: passed over.
  virtual void PathTooLong(const std::string& /*path*/) {}

  // The renaming pass looks at the file `name` of the folder it renames in.
  virtual void Renaming(const std::string& /*name*/) {}
  // The entry `name` in `directory_fd` (full name `old_path`) is about to
  // be renamed to `new_path`. REQUIRES of the listener: it keeps nothing
  // past the next event.
  virtual void RenameAhead(int /*directory_fd*/, const std::string& /*name*/, const std::string& /*old_path*/,
                           const std::string& /*new_path*/) {}
  virtual void Renamed(const std::string& /*old_path*/, const std::string& /*new_path*/) {}

  // A regular file met by the walk, `checked` when it is in the file sets.
  virtual void FileMet(const std::string& /*path*/, uint64_t /*size*/, bool /*checked*/) {}
  // A duplicate is about to be deleted: the entry `name` in `directory_fd`,
  // with the verdict its report will show. REQUIRES of the listener: it
  // keeps nothing past the next event.
  virtual void DeletionAhead(int /*directory_fd*/, const std::string& /*name*/, const std::string& /*path*/,
                             const Verdict& /*verdict*/) {}
  // What became of a file checked: its verdict as shown (a duplicate that
  // changed while it was weeded is kept for that reason) and, for a
  // duplicate, whether it was deleted. Sent for every file decided, of
  // whatever kind, and after the file's append was queued.
  virtual void FileDecided(const std::string& /*path*/, const Verdict& /*verdict*/, const DuplicateOutcome& /*outcome*/) {}

  // The file's record was stored in the database. `size`: the file's
  // whole size (the record keeps its low 32 bits).
  // `sha256`: the file's SHA-256 when it was read whole, null otherwise.
  virtual void Added(const std::string& /*path*/, const ChecksumRecord& /*record*/, uint64_t /*size*/,
                     const Sha256Digest* /*sha256*/) {}
  // The file's append failed, or was taken back when it could not be
  // stored: the first such file of the run, for adding ends with it (the
  // database stays as it was before the append).
  virtual void AddFailed(const std::string& /*path*/, int /*error*/) {}
  // The file's append was taken back: another run stored its content first,
  // and it is that run's duplicate instead (never deleted).
  virtual void AddedElsewhere(const std::string& /*path*/, const Verdict& /*verdict*/) {}

  // A folder left empty was removed (Dir).
  virtual void DirectoryRemoved(const std::string& /*path*/) {}

  // Restore: a file of the journal put back, or why it stays.
  virtual void FileRestored(const RestoreItem& /*item*/) {}
  // The file `item` names is about to come back from the entry `name` in
  // `directory_fd` (in the folder). REQUIRES of the listener: it keeps
  // nothing past the next event.
  virtual void RestoreAhead(int /*directory_fd*/, const std::string& /*name*/, const RestoreItem& /*item*/) {}

  virtual void Failed(const RunFailure& /*failure*/) {}

  virtual void RunEnded(const RunEnd& /*end*/) {}
};

// Hands every event on to each of its listeners, in the order they were added.
class EventFanOut : public RunEvents {
 public:
  void Listen(RunEvents* listener) { listeners_.push_back(listener); }

  void RunStarted(const RunBegin& start) override;
  void DatabaseMessage(DatabaseMessageKind kind, const std::string& text) override;
  void DatabaseLoaded(int64_t records) override;
  void Merged(const std::string& source, int64_t read, int64_t added, int64_t known) override;
  void Exported(const std::string& file, int64_t written, int64_t without_hash, int64_t without_name) override;
  void RunReady() override;
  void RunStopped(const RunStop& stop) override;
  void PathNotFound(const std::string& argument, int error) override;
  void PathStarted(const std::string& path, const LocalTime& now) override;
  void PathFinished(const std::string& path) override;
  void FolderUnreadable(const std::string& path, int error) override;
  void PathTooLong(const std::string& path) override;
  void Renaming(const std::string& name) override;
  void RenameAhead(int directory_fd, const std::string& name, const std::string& old_path,
                   const std::string& new_path) override;
  void Renamed(const std::string& old_path, const std::string& new_path) override;
  void FileMet(const std::string& path, uint64_t size, bool checked) override;
  void DeletionAhead(int directory_fd, const std::string& name, const std::string& path,
                     const Verdict& verdict) override;
  void FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) override;
  void Added(const std::string& path, const ChecksumRecord& record, uint64_t size, const Sha256Digest* sha256) override;
  void AddFailed(const std::string& path, int error) override;
  void AddedElsewhere(const std::string& path, const Verdict& verdict) override;
  void DirectoryRemoved(const std::string& path) override;
  void RestoreAhead(int directory_fd, const std::string& name, const RestoreItem& item) override;
  void FileRestored(const RestoreItem& item) override;
  void Failed(const RunFailure& failure) override;
  void RunEnded(const RunEnd& end) override;

 private:
  std::vector<RunEvents*> listeners_;
};

// The listener behind the statistics: counts what the events tell.
class RunTally : public RunEvents {
 public:
  void FileMet(const std::string& path, uint64_t size, bool checked) override;
  void FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) override;
  void Added(const std::string& path, const ChecksumRecord& record, uint64_t size, const Sha256Digest* sha256) override;
  void AddedElsewhere(const std::string& path, const Verdict& verdict) override;
  void Renamed(const std::string& old_path, const std::string& new_path) override;
  void PathNotFound(const std::string& argument, int error) override;
  void AddFailed(const std::string& path, int error) override;
  void Failed(const RunFailure& failure) override;
  void FileRestored(const RestoreItem& item) override;

  const RunCounters& counters() const { return counters_; }

 private:
  // A duplicate reported, with its bytes and what Del does with it.
  void CountDuplicate(const Verdict& verdict);

  RunCounters counters_;
};

}  // namespace kyt
