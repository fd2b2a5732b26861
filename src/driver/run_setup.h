// Preparing a run's files and modes, and tidying up after it: the log, the
// Quick and Uniq presets, the counter start of Random, the database names
// and the end-of-run cleanup.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "console/paths.h"
#include "console/run_context.h"

namespace kyt {

enum class LogOpenResult { kOpened, kCannotPrepare, kCannotWrite };

// Sets log_name from the Log option (default KYT.LOG in the start
// directory) and creates the log anew. On failure it writes the matching
// message and the caller ends the run with exit code 5.
LogOpenResult OpenLog(RunContext& context);

// Turns Quick or Uniq into its options and the path ".". Returns false,
// after the error lines, when path arguments were given (exit code 9).
// REQUIRES: settings.start_directory is set.
bool ApplyPresets(RunContext& context, std::mt19937& random, const EnvLookup& env,
                  const EnvLookup& env_any_case);

// A + 31 * B for two draws A, B from 0 to 64999.
int32_t RandomCounterStart(std::mt19937& random);

// Sets database_name and list_name from Base, JPG or the search along the
// path. REQUIRES: settings decoded and start_directory set.
void DeriveDatabaseNames(RunContext& context, const std::string& program_path, const EnvLookup& env);

// Closes the log, removes the scratch database of Quick and Uniq unless
// Keep, releases the index and returns to the start directory.
void EndOfRunCleanup(RunContext& context);

}  // namespace kyt
