/*
 * Builds the closing block as a list of lines first and leaves the writing to StatisticsReport.
 * Some rows depend on a flag of the run and appear even at zero, while others need a count above
 * zero. The logged flag of a line then decides whether it goes to Message or only to the console.
 * PadTen and Percent give the numbers a minimum width.
 */
#include "console/statistics.h"

#include <cstdio>

#include "console/format.h"
#include "console/output.h"

namespace kyt {

std::string PadTen(int64_t value) {
  std::string text = GroupThousands(value);
  // The test also keeps the unsigned 10 - text.size() from wrapping round; longer text is left
  // whole and shifts what follows to the right.
  if (text.size() < 10) text.insert(0, 10 - text.size(), ' ');
  return text;
}

std::string Percent(int64_t part, int64_t whole) {
  // Guards the division: a run that checked no files still prints its percentages.
  if (whole <= 0) return "0.0";
  char buffer[64];
  // Both values become double before dividing, since integer division would turn 1 of 3 into 0
  // instead of 33.3. Even the largest 64-bit part over a whole of 1 needs fewer than 30
  // characters, so the buffer holds it.
  std::snprintf(buffer, sizeof buffer, "%3.1f",
                static_cast<double>(part) / static_cast<double>(whole) * 100.0);
  return buffer;
}

std::vector<ReportLine> StatisticsLines(const RunCounters& counters, double elapsed_seconds,
                                        int width, bool scanned, bool known_lists, bool moving, bool restoring,
                                        bool deleting) {
  const std::string bullet = kBullet;
  const std::string brackets = "         (";
  std::vector<ReportLine> lines;
  lines.push_back({HeaderLine("Statistics", width), true});
  lines.push_back({"", false});
  // A restoring run gets a short block of its own and returns here, so the other flags have no
  // effect on it.
  if (restoring) {
    lines.push_back({bullet + "Files restored ........................... " + PadTen(counters.files_restored), true});
    if (counters.errors > 0)
      lines.push_back({bullet + "Errors ................................... " + PadTen(counters.errors), true});
    lines.push_back({bullet + "Restoring time needed ....................   " + DurationText(elapsed_seconds), true});
    lines.push_back({"", false});
    lines.push_back({HeaderLine("Restoring finished!", width), true});
    return lines;
  }
  // Whole megabytes plus one: 3,000,000 bytes divide to 2 and show as 3 MB, and 0 bytes show as 1
  // MB.
  lines.push_back({bullet + "Files total .............................. " + PadTen(counters.files_total) +
                       "  " + GroupThousands(counters.bytes_total / 1048576 + 1) + " MB",
                   true});
  lines.push_back({bullet + "Files checked ............................ " + PadTen(counters.files_checked), true});
  lines.push_back({bullet + "Duplicate files .......................... " + PadTen(counters.duplicate_files) +
                       brackets + Percent(counters.duplicate_files, counters.files_checked) + "%)",
                   true});
  if (scanned)
    lines.push_back({bullet + "Files with findings ...................... " + PadTen(counters.files_with_findings) +
                         brackets + Percent(counters.files_with_findings, counters.files_checked) + "%)",
                     true});
  if (known_lists)
    lines.push_back({bullet + "Files in known lists ..................... " + PadTen(counters.files_known) +
                         brackets + Percent(counters.files_known, counters.files_checked) + "%)",
                     true});
  if (counters.files_added > 0)
    lines.push_back({bullet + "Files added to the database .............. " + PadTen(counters.files_added), true});
  // The share is of files_total, where the rows above use files_checked.
  if (counters.renamed_files > 0)
    lines.push_back({bullet + "Renamed files ............................ " + PadTen(counters.renamed_files) +
                         brackets + Percent(counters.renamed_files, counters.files_total) + "%)",
                     true});
  // The share is of the duplicates, not of the files checked: 5 deleted of 20 duplicates give
  // 25.0%.
  lines.push_back({bullet + "Files deleted ............................ " + PadTen(counters.files_deleted) +
                       brackets + Percent(counters.files_deleted, counters.duplicate_files) + "%)",
                   true});
  if (moving)
    lines.push_back({bullet + "Files moved to the folder of -Move ....... " + PadTen(counters.files_moved), true});
  if (counters.duplicate_bytes > 0)
    lines.push_back({bullet + "Bytes in duplicate files ................. " + PadTen(counters.duplicate_bytes), true});
  // This row and the next exclude each other through deleting, so a block shows at most one of
  // them.
  if (deleting && counters.deleted_bytes > 0)
    lines.push_back({bullet + "Bytes deleted ............................ " + PadTen(counters.deleted_bytes), true});
  if (!deleting && counters.deletable_bytes > 0)
    lines.push_back({bullet + "Bytes -Del would delete .................. " + PadTen(counters.deletable_bytes), true});
  // The comparison also keeps the difference printed below above zero.
  if (counters.files_total > counters.files_checked)
    lines.push_back({bullet + "Files outside the file sets .............. " +
                         PadTen(counters.files_total - counters.files_checked) + "  (-All checks every file)",
                     true});
  if (counters.errors > 0)
    lines.push_back({bullet + "Errors ................................... " + PadTen(counters.errors), true});
  lines.push_back({bullet + "Weeding time needed ......................   " + DurationText(elapsed_seconds), true});
  lines.push_back({"", false});
  lines.push_back({HeaderLine("Weeding finished! Have a virus free time!", width), true});
  return lines;
}

void StatisticsReport(Output& out, const RunCounters& counters, double elapsed_seconds, bool scanned,
                      bool known_lists, bool moving, bool restoring, bool deleting) {
  out.ClearToEndOfLine();
  out.ResetAttributes();
  out.ConsoleLine();
  for (const auto& line :
       StatisticsLines(counters, elapsed_seconds, out.width(), scanned, known_lists, moving, restoring, deleting)) {
    // The blank lines are the ones marked as not logged, so they space the console without
    // reaching Message.
    if (line.logged) {
      out.Message(line.text);
    } else {
      out.ConsoleLine(line.text);
    }
  }
}

}  // namespace kyt
