/*
 * Rebuilds two lists, names and device-inode pairs, from one set of full names. The two lookups
 * are independent, so a caller that wants both kinds of match must ask both.
 */
#include "console/run_files.h"

#include "platform/file.h"

namespace kyt {

void RunFiles::Learn(const std::vector<std::string>& full_names) {
  names_.clear();
  identities_.clear();
  for (const std::string& name : full_names) {
    if (name.empty()) continue;
    names_.push_back(name);
    FileStat stat;
    // A file created later is known by its name only, until Learn runs again.
    if (KindOf(name, &stat) != PathKind::kMissing) identities_.push_back({stat.device, stat.inode});
  }
}

bool RunFiles::HasName(const std::string& full_name) const {
  for (const std::string& name : names_)
    if (name == full_name) return true;
  return false;
}

bool RunFiles::HasFile(uint64_t device, uint64_t inode) const {
  for (const Identity& identity : identities_)
    if (identity.device == device && identity.inode == inode) return true;
  return false;
}

}  // namespace kyt
