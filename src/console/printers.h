// The listeners that print a run's events: the console (and the log) in
// the program's own lines, and the JSON report for scripts. They stand
// above the engine: the engine tells events and knows nothing of them.
#pragma once

#include <string>

#include "console/json_report.h"
#include "console/output.h"
#include "console/progress.h"
#include "engine/run_events.h"
#include "engine/run_settings.h"
#include "platform/clock.h"

namespace kyt {

class KnownHashes;

// "■ ERROR: Can not add <name> to the database! Code=<error>"; the console
// and the log are given the name in display form.
std::string CanNotAddMessage(const std::string& name, int error);
// The line that says why a run stopped before its walk, with the names in
// it as `shown` gives them (display form for the console, as they are for
// the JSON report).
std::string StopMessage(const RunStop& stop, const std::string& database_name,
                        std::string (*shown)(std::string_view name));

// The console's lines of each event, names in display form, the log
// getting its copy through the message writer.
class ConsolePrinter : public RunEvents {
 public:
  // `clock` gives the seconds that the progress line's rate and pace count.
  ConsolePrinter(Output& out, const RunSettings& settings, double (*clock)() = MonotonicSeconds)
      : out_(out), settings_(settings), clock_(clock) {}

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
  // One line with the old and the new full name: in the log, and on the
  // console unless a terminal shows the renaming as it goes.
  void Renamed(const std::string& old_path, const std::string& new_path) override;
  // The rename's log line is owed before the rename: a crash after it
  // writes the line when the old name is gone.
  void RenameAhead(int directory_fd, const std::string& name, const std::string& old_path,
                   const std::string& new_path) override;
  void RestoreAhead(int directory_fd, const std::string& name, const RestoreItem& item) override;
  void FileMet(const std::string& path, uint64_t size, bool checked) override;
  void DeletionAhead(int directory_fd, const std::string& name, const std::string& path,
                     const Verdict& verdict) override;
  void FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) override;
  void AddFailed(const std::string& path, int error) override;
  void AddedElsewhere(const std::string& path, const Verdict& verdict) override;
  void DirectoryRemoved(const std::string& path) override;
  void FileRestored(const RestoreItem& item) override;
  void Failed(const RunFailure& failure) override;
  void RunEnded(const RunEnd& end) override;

 private:
  // A warning line that names `path` between `before` and `after`.
  void Warn(const std::string& before, const std::string& path, const std::string& after);

  Output& out_;
  const RunSettings& settings_;
  double (*clock_)();
  Progress progress_;
  int64_t scan_rules_ = 0;
  uint64_t scan_size_limit_ = 0;
  int64_t known_hashes_ = 0;
  int64_t known_skipped_lines_ = 0;
};

// One JSON object an event, for the events a script needs: what was done
// to which file, what failed, and the run's start and end. With a known
// list, the objects of a file it holds carry "known":true, and such a
// file gets a "known" object of its own.
class JsonPrinter : public RunEvents {
 public:
  JsonPrinter(JsonReport& report, const RunSettings& settings, const KnownHashes* known = nullptr)
      : report_(report), settings_(settings), known_(known) {}

  void RunStarted(const RunBegin& start) override;
  void RunStopped(const RunStop& stop) override;
  void PathNotFound(const std::string& argument, int error) override;
  void FolderUnreadable(const std::string& path, int error) override;
  void PathTooLong(const std::string& path) override;
  void Renamed(const std::string& old_path, const std::string& new_path) override;
  void FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) override;
  void Added(const std::string& path, const ChecksumRecord& record, uint64_t size, const Sha256Digest* sha256) override;
  void AddFailed(const std::string& path, int error) override;
  void AddedElsewhere(const std::string& path, const Verdict& verdict) override;
  void DirectoryRemoved(const std::string& path) override;
  void FileRestored(const RestoreItem& item) override;
  void Failed(const RunFailure& failure) override;
  void RunEnded(const RunEnd& end) override;

 private:
  JsonReport& report_;
  const RunSettings& settings_;
  const KnownHashes* known_;
};

}  // namespace kyt
