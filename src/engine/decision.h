// The per-file weeding decision: is a file a duplicate of one in the
// database; report, compare, delete or add it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/run_files.h"
#include "engine/run_settings.h"
#include "engine/verdict.h"
#include "engine/checksum.h"
#include "engine/sha256.h"
#include "platform/file.h"

namespace kyt {

class ChecksumDatabase;
class ChecksumIndex;
class KnownHashes;
class ScanRules;

// One file handed over by the walk: its full name for reports and the
// database, the open directory plus name by which it is deleted, so that
// nothing outside the walked tree is touched, and its size (from the open
// when the walk opened it, otherwise from the listing).
struct FileEntry {
  const std::string& full_name;
  int directory_fd = -1;
  const std::string& name;
  uint64_t size = 0;
};

// What the decision consults: the settings, the index, the database (for
// the originals' name lines and this run's appends) and the run's own files.
struct DecisionSources {
  const RunSettings& settings;
  const ChecksumIndex& index;
  ChecksumDatabase& database;
  const RunFiles& run_files;
};

// What reading a file for its decision found.
struct FileRead {
  enum class State {
    kNotRead,     // not opened: its size rules it out, or it is one of the run's own files by name
    kUnreadable,  // not opened, or a read failed: `error`
    kOwnFile,     // one of the run's own files (by identity): not read
    kRuledOut,    // without Add, its size or head sum is not in the database: read no further
    kSummed,      // read whole: `head_sum` and `crc`
    kStopped,     // the run was stopped while it was read
  };
  State state = State::kNotRead;
  int error = 0;
  FileStat stat;  // its size and identity at the open
  int32_t head_sum = 0;
  uint32_t crc = 0;
  // kSummed: its SHA-256, when it was read with Add, scanned, or proved to
  // hold a known record's key (the others need none).
  std::optional<Sha256Digest> sha256;
  std::vector<std::string> findings;  // kSummed by a scanning reader: the rules that matched
  bool known = false;  // kSummed with a known list: the list holds its SHA-256
};

// What reading consults. With Add every file is read whole and the index
// is not asked (this run's appends change it); so is every file that a
// scanning reader scans (one that the rules can match by its size), with
// a known list every file (its SHA-256 is looked up there), and against a
// partial index every file (the database fills it while files are read).
// Otherwise `index` rules files out by size and head sum, and must not
// change while files are read.
struct ReadRules {
  bool add = false;
  const ChecksumIndex* index = nullptr;
  const RunFiles* run_files = nullptr;
  const ScanRules* scan_rules = nullptr;  // each reader scans with these, when given
  ScannedContents* scanned_contents = nullptr;  // shared by the readers, with scan_rules
  const KnownHashes* known = nullptr;  // the known list, when given
};

// The key of a file read whole (kSummed): its size's record size, checksum
// and head sum.
ChecksumRecord RecordOfRead(const FileRead& read);

// How far the decision reads a file.
enum class ReadExtent {
  kNone,       // not at all: the database holds no file of its size
  kHeadFirst,  // its first block, and the rest when the index knows its head sum
  kWhole,      // whole: with Add or a known list every file, and every file the scanning reader scans
};

// How far a file of `size` bytes is read: the one place that decides it,
// asked with the size the walk listed (whether to open the file at all)
// and with the size the open found.
ReadExtent ExtentToRead(const ReadRules& rules, uint64_t size);

// Reads the file the walk opened (or learns why it did not open) as far as
// ExtentToRead says for its size: its head sum, and its checksum unless
// the index rules it out. Safe on several threads at once, each with its
// own `reader`.
FileRead ReadForDecision(const ReadRules& rules, OpenedFile opened, FileChecksummer& reader);

// Decides what the file that `read` describes is: new (to be added with
// Add), a duplicate (with its original and whether Del may delete it),
// unreadable, one of the run's own files (by name or by identity), or
// nothing to act on. It reads the original's name line of every
// duplicate (without File or FC only to learn whether the duplicate is the
// file the line names) and the original itself where File or FC ask for
// it; it deletes, adds, counts and prints nothing. REQUIRES: `read` is what ReadForDecision found for the
// file wherever the walk opened it (kNotRead elsewhere).
Verdict DecideRead(const DecisionSources& sources, const FileEntry& file, const FileRead& read);

// Decides what the file is: new (to be added with Add), a duplicate (with
// its original and whether Del may delete it), unreadable, one of the run's
// own files (by name or by identity), or nothing to act on. `opened` is the
// file as the walk opened it, or why it did not open, wherever ExtentToRead
// asks for a read. It reads the file, the original's name line of a
// duplicate, and the original itself where File or FC ask for it; it
// deletes, adds, counts and prints nothing. `reader` is reused from file to file. The
// one-thread form of ReadForDecision and DecideRead, for tests.
Verdict DecideFile(const DecisionSources& sources, const FileEntry& file, OpenedFile opened,
                   FileChecksummer& reader);

// True when the two files have the same content. Opens both read-only; a
// file compared with itself (same device and inode) and two empty files
// never count as identical.
bool CompareFiles(const std::string& first, const std::string& second);
// The same with the first file given by an open directory and a name.
bool CompareFilesAt(int directory_fd, const std::string& name, const std::string& second);

}  // namespace kyt
