// The run's own files: the database files of Base and of Merge, the scan
// rules, the known list, the export file, the log and the JSON report (and
// whatever file a later option brings). No file that kyt writes may be one of them, and the walk never
// weeds, adds, compares or renames them, whether it meets them by the
// names the run gave them or by another path to the same file (a hard or
// symbolic link, a linked directory, a second mount of the file system).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt {

// What one of the run's own files is to the run.
enum class RunFileRole { kDatabase, kMergeSource, kScanRules, kKnownList, kExport, kLog, kJsonReport, kMoveFolder, kMoveJournal };

// The role as a refusal names it: "a database file", "the log", ...
std::string_view RoleText(RunFileRole role);

class RunFiles {
 public:
  // Adds the file `full_name` ("" stands for no file) with its device and
  // inode when it exists now (a link is followed to the file it names).
  void Add(const std::string& full_name, RunFileRole role);
  // Takes the device and inode of every file again, for those the run has
  // made since they were added (a database that Add creates).
  void Refresh();

  // The role of the first own file that `full_name` names, by its name or
  // as the same file by another path; nothing when it names none.
  std::optional<RunFileRole> RoleOf(const std::string& full_name) const;
  // True when `full_name` names an own file of `role`.
  bool IsFileOf(const std::string& full_name, RunFileRole role) const;

  bool HasName(const std::string& full_name) const;
  bool HasFile(uint64_t device, uint64_t inode) const;

 private:
  struct File {
    std::string name;
    RunFileRole role;
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // Whether `full_name` is `file`: its name, or the same existing file.
  static bool Names(const std::string& full_name, const File& file);

  std::vector<File> files_;
};

}  // namespace kyt
