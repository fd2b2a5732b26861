// The run's own files: the checksum database, the filename database and
// the log. The walk never weeds, adds, compares or renames them, whether
// it meets them by the names the run gave them or by another path to the
// same file (a linked directory, a second mount of the same file system).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyt {

class RunFiles {
 public:
  // Remembers the full names, and the device and inode of those that exist
  // now (a link is followed to the file it names). "" stands for no file.
  void Learn(const std::vector<std::string>& full_names);

  bool HasName(const std::string& full_name) const;
  bool HasFile(uint64_t device, uint64_t inode) const;

 private:
  struct Identity {
    uint64_t device;
    uint64_t inode;
  };
  std::vector<std::string> names_;
  std::vector<Identity> identities_;
};

}  // namespace kyt
