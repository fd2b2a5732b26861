#include "driver/run_setup.h"

#include <cctype>

#include "console/format.h"
#include "console/json_report.h"
#include "console/output.h"
#include "engine/server_names.h"
#include "engine/checksum_database.h"
#include "engine/index.h"
#include "engine/move_journal.h"
#include "platform/terminal.h"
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

// Threads=N for N readers (the option table allows 1 to 64); without it,
// the run chooses.
static int ReaderThreads(const ParameterStore& store) {
  return store.Present("Threads") ? store.IntValue("Threads") : kReadersChosen;
}

// Every directory that an Exdir names, by full path and, when it exists,
// by device and inode; the root excludes nothing.
static std::vector<ExcludedDirectory> ExcludedDirectories(const ParameterStore& store,
                                                          const std::string& start_directory) {
  std::vector<ExcludedDirectory> excluded;
  for (const std::string& exdir : store.StrValues("Exdir")) {
    ExcludedDirectory directory;
    directory.path = ResolvedPath(exdir, start_directory);
    if (directory.path == "/") continue;
    FileStat found;
    if (KindOf(directory.path, &found) != PathKind::kMissing) {
      directory.found = true;
      directory.device = found.device;
      directory.inode = found.inode;
    }
    excluded.push_back(std::move(directory));
  }
  return excluded;
}

// The Base value the run uses: Quick and Uniq weed against their scratch
// file database (once ApplyPresets chose it), whatever a URI says.
static std::string BaseOf(const ParameterStore& store, const RunStart& start) {
  const std::string base = store.StrValue("Base");
  const bool preset = store.Present("Quick") || store.Present("Uniq");
  return preset && IsServerName(base) && !start.scratch_database.empty() ? start.scratch_database : base;
}

// The full path of the file an option's value names, "" without a value.
static std::string NamedFile(const ParameterStore& store, std::string_view option,
                             const std::string& start_directory) {
  const std::string value = store.StrValue(option);
  return value.empty() ? "" : FullPath(value, start_directory);
}

