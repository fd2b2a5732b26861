/*
 * Turns the events of a run into text for the console and its log, and into JSON Lines for a
 * report. Both printers share the text functions and pass in how names are shown: DisplayName for
 * the console, AsItIs for JSON, which does its own escaping. RunStarted keeps figures that
 * DatabaseLoaded prints later, and RunReady starts the clock of the progress line that FileMet
 * updates. Calls made ahead of a rename, restore or deletion leave the log line with the output,
 * so that a crash in between can still write it.
 */
#include "console/printers.h"

#include "console/format.h"
#include "console/report.h"
#include "console/statistics.h"
#include "engine/index.h"
#include "engine/known_hashes.h"
#include "platform/yara_rules.h"

namespace kyt {

std::string CanNotAddMessage(const std::string& name, int error) {
  return std::string(kBullet) + "ERROR: Can not add " + name + " to the database! Code=" + std::to_string(error);
}

namespace {

std::string AsItIs(std::string_view name) { return std::string(name); }

// Shown alone after a failed append, and with its bullet cut off inside longer sentences. The cut
// uses sizeof kBullet - 1, the bullet's bytes without the terminator, which holds only while
// kBullet is a char array and this text starts with it.
const std::string kAddingStopped = std::string(kBullet) + "Adding stopped: no further file is added to the database in this run!";

// The line of a failure, its names shown by `shown`.
template <typename ShowName>
std::string FailureText(const RunFailure& failure, ShowName shown) {
  // `code` starts with the "!" that ends the sentence, so the texts without an error number bring
  // their own.
  const std::string code = "! Code=" + std::to_string(failure.error);
  const std::string error = std::string(kBullet) + "ERROR: ";
  switch (failure.kind) {
    case RunFailure::Kind::kDatabaseOpen:
      return std::string(kBullet) + "DATABASE FOPEN ERROR!";
    case RunFailure::Kind::kDatabaseRead:
      return error + "Can not read the database " + shown(failure.path) + code;
    case RunFailure::Kind::kDatabaseWrite:
      return error + "Can not write to the database " + shown(failure.path) + code + " " +
             kAddingStopped.substr(sizeof kBullet - 1);
    case RunFailure::Kind::kHashWrite:
      return error + "Can not write to " + shown(failure.path) + code +
             " The records added from here on have no SHA-256.";
    case RunFailure::Kind::kRename:
      return error + "Can not rename " + shown(failure.path) + " to " + shown(failure.other_path) + code;
    case RunFailure::Kind::kDirectoryRemoval:
      return error + "Can not remove DIR " + shown(failure.path) + code;
    case RunFailure::Kind::kJournalWrite:
      return error + "Can not write to the journal " + shown(failure.path) + code;
    case RunFailure::Kind::kDatabaseMissing:
      return error + "The database " + shown(failure.path) +
             " does not exist; -Add creates it! Nothing was weeded against it.";
  }
  // Reached only by a kind the switch does not name: the path and the code are still told.
  return error + shown(failure.path) + code;
}

// Why a checksum database is refused by its size: how many records it holds
// (or that it holds more than `limit`, when it is not known how many) and
// which bound `limit` is, the index's own or the memory's.
std::string TooLargeMessage(const std::string& database_name, int64_t records, int64_t limit) {
  // Above the limit `records` is taken as an exact count; otherwise only the limit is named. With
  // a limit of 1000, 1500 records are told as such, while 0 gives "more than" the limit.
  const std::string holds = records > limit ? TrimLeft(GroupThousands(records)) + " records"
                                            : "more than " + TrimLeft(GroupThousands(limit)) + " records";
  // The bound is recognised by its value alone, so a caller that means the index's own bound has
  // to pass exactly kMaxIndexRecords; any other limit is told as one of memory.
  const std::string where = limit == kMaxIndexRecords ? "in the index"
                                                      : "in the memory available (" +
                                                            std::to_string(kIndexBytesPerRecord) + " bytes a record)";
  return std::string(kBullet) + "ERROR: Checksum database too large: " + database_name + " holds " + holds +
         ", at most " + TrimLeft(GroupThousands(limit)) + " fit " + where + "! Program halted.";
}

}  // namespace

// Shared by both printers, so that console and report tell a stop in the same words. `shown` is
// applied to the text a stop brings along as well as to names, since such a text may quote one. A
// reason the switch does not name gives an empty text.
std::string StopMessage(const RunStop& stop, const std::string& database_name,
                        std::string (*shown)(std::string_view name)) {
  switch (stop.reason) {
    case RunStop::Reason::kServerRefused:
      return shown(stop.text);  // it quotes the server's words
    case RunStop::Reason::kDatabaseTooLarge:
      return TooLargeMessage(shown(database_name), stop.records, stop.limit);
    case RunStop::Reason::kIndexMemoryShort:
      return std::string(kBullet) + "ERROR: Not enough memory for the hash tables! Program halted.";
    case RunStop::Reason::kLoadBroken:
      return std::string(kBullet) + "Weeding process aborted due to user break!";
    case RunStop::Reason::kMergeFailed:
      return std::string(kBullet) + "ERROR: Can not merge the database " + shown(stop.source) + ": " +
             shown(stop.text);
    case RunStop::Reason::kExportFailed:
      return std::string(kBullet) + "ERROR: Can not export the database to " + shown(stop.source) + ": " +
             shown(stop.text);
  }
  return "";
}

namespace {

std::string FolderDeniedText(const std::string& shown_path, int error) {
  return std::string(kBullet) + "Folder " + shown_path + ": Access denied! Code=" + std::to_string(error);
}

std::string UnreadableText(const std::string& shown_path, int error) {
  return std::string(kBullet) + "WARNING: Can not read file " + shown_path + "! Code=" + std::to_string(error);
}

// A file that shares its record's size and sums but not its SHA-256.
std::string SharedKeyText(const std::string& shown_path, const Verdict& verdict,
                          std::string (*shown)(std::string_view)) {
  // The record's file name is added only when its original was found; for record 12 without one
  // the text reads "of record 12 but another SHA-256".
  const OriginalLine& original = verdict.original;
  const std::string named =
      original.state == OriginalLine::State::kFound ? " (" + shown(original.name) + ")" : std::string();
  return std::string(kBullet) + "WARNING: " + shown_path + " has the size and checksums of record " +
         std::to_string(verdict.shares_key_with) + named + " but another SHA-256: no duplicate!";
}

// The line of one file of a restore, names as `shown` gives them.
std::string RestoreText(const RestoreItem& item, std::string (*shown)(std::string_view)) {
  // `from` is the old name the file goes back to, `to` its name in the folder.
  const std::string bullet = kBullet;
  const std::string kept = " left in the folder!";
  switch (item.state) {
    case RestoreItem::State::kRestored:
      return bullet + "Restored " + shown(item.from);
    case RestoreItem::State::kLineUnreadable:
      return bullet + "WARNING: Journal line " + std::to_string(item.line) + " is not understood, left alone!";
    case RestoreItem::State::kNotInFolder:
      return bullet + "WARNING: Journal line " + std::to_string(item.line) + " names " + shown(item.to) +
             ", which is not the place of " + shown(item.from) + " in the folder, left alone!";
    case RestoreItem::State::kMissing:
      return bullet + "WARNING: " + shown(item.to) + " is not in the folder, and " + shown(item.from) +
             " does not hold its bytes!";
    case RestoreItem::State::kNotRegular:
      return bullet + "WARNING: " + shown(item.to) + " is no regular file," + kept;
    case RestoreItem::State::kBytesDiffer:
      return bullet + "WARNING: " + shown(item.to) + " no longer has the SHA-256 of the journal," + kept;
    case RestoreItem::State::kOldNameTaken:
      return bullet + "WARNING: " + shown(item.from) + " is taken, " + shown(item.to) + kept;
    case RestoreItem::State::kFailed:
      break;
  }
  return bullet + "ERROR: Can not restore " + shown(item.to) + " to " + shown(item.from) +
         "! Code=" + std::to_string(item.error);
}

std::string ChangedText(const std::string& shown_path) {
  return std::string(kBullet) + "WARNING: " + shown_path + " changed while it was weeded, not deleted!";
}

}  // namespace

void ConsolePrinter::RunStarted(const RunBegin& start) {
  // A restore loads no database.
  if (settings_.restore) {
    out_.Message(std::string(kBullet) + "Restoring from " + DisplayName(settings_.restore_directory));
    return;
  }
  // Kept for DatabaseLoaded, which is given the record count only, so RunStarted has to come
  // first.
  scan_rules_ = start.scan_rules;
  scan_size_limit_ = start.scan_size_limit;
  known_hashes_ = start.known_hashes;
  known_skipped_lines_ = start.known_skipped_lines;
  out_.Message(std::string(kBullet) + "Creating hash tables using " + GroupThousands(kIndexBytes) +
               " bytes memory for " + GroupThousands(25165808) + " entries!");
}

// The database's and the run's tools, as the run uses them.
void ConsolePrinter::DatabaseLoaded(int64_t records) {
  out_.Message(std::string(kBullet) + "Checksum database used = " + DisplayName(settings_.database_name) + ", " +
               GroupThousands(records) + " entries");
  out_.Message(std::string(kBullet) + "Filename database used = " + DisplayName(settings_.list_name));
  // The size limit is named only when there is one; with kNoSizeLimit the line ends at the count
  // of rules.
  if (settings_.scan) {
    // Larger files are read for their checksum only: the user should know.
    out_.Message(std::string(kBullet) + "Scan rules used = " + DisplayName(settings_.scan_rules) + ", " +
                 GroupThousands(scan_rules_) + " rules" +
                 (scan_size_limit_ == ScanRules::kNoSizeLimit
                      ? ""
                      : ", files up to " + GroupThousands(static_cast<int64_t>(scan_size_limit_)) + " bytes"));
  }
  if (settings_.known) {
    // Lines that hold no hash may be a list in a form not understood.
    out_.Message(std::string(kBullet) + "Known list used = " + DisplayName(settings_.known_list) + ", " +
                 TrimLeft(GroupThousands(known_hashes_)) + " hashes, " +
                 TrimLeft(GroupThousands(known_skipped_lines_)) + " other lines skipped");
  }
  if (settings_.err_set)
    out_.Message(std::string(kBullet) + "Switch /ERR: Setting ERRORLEVEL=" +
                 GroupThousandsShort(settings_.error_level));
}

void ConsolePrinter::Merged(const std::string& source, int64_t read, int64_t added, int64_t known) {
  out_.Message(std::string(kBullet) + "Merged " + DisplayName(source) + ": " + TrimLeft(GroupThousands(read)) +
               " records read, " + TrimLeft(GroupThousands(added)) + " added, " + TrimLeft(GroupThousands(known)) +
               " already known");
}

void ConsolePrinter::Exported(const std::string& file, int64_t written, int64_t without_hash,
                              int64_t without_name) {
  out_.Message(std::string(kBullet) + "Exported " + DisplayName(settings_.database_name) + " to " +
               DisplayName(file) + ": " + TrimLeft(GroupThousands(written)) + " records written, " +
               TrimLeft(GroupThousands(without_hash)) + " without a SHA-256, " +
               TrimLeft(GroupThousands(without_name)) + " without a file name");
}

void ConsolePrinter::RunReady() {
  // The empty line goes to the console only, the log gets none. The progress line measures from
  // the time given here, so this call has to come before the first FileMet.
  out_.ConsoleLine();
  progress_.Start(clock_());
}

void ConsolePrinter::RunStopped(const RunStop& stop) {
  out_.Message(StopMessage(stop, settings_.database_name, DisplayName));
}

// The database's texts may quote a server's words, and those a name: they
// are shown in display form, which leaves kyt's own words as they are.
void ConsolePrinter::DatabaseMessage(DatabaseMessageKind kind, const std::string& text) {
  // Only kMessage reaches the log; the other kinds touch the console alone, and kStatus and
  // kClearLine do nothing off a terminal or in plain output.
  switch (kind) {
    case DatabaseMessageKind::kMessage:
      out_.Message(DisplayName(text));
      break;
    case DatabaseMessageKind::kConsoleLine:
      out_.ConsoleLine(DisplayName(text));
      break;
    case DatabaseMessageKind::kStatus:
      out_.Status(DisplayName(text));
      break;
    case DatabaseMessageKind::kClearLine:
      out_.ClearToEndOfLine();
      break;
  }
}

void ConsolePrinter::PathNotFound(const std::string& argument, int /*error*/) {
  // The error number is left out here; the JSON report carries it as "code". The empty message
  // adds a blank line to the log as well as to the console.
  out_.Message("ERROR: Path " + DisplayName(argument) + " not found!");
  out_.Message("");
}

void ConsolePrinter::PathStarted(const std::string& path, const LocalTime& now) {
  // The path is cut to 22 columns before the label is added, so a long path leaves room for the
  // label in the header.
  out_.Message(HeaderLine(ShortenPath(DisplayName(path), 22) + "  " + settings_.file_set_label, out_.width()));
  out_.Message(std::string(kBullet) + "Scan started at " + DateText(now) + "  [" + TimeOfDayText(now) + "]");
}

void ConsolePrinter::PathFinished(const std::string& /*path*/) {
  out_.ClearToEndOfLine();
  out_.ConsoleLine();
}

void ConsolePrinter::FolderUnreadable(const std::string& path, int error) {
  // A status line may still stand under the cursor, and a shorter message would leave its tail on
  // the screen. Other events clear the line first for the same reason.
  out_.ClearToEndOfLine();
  out_.Message(FolderDeniedText(DisplayName(path), error));
}

void ConsolePrinter::PathTooLong(const std::string& path) {
  out_.Message("ERROR! Path is longer than internal DIR structure, skipping!");
  out_.Message("Path = " + DisplayName(path));
}

// Like the progress line, within the last column but one: a longer line
// would wrap, and leave a row behind at every file.
void ConsolePrinter::Renaming(const std::string& name) {
  const std::string prefix = "Rename=";
  const int room = out_.width() - 1;
  // On 80 columns room is 79 and the name gets 72. ShortenPath leaves a path whole when its width
  // is 7 or less, so on 12 columns (room 11, name 4) FirstColumns makes the final cut.
  const std::string shown = ShortenPath(DisplayName(name), room - static_cast<int>(prefix.size()));
  out_.Status(FirstColumns(prefix + shown, room > 0 ? static_cast<size_t>(room) : 0));
}

// The line that tells a rename, in the log and off a terminal on the console.
static std::string RenamedLine(const std::string& old_path, const std::string& new_path) {
  // Used both for the line owed before the rename and for the one written after it, so a crash
  // logs the same words.
  return "Renamed " + DisplayName(old_path) + " to " + DisplayName(new_path);
}

void ConsolePrinter::RenameAhead(int directory_fd, const std::string& name, const std::string& old_path,
                                 const std::string& new_path) {
  out_.OweLogLine(directory_fd, name, RenamedLine(old_path, new_path));
}

void ConsolePrinter::RestoreAhead(int directory_fd, const std::string& name, const RestoreItem& item) {
  // The text is fixed by item.state as it is at this call, before the outcome is known;
  // FileRestored later writes the line of the final state in its place.
  out_.OweLogLine(directory_fd, name, RestoreText(item, DisplayName));
}

void ConsolePrinter::Renamed(const std::string& old_path, const std::string& new_path) {
  const std::string line = RenamedLine(old_path, new_path);
  // On a terminal the rename goes to the log only and does not scroll the screen; elsewhere
  // Message serves console and log. Either way an open log gets its line, which also forgets the
  // one owed by RenameAhead.
  if (out_.smart_terminal()) {
    out_.LogLine(line);
  } else {
    out_.Message(line);
  }
}

// Progress shows on a terminal only, and no more often than it can be read.
void ConsolePrinter::FileMet(const std::string& path, uint64_t size, bool /*checked*/) {
  if (!out_.smart_terminal()) return;
  const double now = clock_();
  // Count takes in every file that gets here and tells whether the line is due for a redraw; off a
  // terminal the early return skips the counting too.
  if (progress_.Count(size, now)) out_.Status(progress_.Line(DisplayName(path), now, out_.width()));
}

// Until the duplicate's report reaches the log, a crash writes that line to
// the log in its place, once the file is gone.
void ConsolePrinter::DeletionAhead(int directory_fd, const std::string& name, const std::string& path,
                                   const Verdict& verdict) {
  if (!out_.log_open()) return;
  std::string report = DuplicateReport(verdict, settings_);
  // The outcome is not known yet, so the mark follows the Move setting; FileDecided goes by
  // outcome.moved_to.
  if (!settings_.move_directory.empty()) report += kMovedMark;
  out_.OweLogLine(directory_fd, name, DuplicateLogLine(path, report));
}

void ConsolePrinter::FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) {
  // One file can give several lines, in this order: the shared key, the read error or the
  // duplicate with its warnings, the scan findings, the known list. The number 0 means that no
  // record shares the key.
  if (verdict.shares_key_with != 0) {
    out_.ClearToEndOfLine();
    out_.Message(SharedKeyText(DisplayName(path), verdict, DisplayName));
  }
  if (verdict.kind == Verdict::Kind::kUnreadable) {
    out_.ClearToEndOfLine();
    out_.Message(UnreadableText(DisplayName(path), verdict.error));
  } else if (verdict.kind == Verdict::Kind::kDuplicate) {
    if (verdict.keep == KeepReason::kChanged) {
      out_.ClearToEndOfLine();
      out_.Message(ChangedText(DisplayName(path)));
    }
    // The failure is told in addition to the duplicate's report below, not in its place.
    if (outcome.delete_failed) {
      out_.ClearToEndOfLine();
      out_.Message(std::string(kBullet) + "ERROR: Can not delete " + DisplayName(path) +
                   "! Code=" + std::to_string(outcome.error));
    }
    std::string report = DuplicateReport(verdict, settings_);
    if (!outcome.moved_to.empty()) report += kMovedMark;
    if (!report.empty()) ShowDuplicate(out_, path, report);
  }
  // A finding is shown like a duplicate, whatever else the file is.
  if (!verdict.findings.empty()) ShowDuplicate(out_, path, FindingReport(verdict.findings));
  if (verdict.known) ShowDuplicate(out_, path, KnownReport(settings_.known_list));
}

