// Deleting a duplicate: only while it is still, unchanged, the file that
// was read and found to be one.
#pragma once

#include <functional>
#include <string>

#include "engine/checksum_record.h"
#include "engine/checksum.h"
#include "platform/file.h"

namespace kyt {

// True when the entry `name` in the open directory `directory_fd` is still
// the regular file that was read as `read_as`: the same device, inode and
// size, and the same modification and change times (a write in place moves
// the change time, which only root can set back).
bool IsStillTheFileRead(int directory_fd, const std::string& name, const FileStat& read_as);

// True when the file's change time is not clearly older than the moment
// `read_as` was taken. File times move in clock ticks (and some file
// systems keep them coarser still), so a write in the same tick as that
// moment, after it, may have left every time as it was: such a file's
// content is not known from its read alone.
bool ChangedTooRecently(const FileStat& read_as);

struct DeletionResult {
  enum class State {
    kDeleted,
    kChanged,  // no longer the file that was read, or not known to be: kept
    kFailed,   // the removal failed: `error`
  };
  State state = State::kChanged;
  int error = 0;
  std::string moved_to = {};  // kDeleted by a move: the file's new full name
};

// What takes the entry `name` of `directory_fd` away once it is found
// unchanged: unlinks it, or moves it aside (Move).
using EntryRemoval = std::function<DeletionResult(int directory_fd, const std::string& name)>;

// Deletes the entry `name` in the open directory `directory_fd` only when
// it is still, unchanged, the file that was read as `read_as` and found to
// hold the sums of `record` and the SHA-256 `sha256` (when given). A file
// changed too recently before its read is read a second time once the clock
// has moved clearly past its change time, and deleted only when that read
// finds the same sums and hash; `reader` is used for
// that read. So is a file of which only the change time moved (another name
// of it went, a twin this run deleted or moved; its mode or owner
// changed): it goes only when its bytes still hold the record. The entry is looked at once more right before the removal;
// what remains is the moment between that look and the removal itself.
// `removal`, when given, takes the entry away in place of the unlink.
DeletionResult DeleteUnchanged(int directory_fd, const std::string& name, const FileStat& read_as,
                               const ChecksumRecord& record, const Sha256Digest* sha256, FileChecksummer& reader,
                               const EntryRemoval& removal = nullptr);

}  // namespace kyt
