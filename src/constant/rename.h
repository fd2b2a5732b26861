// Smart renaming: gives the files of a directory names that match their
// content, or counter names, before the directory is weeded.
#pragma once

#include <string>

#include "console/run_context.h"

namespace kyt {

// Renames the regular files of the open directory `directory_fd` (whose
// full path is `path`) as the Rename, RenPE, RenZelk and Renumber settings
// ask. Reads the whole listing before renaming anything, renames no file
// twice, never replaces an existing entry, and leaves the database files,
// the log and archives alone. Counts renamed_files.
void RenameDirectory(RunContext& context, int directory_fd, const std::string& path);

}  // namespace kyt