void ConsolePrinter::AddFailed(const std::string& path, int error) {
  out_.ClearToEndOfLine();
  out_.Message(CanNotAddMessage(DisplayName(path), error));
  out_.Message(kAddingStopped);
}

void ConsolePrinter::AddedElsewhere(const std::string& path, const Verdict& verdict) {
  const std::string report = DuplicateReport(verdict, settings_);
  if (report.empty()) return;
  out_.ClearToEndOfLine();
  ShowDuplicate(out_, path, report);
}

void ConsolePrinter::DirectoryRemoved(const std::string& path) {
  out_.ClearToEndOfLine();
  out_.Message(std::string(kBullet) + "DIR " + DisplayName(path) + " removed!");
}

void ConsolePrinter::FileRestored(const RestoreItem& item) {
  out_.ClearToEndOfLine();
  out_.Message(RestoreText(item, DisplayName));
  // The mark in the journal is a step of its own: a file can be restored and its mark still fail,
  // which gives a second line with the code from the same item.error.
  if (item.mark_failed)
    out_.Message(std::string(kBullet) + "ERROR: Can not mark " + DisplayName(item.to) +
                 " restored in the journal! Code=" + std::to_string(item.error));
}

void ConsolePrinter::Failed(const RunFailure& failure) {
  out_.ClearToEndOfLine();
  out_.Message(FailureText(failure, DisplayName));
}

