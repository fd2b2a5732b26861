// The per-file weeding decision: is a file a duplicate of one in the
// database; report, compare, delete or add it.
#pragma once

#include <string>

#include "console/run_context.h"
#include "console/run_files.h"
#include "console/verdict.h"
#include "engine/checksum.h"
#include "platform/file.h"

namespace kyt {

class ChecksumDatabase;
class ChecksumIndex;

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

// Whether the decision reads the file `full_name` of `size` bytes: not one
// of the run's own files by name, and with Add every file whatever its
// size, otherwise one whose size the database may hold. The walk opens no
// other file.
bool DecisionReads(const DecisionSources& sources, const std::string& full_name, uint64_t size);

// Decides what the file is: new (to be added with Add), a duplicate (with
// its original and whether Del may delete it), unreadable, one of the run's
// own files (by name or by identity), or nothing to act on. `opened` is the
// file as the walk opened it, or why it did not open, wherever
// DecisionReads holds. It reads the file, and the original's name line and
// the original itself where File or FC ask for them; it deletes, adds,
// counts and prints nothing. `reader` is reused from file to file.
Verdict DecideFile(const DecisionSources& sources, const FileEntry& file, OpenedFile opened,
                   FileChecksummer& reader);

// True when the two files have the same content. Opens both read-only; a
// file compared with itself (same device and inode) and two empty files
// never count as identical.
bool CompareFiles(const std::string& first, const std::string& second);
// The same with the first file given by an open directory and a name.
bool CompareFilesAt(int directory_fd, const std::string& name, const std::string& second);

}  // namespace kyt
