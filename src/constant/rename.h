// Smart renaming: gives the files of a directory names that match their
// content, or counter names, before the directory is weeded.
#pragma once

#include <cstdint>
#include <string>

#include "engine/run_events.h"
#include "engine/run_files.h"
#include "engine/run_settings.h"

namespace kyt {

// Renames as the Rename, RenPE, RenZelk and Renumber settings ask, folder
// by folder, for a whole run: counter names go on from folder to folder.
class Renamer {
 public:
  Renamer(const RunSettings& settings, const RunFiles& run_files, RunEvents& events)
      : settings_(settings), run_files_(run_files), events_(events) {}

  // Renames the regular files of the open directory `directory_fd` (whose
  // full path is `path`). Reads the whole listing before renaming anything,
  // renames no file twice, never replaces an existing entry, and leaves the
  // run's own files and archives alone. Tells each rename as an event.
  void RenameDirectory(int directory_fd, const std::string& path);

 private:
  const RunSettings& settings_;
  const RunFiles& run_files_;
  RunEvents& events_;
  int64_t renamed_ = 0;  // files renamed in this run
};

}  // namespace kyt