void ConsolePrinter::RunEnded(const RunEnd& end) {
  // Said before the statistics, whose figures then cover only the part of the run up to the break.
  if (end.user_break) out_.Message(std::string(kBullet) + "Weeding process aborted due to user break!");
  // The sixth argument says whether duplicates are moved: a Move directory counts only together
  // with Del.
  StatisticsReport(out_, end.counters, end.elapsed_seconds, settings_.scan, settings_.known,
                   settings_.del && !settings_.move_directory.empty(), settings_.restore, settings_.del);
}

void JsonPrinter::RunStarted(const RunBegin& start) { report_.Write(JsonStart(start)); }

void JsonPrinter::FileRestored(const RestoreItem& item) { report_.Write(JsonRestore(item)); }

void JsonPrinter::RunStopped(const RunStop& stop) {
  // A user's break while loading is a warning, as no action failed; the other reasons are errors.
  // The path stays empty and the code 0, which leaves both keys out of the object.
  const JsonNoticeKind kind =
      stop.reason == RunStop::Reason::kLoadBroken ? JsonNoticeKind::kWarning : JsonNoticeKind::kError;
  report_.Write(JsonNotice(kind, StopMessage(stop, settings_.database_name, AsItIs), "", 0));
}

void JsonPrinter::PathNotFound(const std::string& argument, int error) {
  report_.Write(JsonNotice(JsonNoticeKind::kError, "Path " + argument + " not found!", argument, error));
}

