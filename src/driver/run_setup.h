// Preparing a run's files and modes, and tidying up after it: the log, the
// Quick and Uniq presets, the counter start of Random, the database names
// and the end-of-run cleanup.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "console/paths.h"
#include "console/run_context.h"

namespace kyt {

class ParameterStore;
class JsonReport;

// Decodes the options into the settings, once, after the presets.
// REQUIRES: settings->start_directory is set.
void DecodeSettings(const ParameterStore& store, RunSettings* settings);

enum class LogOpenResult { kOpened, kCannotPrepare, kCannotWrite };

// Sets log_name from the Log option's value (default KYT.LOG in the start
// directory) and creates the log anew. A log that is one of
// `database_files` (by name, or the same file by another path) or is not a
// regular file is refused untouched. On failure it writes the matching
// message and the caller ends the run with exit code 5.
LogOpenResult OpenLog(RunContext& context, const std::string& log_value,
                      const std::vector<std::string>& database_files);

// Sets json_name from the Json option's value (taken against the start
// directory) and creates the report anew in `json`. A report that is a
// database file or the log, or is not a regular file, is refused untouched.
// On failure it writes the message and the caller ends the run with exit
// code 5. REQUIRES: the database names and the log name are set.
bool OpenJsonReport(RunContext& context, const std::string& json_value, JsonReport& json);

// Turns Quick or Uniq into its options and the path ".". Returns false,
// after the error lines, when path arguments were given (exit code 9).
// REQUIRES: settings.start_directory is set.
bool ApplyPresets(RunContext& context, std::mt19937& random, const EnvLookup& env,
                  const EnvLookup& env_any_case);

// A + 31 * B for two draws A, B from 0 to 64999.
int32_t RandomCounterStart(std::mt19937& random);

struct DatabaseNames {
  std::string database;
  std::string list;
  bool found = true;  // false when the search along the path found nothing
};
// The two database names for a Base value (JPG wins over it; an empty one
// searches kyt.dat along the path). ".DAT" is added when the last name of
// the path has no extension; the list takes the place of that extension.
DatabaseNames NamesOfDatabase(const std::string& base, bool jpg, const std::string& program_path,
                              const std::string& start_directory, const EnvLookup& env);

// Sets database_name and list_name from Base, JPG or the search along the
// path. REQUIRES: settings decoded (DecodeSettings).
void DeriveDatabaseNames(RunContext& context, const std::string& program_path, const EnvLookup& env);

// The message that refuses the run's database files before anything is
// written, "" when they are sound: the two names must be two files, and
// each that exists must be a regular file (a link to one is followed).
std::string CheckDatabaseFiles(const RunSettings& settings);

// Closes the log, removes the scratch database of Quick and Uniq unless
// Keep, releases the index and returns to the start directory.
void EndOfRunCleanup(RunContext& context);

}  // namespace kyt
