// The statistics block that closes every run that reached the walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/run_settings.h"

namespace kyt {

class Output;

// GroupThousands, right-aligned in at least ten characters.
std::string PadTen(int64_t value);
// part / whole in percent with one decimal, at least three characters wide;
// "0.0" when the whole is 0 or less.
std::string Percent(int64_t part, int64_t whole);

// One line of the block: `logged` lines go through the message writer,
// the others to the console only.
struct ReportLine {
  std::string text;
  bool logged;
};

// The lines of the block after the first line end, for a console `width`.
// `scanned`: the run scanned with rules, and the block shows the files
// with findings. `known_lists`: the run looked files up in a known list,
// and the block shows the files it holds. `moving`: deleted duplicates went
// to the folder of Move, and the block shows how many. `restoring`: the
// run put files back (Restore): the block shows those, its errors and time.
// `deleting`: the run deleted (Del); without it the block gives the bytes
// Del would delete. After "Files deleted" (and the files moved), in this
// order and only when they are not 0: the bytes of the duplicates, the
// bytes deleted (or that Del would delete), and the files passed over as
// outside the file sets, with the hint of All.
std::vector<ReportLine> StatisticsLines(const RunCounters& counters, double elapsed_seconds,
                                        int width, bool scanned = false, bool known_lists = false,
                                        bool moving = false, bool restoring = false, bool deleting = false);

// Clears the progress line, ends it, and writes the block.
void StatisticsReport(Output& out, const RunCounters& counters, double elapsed_seconds,
                      bool scanned = false, bool known_lists = false, bool moving = false,
                      bool restoring = false, bool deleting = false);

}  // namespace kyt