// The full path of the folder an option's value names, links resolved (the
// folder is then opened step by step without following any), without a
// trailing slash; "" without a value.
static std::string FolderOf(const ParameterStore& store, std::string_view option,
                            const std::string& start_directory) {
  const std::string value = store.StrValue(option);
  if (value.empty()) return "";
  std::string folder = ResolvedPath(value, start_directory);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A database of this many records gets an index cache; KYT_INDEX_CACHE_RECORDS
// sets another number (tests use small ones). A value that is no whole
// number of 1 or more leaves the default.
static int64_t IndexCacheMinRecords(const EnvLookup& env) {
  constexpr int64_t kDefaultIndexCacheRecords = 1'000'000;
  const std::optional<std::string> value = env ? env("KYT_INDEX_CACHE_RECORDS") : std::nullopt;
  if (!value || value->empty() || value->size() > 18 ||
      value->find_first_not_of("0123456789") != std::string::npos)
    return kDefaultIndexCacheRecords;
  const int64_t records = std::stoll(*value);
  return records >= 1 ? records : kDefaultIndexCacheRecords;
}

RunSettings DecodeSettings(const ParameterStore& store, const RunStart& start) {
  RunSettings s;
  s.start_directory = start.start_directory;
  s.std_out = store.Present("StdOut");
  s.del = store.Present("Del");
  s.renumber = store.Present("Renumber") || store.Present("Random");
  s.renumber_counter = store.Present("Random") ? start.random_counter : store.IntValue("Renumber");
  s.ren_zelk = store.Present("RenZelk");
  s.ren_pe = store.Present("RenPE");
  s.rename = store.Present("Rename") || s.renumber || s.ren_zelk || s.ren_pe;
  s.all = store.Present("All") || s.renumber || s.rename;
  s.add = store.Present("Add");
  s.file = store.Present("File") || store.Present("FileShort");  // FileShort implies File
  s.error_level = static_cast<int16_t>(store.IntValue("Err") & 0xFFFF);
  s.err_set = store.Present("Err");
  s.file_short = store.Present("FileShort");
  s.dir = store.Present("Dir");
  s.fc = store.Present("FC");
  s.jpg = store.Present("JPG");
  s.base = BaseOf(store, start);
  s.base_named = !store.StrValue("Base").empty();
  s.preset = store.Present("Quick") || store.Present("Uniq");
  s.keep = store.Present("Keep");
  s.threads = ReaderThreads(store);
  s.exdirs = ExcludedDirectories(store, s.start_directory);
  if (IsServerName(s.base)) {
    // One table on the server holds the records and their names.
    s.database_name = s.list_name = WithoutPassword(s.base);
  } else {
    const DatabaseNames names = NamesOfDatabase(s.base, s.jpg, start.program_path, s.start_directory, start.env);
    s.database_name = names.database;
    s.list_name = names.list;
    s.hash_name = names.hashes;
    s.index_cache_name = names.index_cache;
    s.index_cache_min_records = IndexCacheMinRecords(start.env);
    s.database_found = names.found;
  }
  s.scratch_database = start.scratch_database;
  if (store.Present("Log")) s.log_name = LogNameOf(store.StrValue("Log"), s.start_directory);
  s.json = store.Present("Json");
  if (s.json && !store.StrValue("Json").empty()) s.json_name = FullPath(store.StrValue("Json"), s.start_directory);
  s.file_set_label = s.all ? "(All files)" : "(Executables, Images, MS-Office, Sources)";
  s.scan = store.Present("Scan");
  if (s.scan) s.scan_rules = RulesFileOf(store.StrValue("Scan"), start.program_path, s.start_directory, start.env);
  s.known = store.Present("Known");
  s.known_list = NamedFile(store, "Known", s.start_directory);
  s.export_hashes = store.Present("Export");
  s.export_name = NamedFile(store, "Export", s.start_directory);
  s.move_directory = FolderOf(store, "Move", s.start_directory);
  s.restore = store.Present("Restore");
  s.restore_directory = FolderOf(store, "Restore", s.start_directory);
  return s;
}

std::string RulesFileOf(const std::string& scan_value, const std::string& program_path,
                        const std::string& start_directory, const EnvLookup& env) {
  if (!scan_value.empty()) return FullPath(scan_value, start_directory);
  FoundFile found = FindAlongPath(kOwnRulesName, program_path, start_directory, env);
  return found.found ? found.path : "";
}

std::string LogNameOf(const std::string& log_value, const std::string& start_directory) {
  return FullPath(log_value.empty() ? "KYT.LOG" : log_value, start_directory);
}

FileDatabases FileDatabasesOfOptions(const ParameterStore& store, const RunStart& start) {
  FileDatabases databases;
  const std::string base = BaseOf(store, start);
  if (!IsServerName(base))
    databases.base = NamesOfDatabase(base, store.Present("JPG"), start.program_path, start.start_directory, start.env);
  const std::string merge = store.StrValue("Merge");
  if (!merge.empty() && !IsServerName(merge))
    databases.merge = NamesOfDatabase(merge, false, start.program_path, start.start_directory, start.env);
  return databases;
}

RunFiles RunFilesOfOptions(const ParameterStore& store, const RunStart& start) {
  RunFiles files;
  const FileDatabases databases = FileDatabasesOfOptions(store, start);
  if (databases.base)
    for (const DatabaseFile& file : FilesOfDatabase(*databases.base)) files.Add(file.name, RunFileRole::kDatabase);
  if (databases.merge)
    for (const DatabaseFile& file : FilesOfDatabase(*databases.merge))
      files.Add(file.name, RunFileRole::kMergeSource);
  if (store.Present("Scan"))
    files.Add(RulesFileOf(store.StrValue("Scan"), start.program_path, start.start_directory, start.env),
              RunFileRole::kScanRules);
  files.Add(NamedFile(store, "Known", start.start_directory), RunFileRole::kKnownList);
  const std::string move_folder = FolderOf(store, "Move", start.start_directory);
  if (!move_folder.empty()) {
    files.Add(move_folder, RunFileRole::kMoveFolder);
    files.Add(move_folder + "/" + kJournalName, RunFileRole::kMoveJournal);
  }
  // Last: a refusal of the export file names the role it would take over.
  files.Add(NamedFile(store, "Export", start.start_directory), RunFileRole::kExport);
  return files;
}

LogOpenResult OpenLog(Output& out, const std::string& log_name, const RunFiles& run_files) {
  if (const std::optional<RunFileRole> role = run_files.RoleOf(log_name)) {
    out.Message("ERROR: Can not create/open LOG file: " + DisplayName(log_name) + " (it is " +
                std::string(RoleText(*role)) + ")");
    return LogOpenResult::kCannotPrepare;
  }
  // A directory, FIFO, socket or device is no log file.
  if (KindOf(log_name) == PathKind::kOther) {
    out.Message("ERROR: Can not create/open LOG file: " + DisplayName(log_name));
    return LogOpenResult::kCannotPrepare;
  }
  int error = 0;
  if (!out.OpenLog(log_name, &error)) {
    out.Message("ERROR: Can not write to LOG file: " + DisplayName(log_name));
    return LogOpenResult::kCannotWrite;
  }
  return LogOpenResult::kOpened;
}

bool OpenJsonReport(Output& out, const RunSettings& settings, const RunFiles& run_files, JsonReport& json) {
  if (const std::optional<RunFileRole> role = run_files.RoleOf(settings.json_name)) {
    out.Message("ERROR: Can not create/open JSON report: " + DisplayName(settings.json_name) + " (it is " +
                std::string(RoleText(*role)) + ")");
    return false;
  }
  int error = 0;
  if (KindOf(settings.json_name) == PathKind::kOther || !json.Open(settings.json_name, &error)) {
    out.Message("ERROR: Can not create/open JSON report: " + DisplayName(settings.json_name));
    return false;
  }
  json.OnFailure([&out, name = settings.json_name](int error) {
    out.Message("ERROR: Can not write to JSON report: " + DisplayName(name) + "! Code=" + std::to_string(error));
  });
  return true;
}

std::optional<std::string> ApplyPresets(ParameterStore& store, Output& out, const std::string& start_directory,
                                        std::mt19937& random, const EnvLookup& env, const EnvLookup& env_any_case) {
  if (store.Strings() > 0) {
    out.Message(HeaderLine("Error", out.width()));
    out.ConsoleLine("Option /QUICK and /UNIQ can not be mixed with paths/directories!");
    return std::nullopt;
  }
  store.AddToken(".");
  store.AddOption("All");
  if (store.Present("Quick")) store.AddOption("Random");
  store.AddOption("Del");
  store.AddOption("Add");
  std::string directory = FullPath(ScratchDirectory(env, env_any_case), start_directory);
  std::string scratch;
  do {
    scratch = FullPath("kyt_" + HexDigits(Draw(random, 65000), 4) + ".dat", directory);
  } while (FileExists(scratch));
  store.AddOption("Base=" + scratch);
  store.AddOption("Dir");
  return scratch;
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
  names.hashes = parts.directory + parts.name + ".sha";
  names.index_cache = parts.directory + parts.name + ".idx";
  return names;
}

std::vector<DatabaseFile> FilesOfDatabase(const DatabaseNames& names) {
  return {{"checksum database", names.database},
          {"filename database", names.list},
          {"hash file", names.hashes},
          {"index cache", names.index_cache, /*written_beside=*/true}};
}

// True when `name` is one of the temporary names that `file` is written
// under before it takes its own (see CreateTemporaryBeside).
static bool IsTemporaryOf(const std::string& name, const DatabaseFile& file) {
  if (!file.written_beside || !name.starts_with(file.name + ".tmp")) return false;
  const std::string_view number = std::string_view(name).substr(file.name.size() + 4);
  return number.empty() || (number.size() <= 2 && number[0] != '0' &&
                            number.find_first_not_of("0123456789") == std::string_view::npos);
}

static bool Meet(const DatabaseFile& a, const DatabaseFile& b) {
  return SameFile(a.name, b.name) || IsTemporaryOf(a.name, b) || IsTemporaryOf(b.name, a);
}

static std::string MeetRefusal(const DatabaseFile& a, std::string_view a_of, const DatabaseFile& b,
                               std::string_view b_of) {
  std::string what = std::string(a.what) + std::string(a_of) + " and " + std::string(b.what) + std::string(b_of);
  what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
  const std::string files = a.name == b.name ? DisplayName(a.name) : DisplayName(a.name) + " and " + DisplayName(b.name);
  return std::string(kBullet) + "ERROR: " + what + " are one file: " + files + "!";
}

// The refusal when two of `files` meet, "" when none do.
static std::string OwnFilesThatMeet(const std::vector<DatabaseFile>& files, std::string_view of) {
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t j = i + 1; j < files.size(); ++j)
      if (Meet(files[i], files[j])) return MeetRefusal(files[i], of, files[j], of);
  return "";
}

