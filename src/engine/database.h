// The formats of the checksum database (12-byte little-endian records, no
// header) and of the filename database beside it (one line per record: the
// file's name, its grouped size, its checksum and head sum), and bringing
// the two in step. Record n and line n describe the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/checksum_record.h"
#include "platform/file.h"

namespace kyt {

inline constexpr size_t kRecordSize = 12;

void EncodeRecord(const ChecksumRecord& record, uint8_t out[kRecordSize]);
ChecksumRecord DecodeRecord(const uint8_t in[kRecordSize]);

// "name, size, CRC=XXXXXXXX/YYYYYYYY": the size grouped, checksum and head
// sum as eight hexadecimal digits. Line breaks and '%' in the name are
// written as %0A, %0D and %25, so that every name stays on its one line.
std::string FormatNameLine(std::string_view name, const ChecksumRecord& record);
// The line of a freshly created database, for the record (0, 0, 0).
std::string CreationLine(std::string_view long_date);

struct NameLine {
  std::string name;     // the original file's name, decoded
  std::string details;  // "1.234, CRC=..." with leading blanks removed
};
// Splits a line read back from the filename database. The name is what
// stands before the size and checksum of the append form, so a name holding
// ", " comes back whole; a line of another form splits at its first ", ".
// Line 1 is the creation line: the whole line is its name.
NameLine ParseNameLine(std::string_view line, int64_t line_number);

// True when a name line carries the size, checksum and head sum of its
// record (line 1 may be the creation line of the empty record).
bool NameLineMatchesRecord(std::string_view line, int64_t line_number, const ChecksumRecord& record);

// The record whose size and sums a name line carries (the creation line
// carries the empty file's); false, with the empty file's record, for a
// line without them.
bool RecordFromLine(std::string_view line, int64_t line_number, ChecksumRecord* record);

// The name of a line given back for a record whose own line was lost. It
// is no path: such a record names no original.
inline constexpr std::string_view kStandInName = "(unknown name)";
std::string StandInLine(const ChecksumRecord& record);

// Brings the two files in step when their ends differ, as a run stopped
// between (or within) its two writes, or a file cut short or lost, leaves
// them. Nothing whole is dropped: records without lines get stand-in lines
// (the first, when it is the empty file's, the creation line), lines
// without records give their records back, and a last line that only
// lacks its line end is ended. Only the bytes of an unfinished record
// (written over by the next append) and an unfinished line are dropped.
// Gives the one line that says what was done ("" when nothing was). Fails
// with the error number of the read or write that failed; the files may
// then be partly repaired, and nothing may be appended to them.
// REQUIRES: both files open for update and locked exclusively.
StatusOr<std::string> BringInStep(FileHandle& database, FileHandle& list, const std::string& creation_line);

}  // namespace kyt
