#include "console/report.h"

#include "console/format.h"
#include "console/output.h"

namespace kyt {
namespace {

// Why a duplicate stays, as its mark says it.
std::string KeepText(KeepReason reason) {
  switch (reason) {
    case KeepReason::kOriginalUnknown:
      return "original unknown";
    case KeepReason::kOriginalMissing:
      return "original missing";
    case KeepReason::kOriginalPathTooLong:
      return "original's path too long";
    case KeepReason::kSameFile:
      return "same file";
    case KeepReason::kChanged:
      return "file changed";
    case KeepReason::kOtherMachine:
      return "original on another machine";
    case KeepReason::kAddedElsewhere:
      return "added by another run meanwhile";
    case KeepReason::kNotIdentical:
      return "not identical to original";
    case KeepReason::kNone:
      break;
  }
  return "";
}

// " (<lead><why>)". Built front to back: g++ 12 warns falsely (-Wrestrict)
// about "text" + std::string(...) at -O2.
std::string Mark(const char* lead, KeepReason reason) {
  std::string mark = " (";
  mark += lead;
  mark += KeepText(reason);
  mark += ')';
  return mark;
}

// With Del: why a duplicate stayed ("" for one deleted).
std::string KeptMark(KeepReason reason) { return reason == KeepReason::kNone ? "" : Mark("kept: ", reason); }

// Without Del: what Del with the same options would do.
std::string PreviewMark(KeepReason reason, bool moving) {
  if (reason != KeepReason::kNone) return Mark("would be kept: ", reason);
  return moving ? " (would be moved)" : " (would be deleted)";
}

// The name shown in a column of 41 columns: shortened in its display form.
std::string OriginalColumn(const std::string& name) { return FitToColumns(ShortenPath(DisplayName(name), 41), 41); }

std::string OriginalText(const Verdict& verdict, const RunSettings& settings) {
  const OriginalLine& original = verdict.original;
  switch (original.state) {
    case OriginalLine::State::kNotRead:
      return "";
    case OriginalLine::State::kNotReached:
      return "File Access Error! Line:" + GroupThousands(original.lines_read);
    case OriginalLine::State::kOutOfStep:
      return "Filename database out of step! Line:" + GroupThousands(verdict.number);
    case OriginalLine::State::kUnavailable:
      return "Name not available from the database server! Record:" + GroupThousands(verdict.number);
    case OriginalLine::State::kFound:
      break;
  }
  std::string text =
      settings.file_short ? DisplayName(original.name) : OriginalColumn(original.name) + original.details;
  if (!original.machine.empty()) text += " (on " + DisplayName(original.machine) + ")";
  if (verdict.identical) text += "(1:1)";
  return text;
}

}  // namespace

std::string DuplicateReport(const Verdict& verdict, const RunSettings& settings) {
  if (!verdict.Reported()) return "";
  const ChecksumRecord& record = verdict.record;
  // The file's whole size: the record keeps only its low 32 bits.
  const std::string sums = TrimLeft(GroupThousands(verdict.stat.size)) + ", CRC=" + HexDigits(record.crc, 8);
  std::string report = settings.file ? sums + ", DUP:" + GroupThousands(verdict.number)
                                      : "DUP:" + GroupThousands(verdict.number) + ", " + sums;
  if (settings.file || settings.fc) report += "\n ->  " + OriginalText(verdict, settings);
  report += settings.del ? KeptMark(verdict.keep) : PreviewMark(verdict.keep, !settings.move_directory.empty());
  return report;
}

std::string FindingReport(const std::vector<std::string>& findings) {
  std::string report = "SCAN: ";
  for (size_t i = 0; i < findings.size(); ++i) report += (i > 0 ? ", " : "") + findings[i];
  return report;
}

std::string KnownReport(const std::string& list_name) {
  const size_t slash = list_name.rfind('/');
  return "KNOWN: " + DisplayName(slash == std::string::npos ? list_name : list_name.substr(slash + 1));
}

std::string DuplicateLogLine(const std::string& full_name, const std::string& report) {
  return DisplayName(full_name) + "  " + report;
}

void ShowDuplicate(Output& out, const std::string& full_name, const std::string& report) {
  // The name in 46 columns, the report after it: the sizes line up.
  const std::string shown = FitToColumns(ShortenPath(DisplayName(full_name), 41), 46);
  // The log first: a console that is held (a pipe nobody reads, Ctrl-S)
  // does not hold the log's line back.
  if (out.log_open()) out.LogLine(DuplicateLogLine(full_name, report));
  // Over the progress line: none of it may stay beside a shorter report.
  out.ClearToEndOfLine();
  out.SetColour(Colour::kWhite);
  out.Console(shown);
  out.SetColour(Colour::kYellow);
  if (out.log_open()) {
    out.ConsoleLine(report);
  } else {
    out.Message(report);
  }
  out.SetColour(Colour::kNormal);
}

}  // namespace kyt
