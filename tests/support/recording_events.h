// A listener that keeps every event of a run as one line of text, so that
// a test can compare what a unit told, and in which order, with what it
// should have told.
#pragma once

#include <string>
#include <vector>

#include "engine/run_events.h"

namespace kyt::testing {

// Each override turns its event into at most one line, opened by a fixed word or phrase, and hands
// it to Keep, so the order of the lines is the order of the calls. Error codes are written as
// plain numbers.
class RecordingEvents : public RunEvents {
 public:
  void RunStarted(const RunBegin& start) override { Keep("start " + start.database); }
  void DatabaseMessage(DatabaseMessageKind kind, const std::string& text) override {
    // Messages of other kinds leave no line.
    if (kind == DatabaseMessageKind::kMessage) Keep("message " + text);
  }
  void PathNotFound(const std::string& argument, int error) override {
    Keep("not found " + argument + " " + std::to_string(error));
  }
  void FolderUnreadable(const std::string& path, int error) override {
    Keep("folder unreadable " + path + " " + std::to_string(error));
  }
  void PathTooLong(const std::string& path) override { Keep("too long " + path); }
  void Renamed(const std::string& old_path, const std::string& new_path) override {
    Keep("renamed " + old_path + " -> " + new_path);
  }
  void FileMet(const std::string& path, uint64_t size, bool checked) override {
    // The suffix marks the exception: "met /t/a.exe 5" was checked, "met /t/notes.xyz 4 unchecked"
    // was not.
    Keep("met " + path + " " + std::to_string(size) + (checked ? "" : " unchecked"));
  }
  void DeletionAhead(int /*directory_fd*/, const std::string& /*name*/, const std::string& path,
                     const Verdict& /*verdict*/) override {
    // Told before the outcome is known; whether the file went shows in the FileDecided line.
    Keep("deleting " + path);
  }
  void FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) override {
    // The parts come in a fixed order: kind, path, number, outcome, reason. A deleted duplicate of
    // record 3 reads "duplicate /t/x.exe #3 deleted", and tests cut the path out by looking for "
    // #".
    std::string line = KindName(verdict.kind) + " " + path;
    if (verdict.kind == Verdict::Kind::kDuplicate || verdict.kind == Verdict::Kind::kMetAgain)
      line += " #" + std::to_string(verdict.number);
    if (outcome.deleted) line += " deleted";
    if (outcome.delete_failed) line += " delete failed";
    if (verdict.keep == KeepReason::kChanged) line += " changed";
    Keep(line);
  }
  void Added(const std::string& path, const ChecksumRecord& /*record*/, uint64_t /*size*/,
             const Sha256Digest* /*sha256*/) override {
    // Record, size and hash are left out, so a test that needs them must look in the database.
    Keep("added " + path);
  }
  void AddFailed(const std::string& path, int error) override {
    Keep("add failed " + path + " " + std::to_string(error));
  }
  void AddedElsewhere(const std::string& path, const Verdict& verdict) override {
    Keep("added elsewhere " + path + " #" + std::to_string(verdict.number));
  }
  void DirectoryRemoved(const std::string& path) override { Keep("removed " + path); }
  void Failed(const RunFailure& failure) override {
    // The kind is written as its enumerator's number, so reordering that enum changes these lines.
    Keep("failed " + std::to_string(static_cast<int>(failure.kind)) + " " + failure.path + " " +
         std::to_string(failure.error));
  }

  const std::vector<std::string>& lines() const { return lines_; }
  // The lines that begin with `prefix`.
  std::vector<std::string> LinesStarting(const std::string& prefix) const {
    std::vector<std::string> found;
    // A search from position 0 backwards can match at the start only. Mind the blank in a prefix:
    // "added " also selects the "added elsewhere" lines.
    for (const std::string& line : lines_)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

 private:
  static std::string KindName(Verdict::Kind kind) {
    // Without a default case, compilers that warn about switches can point out a kind that has no
    // name yet.
    switch (kind) {
      case Verdict::Kind::kNothing:
        return "nothing";
      case Verdict::Kind::kOwnFile:
        return "own";
      case Verdict::Kind::kUnreadable:
        return "unreadable";
      case Verdict::Kind::kNew:
        return "new";
      case Verdict::Kind::kDuplicate:
        return "duplicate";
      case Verdict::Kind::kMetAgain:
        return "met again";
    }
    return "?";
  }
  void Keep(std::string line) { lines_.push_back(std::move(line)); }

  std::vector<std::string> lines_;
};

}  // namespace kyt::testing
