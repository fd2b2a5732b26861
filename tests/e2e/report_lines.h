// Looking for lines in what a run wrote: whole lines, pieces, and the
// report line of a file as the walk writes it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/expected_text.h"

namespace kyt::testing {

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline int CountContaining(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// A report line as the walk writes it: the name in a column of 46, then the report.
inline std::string ReportLine(const std::string& full_name, const std::string& report) {
  std::string shown = Shorten(full_name, 41);
  shown.resize(46, ' ');
  return shown + report;
}

}  // namespace kyt::testing
