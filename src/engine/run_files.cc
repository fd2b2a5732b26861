/*
 * Keeps the names of the files a run itself uses, each with its role, and tells whether a given
 * path or inode is one of them. Add records the device and inode beside the name, so a file is
 * also known under another name; Refresh must be called again once files have appeared or been
 * replaced, or the lookups by identity use old values.
 */
#include "engine/run_files.h"

#include "platform/file.h"

namespace kyt {
namespace {

// The device and inode of the file `name` names, false when there is none.
bool IdentityOf(const std::string& name, uint64_t* device, uint64_t* inode) {
  // On false the outputs stay as they were, so callers must look at the result first.
  FileStat stat;
  if (KindOf(name, &stat) == PathKind::kMissing) return false;
  *device = stat.device;
  *inode = stat.inode;
  return true;
}

}  // namespace

std::string_view RoleText(RunFileRole role) {
  switch (role) {
    case RunFileRole::kDatabase:
      return "a database file";
    case RunFileRole::kMergeSource:
      return "a database file of the merge source";
    case RunFileRole::kScanRules:
      return "the scan rules file";
    case RunFileRole::kKnownList:
      return "the known list";
    case RunFileRole::kExport:
      return "the export file";
    case RunFileRole::kLog:
      return "the log";
    case RunFileRole::kJsonReport:
      return "the JSON report";
    case RunFileRole::kMoveFolder:
      return "the folder of -Move";
    case RunFileRole::kMoveJournal:
      return "the journal of -Move";
  }
  // Reached only by a value outside the cases above.
  return "one of the run's files";
}

// A file that does not exist yet is kept all the same, and matches by name until Refresh finds it.
void RunFiles::Add(const std::string& full_name, RunFileRole role) {
  if (full_name.empty()) return;
  File file{full_name, role};
  file.exists = IdentityOf(full_name, &file.device, &file.inode);
  files_.push_back(file);
}

void RunFiles::Refresh() {
  for (File& file : files_) file.exists = IdentityOf(file.name, &file.device, &file.inode);
}

// Equal names match even when nothing exists there; the inode comparison catches hard links.
bool RunFiles::Names(const std::string& full_name, const File& file) {
  if (full_name == file.name) return true;
  uint64_t device = 0, inode = 0;
  return file.exists && IdentityOf(full_name, &device, &inode) && device == file.device && inode == file.inode;
}

// With several roles for one file, the first one added wins; IsFileOf finds the later ones too.
std::optional<RunFileRole> RunFiles::RoleOf(const std::string& full_name) const {
  for (const File& file : files_)
    if (Names(full_name, file)) return file.role;
  return std::nullopt;
}

bool RunFiles::IsFileOf(const std::string& full_name, RunFileRole role) const {
  for (const File& file : files_)
    if (file.role == role && Names(full_name, file)) return true;
  return false;
}

bool RunFiles::HasName(const std::string& full_name) const {
  for (const File& file : files_)
    if (file.name == full_name) return true;
  return false;
}

// Without the `exists` test, an entry whose file is gone would match by its old numbers.
bool RunFiles::HasFile(uint64_t device, uint64_t inode) const {
  for (const File& file : files_)
    if (file.exists && file.device == device && file.inode == inode) return true;
  return false;
}

}  // namespace kyt
