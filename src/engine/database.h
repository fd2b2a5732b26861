// The checksum database (12-byte little-endian records, no header) and the
// filename database beside it (one line per record: the file's name, its
// grouped size, its checksum and head sum). Record n and line n describe
// the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/run_context.h"
#include "engine/index.h"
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
// Sets *message to the one line that says what was done.
// REQUIRES: both files open for update and locked exclusively.
bool BringInStep(FileHandle& database, FileHandle& list, const std::string& creation_line,
                 std::string* message);

// Loads the checksum database into the index and returns the records read.
// With Add it first creates an empty database when there is none, or brings
// the two files in step; without Add it writes nothing.
int64_t LoadDatabase(RunContext& context);

// The two database files held open from the first append of a run to its
// end. The checksum database's lock guards both: an append holds it
// exclusively, a load shares it.
class AppendFiles {
 public:
  FileHandle database;
  FileHandle list;
  // The sizes this run left the files at, the appends still waiting
  // included; other sizes mean another process (or a cut-off run) wrote
  // since, and the files are checked again.
  int64_t database_size = -1;
  int64_t list_size = -1;
  // A run that adds many files keeps the lock for a while instead of taking
  // it for every append; it lets go at the latest after kLockHoldSeconds.
  static constexpr double kLockHoldSeconds = 0.05;
  bool locked = false;
  double locked_since = 0;
  // Appends made under the held lock wait here, records and name lines
  // apart, and are written together: before the lock is let go, before a
  // name line is read back, and once kPendingBytes have gathered.
  static constexpr size_t kPendingBytes = 32 * 1024;
  std::string pending_records;
  std::string pending_lines;

  bool pending() const { return !pending_records.empty(); }
  void Unlock();
};

// Appends the record and its name line under the exclusive lock and marks
// the index. On failure nothing is counted, nothing stays written, and
// *reason says why.
// `identity` (FileChecksummer::Identity, 0 when unknown) marks the record
// as this file's for the rest of the run.
// With the run's AppendFiles (context.append_files) the two writes wait in
// it until WritePendingAppends; without, they are made at once.
bool AppendRecord(RunContext& context, const std::string& name, const ChecksumRecord& record,
                  std::string* reason, uint64_t identity = 0);

// Writes the appends that wait in the run's AppendFiles. When a write
// fails, both files are cut back to where they stood before them, and each
// waiting file is reported ("Can not add"), taken off the count of added
// files and out of the index; the result is then false.
bool WritePendingAppends(RunContext& context);

// Lets go of the run's append lock once it has been held for `hold`
// seconds (at once with 0), after writing the appends that wait, so that
// other runs can append too.
void ReleaseAppendLock(RunContext& context, double now, double hold = AppendFiles::kLockHoldSeconds);

// "■ ERROR: Can not add <name> to the database! <reason>", the reason
// being "Code=<n>".
std::string CanNotAddMessage(const std::string& name, const std::string& reason);

}  // namespace kyt
