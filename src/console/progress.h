// The walk's progress line on a terminal: the files and bytes met so far,
// the rate, and the name of the file in hand, within the console's width.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyt {

// A byte count as a whole number of the largest unit (B, KB, MB, GB, TB;
// 1,024 apart, as the statistics count MB) that leaves it below 10,000,
// grouped: "999 B", "9.999 KB", "1.234 MB".
std::string AmountText(uint64_t bytes);

// "12.345 files  1.234 MB  85 MB/s  <name>": the counts, the rate over
// `seconds` (none yet: 0 B/s), and `shown_name` (a name in display form)
// shortened to what `width` - 1 columns leave (DisplayColumns: a wide
// character takes two), so that the line never reaches the last column,
// where a terminal would wrap it.
std::string ProgressLine(int64_t files, uint64_t bytes, double seconds, std::string_view shown_name, int width);

// Counts the files the walk meets and says when the line is due: for the
// first file, and then at most every kInterval seconds, which is all a
// person can read and keeps a walk over small files from waiting on its
// terminal.
class Progress {
 public:
  static constexpr double kInterval = 0.1;

  // The walk starts at `now` (MonotonicSeconds): the rate counts from here.
  void Start(double now);
  // Counts a file of `size` bytes met at `now`; true when the line is due.
  bool Count(uint64_t size, double now);
  // The line as of `now`.
  std::string Line(std::string_view shown_name, double now, int width) const;

 private:
  int64_t files_ = 0;
  uint64_t bytes_ = 0;
  double started_ = -1;
  double shown_at_ = -1;
};

}  // namespace kyt