void JsonPrinter::FolderUnreadable(const std::string& path, int error) {
  // The bullet that the shared text starts with is dropped by JsonNotice.
  report_.Write(JsonNotice(JsonNoticeKind::kWarning, FolderDeniedText(path, error), path, error));
}

void JsonPrinter::PathTooLong(const std::string& path) {
  report_.Write(JsonNotice(JsonNoticeKind::kWarning, "Path is longer than PATH_MAX, skipping!", path, 0));
}

void JsonPrinter::Renamed(const std::string& old_path, const std::string& new_path) {
  report_.Write(JsonRenamed(old_path, new_path));
}

// Names as they are: the report escapes what it must.
void JsonPrinter::FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) {
  // The blocks below do not exclude each other: a reported duplicate with findings whose SHA-256
  // is on the known list gives a duplicate, a findings and a known object, the first two also
  // marked as known.
  if (verdict.shares_key_with != 0)
    report_.Write(JsonNotice(JsonNoticeKind::kWarning, SharedKeyText(path, verdict, AsItIs), path, 0));
  if (verdict.kind == Verdict::Kind::kUnreadable) {
    report_.Write(JsonNotice(JsonNoticeKind::kWarning, UnreadableText(path, verdict.error), path, verdict.error));
  } else if (verdict.kind == Verdict::Kind::kMetAgain) {
    // Only the report tells this kind; the console's FileDecided has no branch for it.
    report_.Write(WithKnownMark(JsonMetAgain(path, verdict), verdict.known));
  } else if (verdict.kind == Verdict::Kind::kDuplicate) {
    if (verdict.keep == KeepReason::kChanged)
      report_.Write(JsonNotice(JsonNoticeKind::kWarning, ChangedText(path), path, 0));
    if (verdict.Reported())
      report_.Write(WithKnownMark(JsonDuplicate(path, verdict, settings_, outcome), verdict.known));
  }
  if (!verdict.findings.empty()) report_.Write(WithKnownMark(JsonFindings(path, verdict.findings), verdict.known));
  // The hash is tested as well because JsonKnown needs one to write, and the verdict need not hold
  // it.
  if (verdict.known && verdict.sha256) report_.Write(JsonKnown(path, *verdict.sha256, settings_.known_list));
}

