// The directory walk: visits one tree depth first, hands every selected
// regular file to the per-file decision, shows progress and reports, and
// removes directories left empty (Dir). It works relative to open directory
// descriptors and never follows a symbolic link, so it acts only inside
// the tree it was given.
#pragma once

#include <string>

#include "console/run_context.h"

namespace kyt {

// Walks the tree at the absolute `path` ("" for the root "/").
// REQUIRES: `path` is the current directory.
void WalkDirectory(RunContext& context, const std::string& path);

// Shows what the database has to tell and takes the appends it took back
// off the count of added files.
void ShowDatabaseNotices(RunContext& context);

// Polls the keyboard and the break signals: Escape or SIGINT/SIGTERM set
// user_break, any other key clears it. Returns user_break.
bool PollUserBreak(RunContext& context);

}  // namespace kyt
