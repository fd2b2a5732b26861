// What a run was asked to do, decoded once from the options, and the totals
// its statistics show.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kyt {

// A directory that Exdir excludes from the walk.
struct ExcludedDirectory {
  std::string path;     // its full path
  bool found = false;   // it exists: its identity
  uint64_t device = 0;
  uint64_t inode = 0;
};

// RunSettings::threads when no number of readers was given: the run
// chooses it from how its reads go.
inline constexpr int kReadersChosen = 0;

// Decoded once from the options, after the presets (DecodeSettings), and
// read-only from then on.
struct RunSettings {
  bool std_out = false;
  bool del = false;
  bool renumber = false;
  int32_t renumber_counter = 0;
  bool ren_zelk = false;
  bool ren_pe = false;
  bool rename = false;
  bool all = false;
  bool add = false;
  bool file = false;
  bool file_short = false;
  bool dir = false;
  bool fc = false;
  bool jpg = false;
  bool err_set = false;
  bool preset = false;          // Quick or Uniq
  bool keep = false;            // Keep: the scratch database of a preset stays
  int threads = 1;              // files read at once: 1 reads each as the walk meets it,
                                // kReadersChosen lets the run choose
  std::string base;             // the Base value, "" for none
  bool base_named = false;      // Base was given: the database it names should be there
  int16_t error_level = 0;
  std::vector<ExcludedDirectory> exdirs;  // one for each Exdir, in the order given
  std::string database_name;    // full path of the checksum database
  std::string list_name;        // full path of the filename database
  std::string hash_name;        // full path of the hash file, "" on a server
  std::string index_cache_name; // full path of the index cache, "" on a server
  int64_t index_cache_min_records = 0;  // the fewest records a load writes the cache for
  bool database_found = true;   // false when the search along the path found none
  std::string scratch_database; // the scratch database of Quick and Uniq, "" otherwise
  std::string log_name;         // full path of the log, "" without a log
  bool json = false;            // Json: a report for scripts
  std::string json_name;        // full path of the JSON report, "" without one
  std::string start_directory;  // the current directory when the run began
  std::string file_set_label;   // the file sets the header line names
  bool scan = false;            // Scan: every file decided is scanned with rules
  std::string scan_rules;       // full path of the rules file, "" when not found
  bool known = false;           // Known: files whose SHA-256 the list holds are marked
  std::string known_list;       // full path of the known list, "" without Known
  bool export_hashes = false;   // Export: the database is written as a sha256sum list, nothing walked
  std::string export_name;      // full path of the export file, "" without Export
  std::string move_directory;   // Move: full path of the folder duplicates go to, "" without Move
  bool restore = false;         // Restore: files go back from restore_directory, nothing is weeded
  std::string restore_directory;  // full path of the folder of Restore
};

// The exit code of a run that ended, but in which something failed.
constexpr int kExitFailed = 6;

// The totals the weeding parts count up; the statistics print them.
struct RunCounters {
  int64_t files_total = 0;
  int64_t files_checked = 0;
  int64_t duplicate_files = 0;
  int64_t files_added = 0;
  int64_t renamed_files = 0;
  int64_t files_deleted = 0;
  int64_t bytes_total = 1024;  // starts at 1024, not 0
  int64_t files_with_findings = 0;
  int64_t files_known = 0;  // files whose SHA-256 the known list holds
  int64_t files_moved = 0;  // Move: of the files deleted, those moved to the folder
  int64_t files_restored = 0;  // Restore: the files put back
  int64_t duplicate_bytes = 0;  // the sizes of the duplicates reported
  int64_t deleted_bytes = 0;    // the sizes of the duplicates deleted
  int64_t deletable_bytes = 0;  // the sizes of the duplicates Del deletes (without Del: would delete)
  // The duplicates reported that Del keeps (without Del: would keep), by
  // the number of the reason (KeepReason).
  std::map<int, int64_t> kept;
  // What failed: paths not found, deletions, the database, renames, folders
  // not removed, the log and the report. A run with errors ends with
  // kExitFailed.
  int64_t errors = 0;
};

}  // namespace kyt