std::string DatabaseFilesThatMeet(const FileDatabases& databases) {
  constexpr std::string_view kOfTheSource = " of the merge source";
  const std::vector<DatabaseFile> base = databases.base ? FilesOfDatabase(*databases.base) : std::vector<DatabaseFile>{};
  const std::vector<DatabaseFile> merge =
      databases.merge ? FilesOfDatabase(*databases.merge) : std::vector<DatabaseFile>{};
  if (std::string refusal = OwnFilesThatMeet(base, ""); !refusal.empty()) return refusal;
  if (std::string refusal = OwnFilesThatMeet(merge, kOfTheSource); !refusal.empty()) return refusal;
  // The same file in the same place is a database merged into itself;
  // CheckDatabaseFiles asks that it be all of it.
  for (size_t i = 0; i < base.size(); ++i)
    for (size_t j = 0; j < merge.size(); ++j)
      if (i != j && Meet(base[i], merge[j])) return MeetRefusal(base[i], "", merge[j], kOfTheSource);
  return "";
}

std::string CheckDatabaseFiles(const RunSettings& settings, const FileDatabases& databases,
                               const RunFiles& run_files) {
  if (std::string refusal = DatabaseFilesThatMeet(databases); !refusal.empty()) return refusal;
  if (IsServerName(settings.base)) return "";
  const std::string names[] = {settings.database_name, settings.list_name, settings.hash_name};
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (KindOf(name) == PathKind::kOther)
      return std::string(kBullet) + "ERROR: Database file " + DisplayName(name) + " is not a regular file!";
    if (run_files.IsFileOf(name, RunFileRole::kScanRules))
      return std::string(kBullet) + "ERROR: Database file " + DisplayName(name) + " is " +
             std::string(RoleText(RunFileRole::kScanRules)) + "!";
  }
  // Merging a database into itself finds every record known and writes
  // nothing; one file of the source as one of the target is refused.
  const bool database_merged = run_files.IsFileOf(settings.database_name, RunFileRole::kMergeSource);
  const bool list_merged = run_files.IsFileOf(settings.list_name, RunFileRole::kMergeSource);
  if (database_merged != list_merged)
    return std::string(kBullet) + "ERROR: Database file " + DisplayName(database_merged ? names[0] : names[1]) +
           " is " +
           std::string(RoleText(RunFileRole::kMergeSource)) + "!";
  return "";
}

