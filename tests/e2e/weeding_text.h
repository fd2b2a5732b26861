// The texts of weeding runs that the end-to-end tests expect: reports,
// statistics, and the clock readings masked so that runs compare exactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "console/format.h"
#include "e2e/expected_text.h"
#include "engine/checksum.h"

namespace kyt::testing {

// The clock readings of a run, masked so that runs compare exactly.
inline std::string MaskClock(const std::string& output) {
  static const std::regex scan(R"(Scan started at \d\d\.\d\d\.\d{4}  \[\d\d:\d\d:\d\d\])");
  static const std::regex time(R"(Weeding time needed \.+   \d\d:\d\d\.\d\d)");
  std::string masked = std::regex_replace(output, scan, "Scan started at DATE  [TIME]");
  return std::regex_replace(masked, time, "Weeding time needed ......................   MM:SS.hh");
}

inline std::string Sums(const std::string& content) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  return HexDigits(CrcOfBuffer(bytes, content.size()), 8) + "/" +
         HexDigits(static_cast<uint32_t>(HeadSumOfBytes(bytes, content.size())), 8);
}

// The mark of a duplicate that a run without -Del says -Del would delete.
inline const std::string kWouldBeDeleted = " (would be deleted)";

// The two report lines of a duplicate with -File, the second ending in `mark`.
inline std::vector<std::string> FileReport(const std::string& name, const std::string& content, int record,
                                    const std::string& original, const std::string& mark = "") {
  std::string shown = Shorten(name, 41);
  shown.resize(46, ' ');
  std::string column = Shorten(original, 41) + std::string(34, ' ');
  std::string sums = Sums(content);
  return {shown + TrimLeft(GroupThousands(static_cast<int64_t>(content.size()))) + ", CRC=" + sums.substr(0, 8) +
              ", DUP:" + GroupThousands(record),
          " ->  " + column.substr(0, 41) + TrimLeft(GroupThousands(static_cast<int64_t>(content.size()))) +
              ", CRC=" + sums + mark};
}

// The statistics block; `duplicate_bytes` and `freed_bytes` (deleted, or in
// a run without -Del that -Del would delete, as `deleting` says) show when
// they are not 0, and so do the files outside the file sets.
inline std::vector<std::string> Statistics(int total, int mb, int checked, int duplicates, int added, int deleted,
                                           int64_t duplicate_bytes = 0, int64_t freed_bytes = 0,
                                           bool deleting = false) {
  auto pad = [](int64_t n) {
    std::string t = GroupThousands(n);
    return std::string(t.size() < 10 ? 10 - t.size() : 0, ' ') + t;
  };
  auto percent = [](int64_t part, int64_t whole) {
    if (whole <= 0) return std::string("0.0");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%3.1f", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return std::string(buffer);
  };
  std::vector<std::string> lines = {
      "", "", Header("Statistics"), "",
      kBullet + "Files total .............................. " + pad(total) + "  " + GroupThousands(mb) + " MB",
      kBullet + "Files checked ............................ " + pad(checked),
      kBullet + "Duplicate files .......................... " + pad(duplicates) + "         (" +
          percent(duplicates, checked) + "%)"};
  if (added > 0) lines.push_back(kBullet + "Files added to the database .............. " + pad(added));
  lines.push_back(kBullet + "Files deleted ............................ " + pad(deleted) + "         (" +
                  percent(deleted, duplicates) + "%)");
  if (duplicate_bytes > 0) lines.push_back(kBullet + "Bytes in duplicate files ................. " + pad(duplicate_bytes));
  if (freed_bytes > 0)
    lines.push_back(kBullet + (deleting ? "Bytes deleted ............................ "
                                        : "Bytes -Del would delete .................. ") +
                    pad(freed_bytes));
  if (total > checked)
    lines.push_back(kBullet + "Files outside the file sets .............. " + pad(total - checked) +
                    "  (-All checks every file)");
  lines.push_back(kBullet + "Weeding time needed ......................   MM:SS.hh");
  lines.push_back("");
  lines.push_back(Header("Weeding finished! Have a virus free time!"));
  return lines;
}

}  // namespace kyt::testing
