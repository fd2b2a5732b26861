// The directory walk: visits one tree depth first, hands every selected
// regular file to the per-file decision, applies its verdict (deletes,
// adds), removes directories left empty (Dir), and tells what it did as
// events. It works relative to open directory descriptors and never
// follows a symbolic link, so it acts only inside the tree it was given.
#pragma once

#include <functional>
#include <string>

#include "engine/decision.h"
#include "engine/run_events.h"
#include "engine/run_settings.h"

namespace kyt {

class AsideFolder;
class KnownHashes;
class ScanRules;
class ScannedContents;

// What the walk works with.
struct WalkTools {
  // The settings, the index, the database and the run's own files.
  const DecisionSources& sources;
  // Scan: the rules every file decided is scanned with, and the findings
  // of the contents scanned so far; null without Scan.
  const ScanRules* scan_rules = nullptr;
  ScannedContents* scanned_contents = nullptr;
  RunEvents& events;
  // Polled between entries and while a read is awaited: true stops the walk.
  std::function<bool()> break_requested;
  // With a renaming option: renames the files of the open directory
  // `directory_fd` (full path `path`) before any of them is read.
  std::function<void(int directory_fd, const std::string& path)> rename_directory;
  // Known: the list every file decided is looked up in; null without Known.
  const KnownHashes* known = nullptr;
  // Move with Del: the folder duplicates are moved to instead of deleted;
  // null otherwise.
  AsideFolder* aside = nullptr;
};

// Walks the tree at the absolute `path` ("" for the root "/"); false when a
// break stopped it.
// REQUIRES: `path` is the current directory.
bool WalkDirectory(const WalkTools& tools, const std::string& path);

// Tells the removal of the folder `path` (Dir): removed, or failed for
// another reason than that it holds entries.
void TellRemoval(RunEvents& events, const std::string& path, const Status& removal);

}  // namespace kyt
