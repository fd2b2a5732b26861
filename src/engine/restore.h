// Restore: the files that Move put in its folder go back to where they
// came from, as the folder's journal tells. The journal is not trusted
// blindly: the folder and the journal must be the user's own and writable
// by nobody else; a line is acted on only when its `to` lies inside the
// folder, is the place there that its `from` stands for, and is a regular
// file; no symbolic link is followed on either side; a file comes back
// only when its bytes still have the journal's SHA-256 and nothing stands
// at its old name (folders missing on the way are made again). What came
// back is marked in the journal, so that a second restore does nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/run_events.h"

namespace kyt {

// Why a restore did not start.
struct RestoreRefusal {
  enum class Reason {
    kNone,
    kCannotOpen,        // `path` could not be opened: `error`
    kNotOwned,          // `path` belongs to another user
    kWritableByOthers,  // `path` may be written by its group or by anyone
  };
  Reason reason = Reason::kNone;
  std::string path;
  int error = 0;
};

// Puts back the files moved into `folder` (a full name, links resolved)
// whose old name is one of `under` or lies below one (every file when
// `under` is empty), in journal order, each told as a FileRestored event.
// Stops between files when `break_requested` says so.
RestoreRefusal RestoreFiles(const std::string& folder, const std::vector<std::string>& under, RunEvents& events,
                            const std::function<bool()>& break_requested);

}  // namespace kyt
