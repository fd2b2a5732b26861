// A copy of a file to another file system that is known to hold the bytes
// it should before it takes its name: written under a temporary name
// beside it, synced, read back and checked against a SHA-256, given the
// original's mode and times, and only then named, never replacing an entry.
#pragma once

#include <string>

#include "engine/sha256.h"
#include "platform/file.h"

namespace kyt {

struct CopyResult {
  enum class State {
    kCopied,
    kBytesDiffer,  // the copy's SHA-256 is not the one expected: nothing named
    kFailed,       // `error`; kNameTakenError when `name` is taken
  };
  State state = State::kFailed;
  int error = 0;
};

// Copies the open regular file `source` to `name` in the open directory
// `target_fd`, when its bytes have the SHA-256 `sha256`. Whatever fails
// leaves no copy behind (a run cut off meanwhile leaves at most one under a
// temporary name ".kyt-copy-N-<name>").
CopyResult CopyChecked(FileHandle& source, int target_fd, const std::string& name, const Sha256Digest& sha256);

// The SHA-256 of what the open file holds, read from its start.
StatusOr<Sha256Digest> HashOfOpenFile(FileHandle& file);

}  // namespace kyt
