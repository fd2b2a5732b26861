#include "console/printers.h"

#include "console/format.h"
#include "console/report.h"
#include "console/statistics.h"

namespace kyt {

std::string CanNotAddMessage(const std::string& name, int error) {
  return std::string(kBullet) + "ERROR: Can not add " + name + " to the database! Code=" + std::to_string(error);
}

namespace {

std::string FolderDeniedText(const std::string& shown_path, int error) {
  return std::string(kBullet) + "Folder " + shown_path + ": Access denied! Code=" + std::to_string(error);
}

std::string UnreadableText(const std::string& shown_path, int error) {
  return std::string(kBullet) + "WARNING: Can not read file " + shown_path + "! Code=" + std::to_string(error);
}

std::string ChangedText(const std::string& shown_path) {
  return std::string(kBullet) + "WARNING: " + shown_path + " changed while it was weeded, not deleted!";
}

}  // namespace

// The database's texts may quote a server's words, and those a name: they
// are shown in display form, which leaves kyt's own words as they are.
void ConsolePrinter::DatabaseMessage(DatabaseMessageKind kind, const std::string& text) {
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
  out_.Message("ERROR: Path " + DisplayName(argument) + " not found!");
  out_.Message("");
}

void ConsolePrinter::PathStarted(const std::string& path, const LocalTime& now) {
  out_.Message(HeaderLine(ShortenPath(DisplayName(path), 22) + "  " + settings_.file_set_label, out_.width()));
  out_.Message(std::string(kBullet) + "Scan started at " + DateText(now) + "  [" + TimeOfDayText(now) + "]");
}

void ConsolePrinter::PathFinished(const std::string& /*path*/) {
  out_.ClearToEndOfLine();
  out_.ConsoleLine();
}

void ConsolePrinter::FolderUnreadable(const std::string& path, int error) {
  out_.ClearToEndOfLine();
  out_.Message(FolderDeniedText(DisplayName(path), error));
}

void ConsolePrinter::PathTooLong(const std::string& path) {
  out_.Message("ERROR! Path is longer than internal DIR structure, skipping!");
  out_.Message("Path = " + DisplayName(path));
}

void ConsolePrinter::Renaming(const std::string& name) { out_.Status("Rename=" + DisplayName(name)); }

// Progress shows on a terminal only.
void ConsolePrinter::FileMet(const std::string& path, uint64_t /*size*/, bool /*checked*/) {
  if (out_.smart_terminal()) out_.Status(ShortenPath(DisplayName(path), 41));
}

// Until the duplicate's report reaches the log, a crash writes that line to
// the log in its place, once the file is gone.
void ConsolePrinter::DeletionAhead(int directory_fd, const std::string& name, const std::string& path,
                                   const Verdict& verdict) {
  if (out_.log_open())
    out_.OweLogLine(directory_fd, name, DuplicateLogLine(path, DuplicateReport(verdict, settings_)));
}

void ConsolePrinter::FileDecided(const std::string& path, const Verdict& verdict, const DuplicateOutcome& outcome) {
  if (verdict.kind == Verdict::Kind::kUnreadable) {
    out_.ClearToEndOfLine();
    out_.Message(UnreadableText(DisplayName(path), verdict.error));
  } else if (verdict.kind == Verdict::Kind::kDuplicate) {
    if (verdict.keep == KeepReason::kChanged) {
      out_.ClearToEndOfLine();
      out_.Message(ChangedText(DisplayName(path)));
    }
    if (outcome.delete_failed) {
      out_.ClearToEndOfLine();
      out_.Message(std::string(kBullet) + "ERROR: Can not delete " + DisplayName(path) +
                   "! Code=" + std::to_string(outcome.error));
    }
    const std::string report = DuplicateReport(verdict, settings_);
    if (!report.empty()) ShowDuplicate(out_, path, report);
  }
  // A finding is shown like a duplicate, whatever else the file is.
  if (!verdict.findings.empty()) ShowDuplicate(out_, path, FindingReport(verdict.findings));
}

void ConsolePrinter::AddFailed(const std::string& path, int error) {
  out_.ClearToEndOfLine();
  out_.Message(CanNotAddMessage(DisplayName(path), error));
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

void ConsolePrinter::RunEnded(const RunEnd& end) {
  if (end.user_break) out_.Message(std::string(kBullet) + "Weeding process aborted due to user break!");
  StatisticsReport(out_, end.counters, end.elapsed_seconds, settings_.scan);
}

void JsonPrinter::RunStarted(const RunBegin& start) { report_.Write(JsonStart(start)); }

void JsonPrinter::PathNotFound(const std::string& argument, int error) {
  report_.Write(JsonNotice(JsonNoticeKind::kError, "Path " + argument + " not found!", argument, error));
}

void JsonPrinter::FolderUnreadable(const std::string& path, int error) {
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
  if (verdict.kind == Verdict::Kind::kUnreadable) {
    report_.Write(JsonNotice(JsonNoticeKind::kWarning, UnreadableText(path, verdict.error), path, verdict.error));
  } else if (verdict.kind == Verdict::Kind::kMetAgain) {
    report_.Write(JsonMetAgain(path, verdict));
  } else if (verdict.kind == Verdict::Kind::kDuplicate) {
    if (verdict.keep == KeepReason::kChanged)
      report_.Write(JsonNotice(JsonNoticeKind::kWarning, ChangedText(path), path, 0));
    if (verdict.Reported()) report_.Write(JsonDuplicate(path, verdict, settings_, outcome));
  }
  if (!verdict.findings.empty()) report_.Write(JsonFindings(path, verdict.findings));
}

void JsonPrinter::Added(const std::string& path, const ChecksumRecord& record) {
  report_.Write(JsonAdded(path, record));
}

void JsonPrinter::AddFailed(const std::string& path, int error) {
  report_.Write(JsonNotice(JsonNoticeKind::kError, CanNotAddMessage(path, error), path, error));
}

void JsonPrinter::AddedElsewhere(const std::string& path, const Verdict& verdict) {
  if (verdict.Reported()) report_.Write(JsonDuplicate(path, verdict, settings_, {}));
}

void JsonPrinter::DirectoryRemoved(const std::string& path) { report_.Write(JsonDirectoryRemoved(path)); }

void JsonPrinter::RunEnded(const RunEnd& end) {
  report_.Write(JsonEnd(end.counters, end.elapsed_seconds, end.user_break, end.exit_code));
}

}  // namespace kyt
