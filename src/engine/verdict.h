// What the weeding decision found for one file. The decision computes it,
// the walk applies it (deletes, adds) and tells it as an event, and the
// listeners report and count it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/sha256.h"
#include "platform/file.h"

namespace kyt {

// Why a duplicate that Del would delete is kept.
enum class KeepReason {
  kNone,
  kOriginalUnknown,  // its name line is not reached, out of step, or a stand-in
  kOriginalMissing,  // the file its line names is not there (or not of its size)
  kOriginalPathTooLong,  // the name its line gives is longer than the system can look up
  kSameFile,         // the file its line names is this very file
  kChanged,          // the entry at its name is no longer the file that was read
  kOtherMachine,     // the original lies on another machine, where it cannot be checked
  kAddedElsewhere,   // another run stored the content first, while this one was adding it
  kNotIdentical,     // its record has no hash, and the original's bytes are not this file's
};

// The original of a duplicate, as its name line gave it (File and FC; without
// them only a line that named the duplicate itself).
struct OriginalLine {
  enum class State { kNotRead, kNotReached, kOutOfStep, kUnavailable, kFound };
  State state = State::kNotRead;
  int64_t lines_read = 0;  // kNotReached: the lines the filename database holds
  std::string name;        // kFound
  std::string details;     // kFound: "1.234, CRC=.../..."
  std::string machine;     // kFound: the machine the original lies on, "" for this one
};

struct Verdict {
  enum class Kind {
    kNothing,     // not known and not to be added, or met again: nothing to do
    kOwnFile,     // one of the run's own files (RunFiles)
    kUnreadable,  // could not be read: never a duplicate, never added or deleted
    kNew,         // not in the database: added with Add
    kDuplicate,   // in the database as record `number`
    kMetAgain,    // the very file this run added (record `number`), met again
                  // under another name (a hard link): nothing to do
  };
  Kind kind = Kind::kNothing;
  int error = 0;             // kUnreadable: the error number
  ChecksumRecord record;     // kNew, kDuplicate, kMetAgain: the file's size and sums
  uint64_t identity = 0;     // kNew: the file's identity, for the appended-file marks
  int32_t number = 0;        // kDuplicate, kMetAgain: the record it matches (from 1)
  // kNew, kDuplicate, kMetAgain: the file's size and identity as it was
  // read. Its size is the one shown; the record keeps its low 32 bits.
  FileStat stat;
  OriginalLine original;     // kDuplicate with File or FC, or found to be this file
  bool identical = false;    // FC: proven identical to the original ("(1:1)")
  bool withdrawn = false;    // FC: not identical to the original: neither reported nor deleted
  // The original's line names this very file (with File: holds its name
  // anywhere in the line): it is the original, no duplicate.
  bool same_path = false;
  KeepReason keep = KeepReason::kNone;  // why Del keeps the duplicate (without Del: would keep it)
  // Scan: the rules that matched the file, whatever its kind. A finding
  // never deletes, renames or moves anything.
  std::vector<std::string> findings;
  // Known: the file's SHA-256 is in the known list. Being known never
  // deletes, adds, renames or keeps anything.
  bool known = false;
  // The file's SHA-256, when it was read whole.
  std::optional<Sha256Digest> sha256;
  // kDuplicate: record `number` has a SHA-256, and it is the file's.
  bool hashed = false;
  // kDuplicate with Add: record `number` has no hash, and its line names
  // this very file: the walk gives the record the file's hash.
  bool gives_hash = false;
  // kNew or kNothing: record `shares_key_with` holds the file's size and
  // sums with another SHA-256 (`original` its line): another content.
  int32_t shares_key_with = 0;

  // A duplicate that the report shows.
  bool Reported() const { return kind == Kind::kDuplicate && !withdrawn && !same_path; }
  // A duplicate that Del deletes (once it is found unchanged at the removal).
  bool Deletable() const { return Reported() && keep == KeepReason::kNone; }
};

// What became of a duplicate that Del was to delete.
struct DuplicateOutcome {
  bool deleted = false;
  bool delete_failed = false;  // the removal failed
  int error = 0;               // delete_failed: the error number
  std::string moved_to = {};   // deleted by a move (Move): its full name in the folder
};

// The duplicate that another run's earlier append makes of a file this run
// added: kept, and under the rules of File and FC as the walk would show
// it (the original's line naming this very file: not reported, with File
// anywhere in the line; with FC, which cannot compare it here: withdrawn).
Verdict AddedByAnotherRun(const std::string& name, Verdict verdict, bool file, bool fc);

}  // namespace kyt
