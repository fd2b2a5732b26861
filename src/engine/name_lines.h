// Reading the filename database by line number. Line n names the file of
// record n, and a run with File or FC reads one line for every duplicate:
// an index of where the lines end, made by one pass over the file on first
// need and extended over what is appended since, turns each of those reads
// into one read of the line's known span.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kyt {

struct NameLineResult {
  std::string text;  // line n as stored, without its line end (ParseNameLine decodes it), when reached
  int64_t lines_read = 1;
  bool reached = false;
  // A server database: the machine that added the file ("" for this one),
  // and whether the line could not be fetched at all.
  std::string machine;
  bool unavailable = false;
};

// The offsets just past each line end of a file, in order, in about four
// bytes a line: 64-bit bases for blocks of lines and 32-bit offsets within
// them. A block that spans more than `relative_limit` bytes (a line of
// gigabytes) turns the whole list into plain 64-bit offsets.
class LineEnds {
 public:
  explicit LineEnds(uint64_t relative_limit = UINT32_MAX) : relative_limit_(relative_limit) {}

  int64_t size() const {
    return static_cast<int64_t>(wide_ ? wide_ends_.size() : relative_.size());
  }
  // REQUIRES: 0 <= index < size().
  uint64_t End(int64_t index) const;
  // REQUIRES: `end` lies beyond the last end pushed.
  void Push(uint64_t end);
  void Clear();

 private:
  static constexpr int kBlockShift = 10;  // 1,024 lines a block
  void Widen();

  uint64_t relative_limit_;
  bool wide_ = false;
  std::vector<uint64_t> bases_;     // where the first line of each block begins
  std::vector<uint32_t> relative_;  // each end less its block's base
  std::vector<uint64_t> wide_ends_;
};

// The run's reader of filename database lines (RunContext::name_lines).
class NameLineIndex {
 public:
  // How long lines already indexed are read from the file held open
  // without asking whether the name still names that file. A stat for
  // every duplicate would cost as much as the read of its line.
  static constexpr double kIdentityCheckSeconds = 0.01;

  explicit NameLineIndex(double identity_check_seconds = kIdentityCheckSeconds)
      : identity_check_seconds_(identity_check_seconds) {}

  // Line n (from 1) of the filename database `list_name`, exactly as
  // counting lines from the file's start would find it:
  //  - a line ends at LF; a CR before it is not part of the text;
  //  - text after the last line end (a last line without its line end)
  //    counts as a line and comes back whole;
  //  - line 1 of an empty file is reached, with no text;
  //  - a file that cannot be opened gives lines_read 1 and reaches line 1
  //    only;
  //  - beyond the last line nothing is reached and lines_read is the
  //    number of lines (at least 1).
  // The file is opened following symbolic links. What anyone appended
  // since the last call is indexed by reading only the new bytes. A file
  // that got shorter shows in the read of the line (its bytes no longer lie
  // between two line ends) and is indexed anew; so is another file under
  // the name (or none), asked for whenever the line lies beyond the index
  // and otherwise once identity_check_seconds have passed since the last
  // asking. A file rewritten in place without getting shorter (no run does
  // that: runs append and cut) is noticed only where the line read no
  // longer lies between two line ends.
  NameLineResult Read(const std::string& list_name, int64_t n);

  // Bytes read while indexing, over the index's whole life.
  uint64_t bytes_scanned() const { return bytes_scanned_; }

 private:
  bool Refresh(const std::string& list_name);
  void ScanToEnd();
  bool ReadSpan(uint64_t start, uint64_t end, bool complete, std::string* text);
  void Forget();

  double identity_check_seconds_;
  double checked_at_ = 0;  // when the name's file was last asked for
  std::string name_;
  FileHandle file_;
  FileStat stat_;            // identity of file_, its size at the last look
  uint64_t scanned_to_ = 0;  // bytes indexed from the start
  LineEnds ends_;
  uint64_t bytes_scanned_ = 0;
};

// One lookup without a kept index: the file is read from its start.
NameLineResult ReadNameLine(const std::string& list_name, int64_t n);

}  // namespace kyt
