#include "driver/run_setup.h"

#include "console/format.h"
#include "console/output.h"
#include "engine/database.h"
#include "engine/index.h"
#include "kommando/parameter_store.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file.h"

namespace kyt {

static const char kBullet[] = "\xE2\x96\xA0 ";

static uint32_t Draw(std::mt19937& random, uint32_t count) {
  return std::uniform_int_distribution<uint32_t>(0, count - 1)(random);
}

LogOpenResult OpenLog(RunContext& context) {
  std::string name = context.store->StrValue("Log");
  if (name.empty()) name = "KYT.LOG";
  context.settings.log_name = FullPath(name, context.settings.start_directory);
  const std::string& log_name = context.settings.log_name;
  if (IsDirectory(log_name)) {
    context.out->Message("ERROR: Can not create/open LOG file: " + log_name);
    return LogOpenResult::kCannotPrepare;
  }
  int error = 0;
  if (!context.out->OpenLog(log_name, &error)) {
    context.out->Message("ERROR: Can not write to LOG file: " + log_name);
    return LogOpenResult::kCannotWrite;
  }
  return LogOpenResult::kOpened;
}

bool ApplyPresets(RunContext& context, std::mt19937& random, const EnvLookup& env,
                  const EnvLookup& env_any_case) {
  ParameterStore& store = *context.store;
  if (store.Strings() > 0) {
    context.out->Message(HeaderLine("Error", context.out->width()));
    context.out->ConsoleLine("Option /QUICK and /UNIQ can not be mixed with paths/directories!");
    return false;
  }
  store.AddToken(".");
  store.AddOption("All");
  if (store.Present("Quick")) store.AddOption("Random");
  store.AddOption("Del");
  store.AddOption("Add");
  std::string directory = FullPath(ScratchDirectory(env, env_any_case), context.settings.start_directory);
  std::string scratch;
  do {
    scratch = FullPath("kyt_" + HexDigits(Draw(random, 65000), 4) + ".dat", directory);
  } while (FileExists(scratch));
  context.scratch_database = scratch;
  store.AddOption("Base=" + scratch);
  store.AddOption("Dir");
  return true;
}

int32_t RandomCounterStart(std::mt19937& random) {
  int32_t a = static_cast<int32_t>(Draw(random, 65000));
  int32_t b = static_cast<int32_t>(Draw(random, 65000));
  return a + 31 * b;
}

void DeriveDatabaseNames(RunContext& context, const std::string& program_path, const EnvLookup& env) {
  RunSettings& settings = context.settings;
  std::string name = context.store->StrValue("Base");
  if (settings.jpg) name = "KYT_JPG.DAT";
  if (name.empty()) {
    FoundFile found = FindAlongPath("kyt.dat", program_path, settings.start_directory, env);
    if (found.found) {
      name = found.path;
    } else {
      context.out->Message(std::string(kBullet) + "Database not found using PATH statement!");
      name = "kyt.dat";
    }
  }
  if (name.find('.') == std::string::npos) name += ".DAT";
  settings.database_name = FullPath(name, settings.start_directory);
  PathParts parts = SplitPath(settings.database_name);
  settings.list_name = parts.directory + parts.name + ".lst";
}

void EndOfRunCleanup(RunContext& context) {
  RunSettings& settings = context.settings;
  context.out->CloseLog();
  if (context.append_files != nullptr) {
    ReleaseAppendLock(context, MonotonicSeconds(), /*hold=*/0);
    *context.append_files = AppendFiles();
  }
  const ParameterStore& store = *context.store;
  if ((store.Present("Quick") || store.Present("Uniq")) && !store.Present("Keep") &&
      !context.scratch_database.empty() && settings.database_name == context.scratch_database) {
    int error = 0;
    RemoveFile(settings.database_name, &error);
    RemoveFile(settings.list_name, &error);
  }
  if (context.index != nullptr) context.index->Free();
  int error = 0;
  ChangeDirectory(settings.start_directory, &error);
}

}  // namespace kyt
