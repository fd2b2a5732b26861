// The duplicate report: the lines that follow a duplicate's name.
#pragma once

#include <string>
#include <vector>

#include "console/output.h"
#include "engine/run_settings.h"
#include "engine/verdict.h"

namespace kyt {

// The report of a duplicate verdict, "" when it is not reported. Without
// File: "DUP:", the record number, the size and the checksum; with File the
// number comes last. With File or FC a second line (after "\n") shows the
// original: " ->  ", its name in display form (shortened into a column of
// 41, then its details; FileShort: the name alone), "(1:1)" when FC proved
// it identical.
// With Del, a duplicate that stays ends in a mark that says why; without
// Del every duplicate ends in a mark that says what Del with the same
// options would do with it: " (would be deleted)" or " (would be kept:
// <why>)", the reasons of the marks with Del; with Move " (would be moved)".
std::string DuplicateReport(const Verdict& verdict, const RunSettings& settings);

// The mark that follows the report of a duplicate moved to the folder of Move.
inline constexpr char kMovedMark[] = " (moved)";

// The report of a file that scan rules matched: "SCAN: " and the rules'
// names, separated by ", ".
std::string FindingReport(const std::vector<std::string>& findings);
// The report of a file that a known list holds: "KNOWN: " and the list's
// name (without its directory), in display form.
std::string KnownReport(const std::string& list_name);
// The log's line of a duplicate: its whole name (display form), two blanks
// and the report.
std::string DuplicateLogLine(const std::string& full_name, const std::string& report);
// Shows a duplicate: its name (display form) shortened into 46 columns in
// white, then the report in yellow, over a line cleared first; with a log
// the log gets the whole name instead, before the console.
void ShowDuplicate(Output& out, const std::string& full_name, const std::string& report);

}  // namespace kyt
