#include "driver/run_setup.h"

#include "console/format.h"
#include "console/output.h"
#include "console/server_names.h"
#include "engine/checksum_database.h"
#include "engine/index.h"
#include "engine/walk.h"
#include "kommando/parameter_store.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file.h"

namespace kyt {


static uint32_t Draw(std::mt19937& random, uint32_t count) {
  return std::uniform_int_distribution<uint32_t>(0, count - 1)(random);
}

// True when the two names name one file: the same name, or the same
// device and inode reached by two paths.
static bool SameFile(const std::string& first, const std::string& second) {
  if (first == second) return true;
  FileStat a, b;
  return KindOf(first, &a) != PathKind::kMissing && KindOf(second, &b) != PathKind::kMissing &&
         a.device == b.device && a.inode == b.inode;
}

void DecodeSettings(const ParameterStore& store, RunSettings* settings) {
  RunSettings& s = *settings;
  s.del = store.Present("Del");
  s.renumber = store.Present("Renumber") || store.Present("Random");
  s.ren_zelk = store.Present("RenZelk");
  s.ren_pe = store.Present("RenPE");
  s.rename = store.Present("Rename") || s.renumber || s.ren_zelk || s.ren_pe;
  s.all = store.Present("All") || s.renumber || s.rename;
  s.add = store.Present("Add");
  s.file = store.Present("File");
  s.error_level = static_cast<int16_t>(store.IntValue("Err") & 0xFFFF);
  s.err_set = store.Present("Err");
  s.file_short = store.Present("FileShort");
  s.dir = store.Present("Dir");
  s.fc = store.Present("FC");
  s.jpg = store.Present("JPG");
  s.base = store.StrValue("Base");
  s.preset = store.Present("Quick") || store.Present("Uniq");
  s.keep = store.Present("Keep");
  std::string exdir = store.StrValue("Exdir");
  s.exdir.clear();
  s.exdir_found = false;
  if (!exdir.empty()) {
    s.exdir = ResolvedPath(exdir, s.start_directory);
    if (s.exdir == "/") s.exdir.clear();  // the root excludes nothing
    FileStat found;
    if (!s.exdir.empty() && KindOf(s.exdir, &found) != PathKind::kMissing) {
      s.exdir_found = true;
      s.exdir_device = found.device;
      s.exdir_inode = found.inode;
    }
  }
}

LogOpenResult OpenLog(RunContext& context, const std::string& log_value,
                      const std::vector<std::string>& database_files) {
  std::string name = log_value;
  if (name.empty()) name = "KYT.LOG";
  context.settings.log_name = FullPath(name, context.settings.start_directory);
  const std::string& log_name = context.settings.log_name;
  for (const std::string& database_file : database_files) {
    if (!SameFile(log_name, database_file)) continue;
    context.out->Message("ERROR: Can not create/open LOG file: " + log_name + " (it is a database file)");
    return LogOpenResult::kCannotPrepare;
  }
  // A directory, FIFO, socket or device is no log file.
  if (KindOf(log_name) == PathKind::kOther) {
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

DatabaseNames NamesOfDatabase(const std::string& base, bool jpg, const std::string& program_path,
                              const std::string& start_directory, const EnvLookup& env) {
  DatabaseNames names;
  std::string name = jpg ? "KYT_JPG.DAT" : base;
  if (name.empty()) {
    FoundFile found = FindAlongPath("kyt.dat", program_path, start_directory, env);
    names.found = found.found;
    name = found.found ? found.path : "kyt.dat";
  }
  if (SplitPath(name).extension.empty()) name += ".DAT";
  names.database = FullPath(name, start_directory);
  PathParts parts = SplitPath(names.database);
  names.list = parts.directory + parts.name + ".lst";
  return names;
}

void DeriveDatabaseNames(RunContext& context, const std::string& program_path, const EnvLookup& env) {
  RunSettings& settings = context.settings;
  if (IsServerName(settings.base)) {
    // One table on the server holds the records and their names.
    settings.database_name = settings.list_name = WithoutPassword(settings.base);
    return;
  }
  DatabaseNames names =
      NamesOfDatabase(settings.base, settings.jpg, program_path, settings.start_directory, env);
  if (!names.found) context.out->Message(std::string(kBullet) + "Database not found using PATH statement!");
  settings.database_name = names.database;
  settings.list_name = names.list;
}

std::string CheckDatabaseFiles(const RunSettings& settings) {
  if (IsServerName(settings.base)) return "";
  if (SameFile(settings.database_name, settings.list_name))
    return std::string(kBullet) + "ERROR: Checksum database and filename database are one file: " +
           settings.database_name + "!";
  for (const std::string& name : {settings.database_name, settings.list_name}) {
    if (KindOf(name) == PathKind::kOther)
      return std::string(kBullet) + "ERROR: Database file " + name + " is not a regular file!";
  }
  return "";
}

void EndOfRunCleanup(RunContext& context) {
  RunSettings& settings = context.settings;
  context.out->CloseLog();
  if (context.database != nullptr) {
    context.database->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
    ShowDatabaseNotices(context);
  }
  if (settings.preset && !settings.keep && !context.scratch_database.empty() &&
      settings.database_name == context.scratch_database) {
    int error = 0;
    RemoveFile(settings.database_name, &error);
    RemoveFile(settings.list_name, &error);
  }
  if (context.index != nullptr) context.index->Free();
  int error = 0;
  ChangeDirectory(settings.start_directory, &error);
}

}  // namespace kyt