// The append is told after the file's decision: its hash says whether the
// list holds it.
void JsonPrinter::Added(const std::string& path, const ChecksumRecord& record, uint64_t size,
                        const Sha256Digest* sha256) {
  // A null known_ or sha256 makes the answer false; both tests must stand before Contains, which
  // needs the list and the hash.
  const bool known = known_ != nullptr && sha256 != nullptr && known_->Contains(*sha256);
  report_.Write(WithKnownMark(JsonAdded(path, record, size, sha256), known));
}

void JsonPrinter::AddFailed(const std::string& path, int error) {
  // JsonNotice drops only a leading bullet, so the one of the second text is cut here. The message
  // then reads "ERROR: Can not add a.txt to the database! Code=28. Adding stopped: ...".
  report_.Write(JsonNotice(JsonNoticeKind::kError, CanNotAddMessage(path, error) + ". " + kAddingStopped.substr(sizeof kBullet - 1), path, error));
}

void JsonPrinter::Failed(const RunFailure& failure) {
  report_.Write(JsonNotice(JsonNoticeKind::kError, FailureText(failure, AsItIs), failure.path, failure.error));
}

void JsonPrinter::AddedElsewhere(const std::string& path, const Verdict& verdict) {
  // Reported() is what JsonDuplicate requires. The outcome is passed empty, as there is no
  // deletion or move to tell of.
  if (verdict.Reported()) report_.Write(JsonDuplicate(path, verdict, settings_, {}));
}

void JsonPrinter::DirectoryRemoved(const std::string& path) { report_.Write(JsonDirectoryRemoved(path)); }

void JsonPrinter::RunEnded(const RunEnd& end) {
  // The exit code is part of this object; the console's RunEnded does not show it.
  report_.Write(JsonEnd(end.counters, end.elapsed_seconds, end.user_break, end.exit_code));
}

}  // namespace kyt
