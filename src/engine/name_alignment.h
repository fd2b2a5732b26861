// Pairing the name lines of a filename database with the records of its
// checksum database by the size and sums that each line carries, for a run
// that reads another database's names (a merge). Line n is never taken on
// trust for record n: a line names a record only when it carries that
// record's size, checksum and head sum.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checksum_record.h"

namespace kyt {

// Reads up to `count` records from position `first` (0-based) into `out`
// and returns how many it read; fewer than asked ends the records.
using RecordReader = std::function<int64_t(int64_t first, int64_t count, ChecksumRecord* out)>;
// The next line without its line end (LF or CR LF); a last line without a
// line end comes back too. False at the end.
using NextLine = std::function<bool(std::string* line)>;

struct AlignmentCounts {
  int64_t records = 0;     // read from the checksum database
  int64_t matched = 0;     // records that a line carrying their sums names
  int64_t stand_ins = 0;   // records without such a line: the stand-in name
  int64_t given_back = 0;  // records given back from lines past the last record
  int64_t stray_lines = 0; // lines that name no record (no sums, or sums of none near)
  // The number of the last line that named a record (0 for none): the
  // lines after it that carry sums are past the last record.
  int64_t last_matched_line = 0;
};

// A list is taken as the database's own when its lines name at least half
// of the records: a list of another database, a list cut short to less
// than half, or none beside random bytes, names (almost) none of them.
bool NamesEnoughRecords(const AlignmentCounts& counts);

// What AlignNames hands out, in order: every record of the checksum
// database with its name (a line's, or kStandInName), then the records
// given back from lines past the last record, with those lines' names.
// `number`: the record's number in the database (from 1), or 0 for a record
// given back from a line past the last record.
using AlignedSink = std::function<void(const ChecksumRecord& record, int64_t number, std::string_view name)>;

// Goes through the records and lines once, in order. A line that carries
// the sums of the record in hand names it. Otherwise the line names the
// nearest later record with its sums within the next kAlignmentWindow
// records or so (the records passed over, whose lines were lost, get
// stand-ins); a line that names none of them, or carries no sums, names
// nothing. Lines after the last line that named a record, when they carry
// sums, give their records back, as the repair of an interrupted append
// does. A counting pass (`last_matched_line` kCountingPass, `take` may be
// empty) finds where the last record's line is; a handing pass over the
// same files is given that line's number and hands everything out.
inline constexpr int64_t kCountingPass = -1;
AlignmentCounts AlignNames(const RecordReader& records, const NextLine& lines, int64_t last_matched_line,
                           const AlignedSink& take);

// How far ahead a line's record is looked for: lines lost in one run of
// up to this many are found again.
inline constexpr int64_t kAlignmentWindow = 65536;

}  // namespace kyt
