// Preparing a run's files and modes, and tidying up after it: the log, the
// Quick and Uniq presets, the counter start of Random, the database names
// and the end-of-run cleanup.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console/paths.h"
#include "driver/run_context.h"

namespace kyt {

class Output;
class ParameterStore;
class JsonReport;

// What a run knows before its options are decoded.
struct RunStart {
  std::string start_directory;   // the current directory when the run began
  std::string program_path;
  EnvLookup env;
  std::string scratch_database;  // from ApplyPresets, "" without Quick or Uniq
  int32_t random_counter = 0;    // the counter start that Random drew
};

// Decodes the options, once, after the presets, into the run's settings:
// the switches, Exdir, the log's and the database's names, the counter
// start and the file sets' label.
RunSettings DecodeSettings(const ParameterStore& store, const RunStart& start);

// The name of kyt's own scan rules, installed in share/kyt.
inline constexpr const char* kOwnRulesName = "kyt.yar";

// The rules file of Scan: the option's value as a full path, or without a
// value kyt's own rules found like the database along the path ("" when
// they are nowhere).
std::string RulesFileOf(const std::string& scan_value, const std::string& program_path,
                        const std::string& start_directory, const EnvLookup& env);

// The log's full name for the Log option's value (default KYT.LOG in the
// start directory).
std::string LogNameOf(const std::string& log_value, const std::string& start_directory);

// The run's own files that the options name, before any file is opened:
// the two files of a file database for Base and for Merge (a URI names
// none), the rules file of Scan, the known list and the export file. Before ApplyPresets, the Base files
// are those that the options name.
RunFiles RunFilesOfOptions(const ParameterStore& store, const RunStart& start);

enum class LogOpenResult { kOpened, kCannotPrepare, kCannotWrite };

// Creates the log `log_name` anew. A log that is one of `run_files` (by
// name, or the same file by another path) or is not a regular file is
// refused untouched. On failure it writes the matching message and the
// caller ends the run with exit code 5.
LogOpenResult OpenLog(Output& out, const std::string& log_name, const RunFiles& run_files);

// Creates the report settings.json_name anew in `json` (the option always
// names it). A report that is one of `run_files` (the log included), or one
// that is not a regular file, is refused untouched. On failure it
// writes the message and the caller ends the run with exit code 5.
bool OpenJsonReport(Output& out, const RunSettings& settings, const RunFiles& run_files, JsonReport& json);

// Turns Quick or Uniq into its options and the path "." and returns the
// scratch database it chose. Returns nothing, after the error lines, when
// path arguments were given (exit code 9).
std::optional<std::string> ApplyPresets(ParameterStore& store, Output& out, const std::string& start_directory,
                                        std::mt19937& random, const EnvLookup& env, const EnvLookup& env_any_case);

// A + 31 * B for two draws A, B from 0 to 64999.
int32_t RandomCounterStart(std::mt19937& random);

struct DatabaseNames {
  std::string database;
  std::string list;
  std::string hashes;  // the hash file: the records' SHA-256
  std::string index_cache;  // the index cache: the loaded index, kept for the next run
  bool found = true;  // false when the search along the path found nothing
};
// The two database names for a Base value (JPG wins over it; an empty one
// searches kyt.dat along the path). ".DAT" is added when the last name of
// the path has no extension; the list takes the place of that extension.
DatabaseNames NamesOfDatabase(const std::string& base, bool jpg, const std::string& program_path,
                              const std::string& start_directory, const EnvLookup& env);

// One file of a file database and what it is to the database
// ("checksum database", "index cache", ...).
struct DatabaseFile {
  std::string_view what;
  std::string name;
  bool written_beside = false;  // written first under a temporary name beside it (NAME.tmp, NAME.tmp1, ...)
};
// Every file that a file database keeps under `names`, in one list: a
// file the database gains is added here, and every rule that keeps the
// database's files apart from each other and from the run's other files
// takes it from here.
std::vector<DatabaseFile> FilesOfDatabase(const DatabaseNames& names);

// The file databases that the options name: Base's (after ApplyPresets,
// the scratch database of Quick and Uniq) and Merge's; none for a server
// or without the option.
struct FileDatabases {
  std::optional<DatabaseNames> base;
  std::optional<DatabaseNames> merge;
};
FileDatabases FileDatabasesOfOptions(const ParameterStore& store, const RunStart& start);

// The refusal when two files of a database are one file (the same name, a
// temporary name of the other, or the same file by another path: a link),
// "" when they are all apart. A merge source may be the database itself,
// file for file; no other of its files may be one of the database's.
std::string DatabaseFilesThatMeet(const FileDatabases& databases);

// The message that refuses the run's database files before anything is
// written, "" when they are sound: no two of them are one file
// (DatabaseFilesThatMeet), each of the checksum, filename and hash files
// that exists is a regular file (a link to one is followed), none of them
// is the scan rules, and they are both or neither of the files of the
// merge source (a database merged into itself).
std::string CheckDatabaseFiles(const RunSettings& settings, const FileDatabases& databases,
                               const RunFiles& run_files);

// Closes the log, removes the scratch database of Quick and Uniq unless
// Keep, releases the index and returns to the start directory.
void EndOfRunCleanup(RunContext& context);

}  // namespace kyt