bool PollUserBreak(RunContext& context) {
  const int key = PollKey();
  if (key >= 0) context.user_break = key == 27;
  // A break that ended a wait for the database stands, whatever key follows.
  if (BreakSignalled() || (context.database != nullptr && context.database->broken_off())) context.user_break = true;
  return context.user_break;
}

void EndOfRunCleanup(RunContext& context) {
  const RunSettings& settings = context.settings;
  context.out->CloseLog();
  if (context.database != nullptr) context.database->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  if (settings.preset && !settings.keep && !settings.scratch_database.empty() &&
      settings.database_name == settings.scratch_database) {
    // A scratch database that cannot be removed stays behind as files of
    // no use; the run, at its end, has nothing left to tell it to.
    RemoveFile(settings.database_name).IgnoreError();
    RemoveFile(settings.list_name).IgnoreError();
    if (!settings.hash_name.empty()) RemoveFile(settings.hash_name).IgnoreError();
    if (!settings.index_cache_name.empty()) RemoveFile(settings.index_cache_name).IgnoreError();
  }
  if (context.index != nullptr) context.index->Free();
  // Back where the run started, for whatever the caller does next in this
  // process; the walk made no use of it since, so a failure changes nothing.
  ChangeDirectory(settings.start_directory).IgnoreError();
}

}  // namespace kyt
