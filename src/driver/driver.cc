#include "driver/driver.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "console/format.h"
#include "console/json_report.h"
#include "console/output.h"
#include "console/paths.h"
#include "console/printers.h"
#include "constant/rename.h"
#include "driver/option_table.h"
#include "driver/run_context.h"
#include "driver/run_setup.h"
#include "driver/screens.h"
#include "driver/version.h"
#include "engine/server_names.h"
#include "engine/file_pair_database.h"
#include "engine/export.h"
#include "engine/index.h"
#include "engine/known_hashes.h"
#include "engine/merge.h"
#include "engine/move_aside.h"
#include "engine/restore.h"
#include "engine/scanned_contents.h"
#include "engine/server_database.h"
#include "engine/walk.h"
#include "kommando/parameter_store.h"
#include "platform/clock.h"
#include "platform/crash_report.h"
#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/terminal.h"
#include "platform/yara_rules.h"

namespace kyt {
namespace {

// The exit code of a command line that was refused.
constexpr int kExitRefused = 4;

// Every early end of a run goes through here: the terminal is restored and
// the log and output are flushed before the exit code is returned.
int EndRun(Output& out, int exit_code) {
  out.SetColour(Colour::kNormal);
  out.CloseLog();
  out.Flush();
  RestoreTerminal();
  return exit_code;
}

// The tokens as given, each connection URI without its password. A token
// is hidden on its own: a quoted argument may hold a blank in a password.
std::string ShownCommandLine(const ParameterStore& store) {
  std::string shown;
  for (int n = 1; n <= store.Params(); ++n) {
    if (n > 1) shown += ' ';
    shown += HidePasswords(store.Param(n));
  }
  return shown;
}

// kExitFailed when something failed; else 10 when duplicates were found,
// and 0 when not; with Err, the low 8 bits of its value instead of 0 or 10.
int RunExitCode(const RunSettings& settings, const RunCounters& counters) {
  if (counters.errors > 0) return kExitFailed;
  if (settings.err_set) return static_cast<uint8_t>(settings.error_level & 0xFF);
  return counters.duplicate_files != 0 ? 10 : 0;
}

// The run's counts, with the log and the report among its errors when a
// write to them failed.
RunCounters CountersOf(const RunContext& context) {
  RunCounters counters = context.tally.counters();
  if (context.out->log_error() != 0) ++counters.errors;
  if (context.json != nullptr && context.json->error() != 0) ++counters.errors;
  return counters;
}

int RunExitCode(const RunContext& context) { return RunExitCode(context.settings, CountersOf(context)); }

// The start of the stream: what a script needs to know of the run.
RunBegin BeginningOf(const ParameterStore& store, const RunSettings& settings, const ScanRules* scan_rules,
                     const KnownHashes* known) {
  RunBegin begin;
  begin.version = VersionLine();
  begin.command_line = ShownCommandLine(store);
  if (IsServerName(settings.base)) {
    begin.database = WithoutPassword(settings.base);
  } else {
    begin.database = settings.database_name;
    begin.list = settings.list_name;
  }
  begin.settings = &settings;
  if (scan_rules != nullptr) {
    begin.scan_rules = scan_rules->RuleCount();
    begin.scan_size_limit = scan_rules->SizeLimit();
  }
  if (known != nullptr) {
    begin.known_hashes = known->hashes();
    begin.known_skipped_lines = known->skipped_lines();
  }
  return begin;
}

void ScanPathArguments(RunContext& context, const WalkTools& tools) {
  const int paths = context.store->Strings();
  for (int n = 1; n <= paths; ++n) {
    if (context.user_break) break;
    std::string argument = context.store->Path(n);
    // The kernel resolves the path: ".." after a linked directory leads to
    // the parent of the link's target, as it does for ls, rm and find.
    const std::string& start = context.settings.start_directory;
    if (Status changed = ChangeDirectory(argument[0] == '/' ? argument : start + "/" + argument); !changed.ok()) {
      context.events.PathNotFound(argument, changed.code());
      continue;
    }
    std::string path = CurrentDirectory();
    if (path == "/") path.clear();
    context.events.PathStarted(path, LocalNow());
    WalkDirectory(tools, path);
    context.events.PathFinished(path);
  }
}

// Walks every path argument, renaming as it goes where a renaming option
// asks for it.
void Weed(RunContext& context) {
  const RunSettings& settings = context.settings;
  const DecisionSources sources{settings, *context.index, *context.database, context.run_files};
  Renamer renamer(settings, context.run_files, context.events);
  WalkTools tools{sources, context.scan_rules, context.scanned_contents, context.events,
                  [&context] { return PollUserBreak(context); }, nullptr, context.known, context.aside};
  if (settings.rename)
    tools.rename_directory = [&renamer](int directory_fd, const std::string& path) {
      renamer.RenameDirectory(directory_fd, path);
    };
  ScanPathArguments(context, tools);
}

// A break that ended a wait for a database's lock ends the run as a break
// in the walk does: the break line, the statistics, and the exit code by
// the usual rules. The walk has not begun: its time is 0.
int EndBrokenOff(RunContext& context) {
  context.user_break = true;
  context.events.RunEnded(RunEnd{CountersOf(context), 0, true, RunExitCode(context)});
  return RunExitCode(context);
}

// Merges the database that `source_name` names (a file database or a
// server URI) into the run's database. An exit code, after its event,
// when the run ends there: the source cannot be opened or read (3), or a
// break ended a wait for a lock.
std::optional<int> MergeFromSource(RunContext& context, const std::string& source_name,
                                   const std::string& program_path, const EnvLookup& env) {
  ChecksumIndex unused_index;  // the source is read, never loaded
  std::unique_ptr<ChecksumDatabase> source;
  RunStop failed(RunStop::Reason::kMergeFailed);
  if (IsServerName(source_name)) {
    const auto tables = context.settings.jpg ? ServerDatabase::Tables::kImages : ServerDatabase::Tables::kFiles;
    auto server = std::make_unique<ServerDatabase>(source_name, tables, HostName(), unused_index);
    failed.source = WithoutPassword(source_name);
    if (Status opened = server->Open(); !opened.ok()) {
      context.events.RunStopped(RunStop(RunStop::Reason::kServerRefused, opened.text()));
      return 3;
    }
    source = std::move(server);
  } else {
    DatabaseNames names =
        NamesOfDatabase(source_name, false, program_path, context.settings.start_directory, env);
    failed.source = names.database;
    source = std::make_unique<FilePairDatabase>(names.database, names.list, unused_index, names.hashes);
  }
  source->WatchForBreak([&context] { return PollUserBreak(context); });
  MergeCounts counts;
  const Status read = MergeDatabase(*source, *context.database, *context.index, context.events, &counts);
  if (source->broken_off() || context.database->broken_off()) return EndBrokenOff(context);
  if (!read.ok()) {
    failed.text = read.text();
    context.events.RunStopped(failed);
    return 3;
  }
  context.events.Merged(failed.source, counts.read, counts.added, counts.known);
  return std::nullopt;
}

// Writes the run's database as a sha256sum list to the export file; the
// exit code of the run, which ends there.
int ExportHashes(RunContext& context) {
  const std::string& file = context.settings.export_name;
  const ExportOutcome exported = ExportDatabase(*context.database, file);
  if (context.database->broken_off()) return EndBrokenOff(context);
  if (!exported.status.ok()) {
    RunStop failed(RunStop::Reason::kExportFailed, exported.status.text());
    failed.source = file;
    context.events.RunStopped(failed);
    // A database that cannot be read ends as a merge source that cannot
    // be read; a file that cannot be written as a report that cannot.
    return exported.database_failed ? 3 : 5;
  }
  context.events.Exported(file, exported.written, exported.without_hash, exported.without_name);
  return 0;
}

// From how many records on a run looks up the server's keys as it needs
// them: KYT_SERVER_LAZY_RECORDS when it holds a number (0: always).
int64_t LazyFromRecords() {
  const std::optional<std::string> value = GetEnv("KYT_SERVER_LAZY_RECORDS");
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos || value->size() > 18)
    return ServerDatabase::kLazyFromRecords;
  return std::stoll(*value);
}

// The run's checksum database, opened (a server's connection made) and
// reporting into the run's events; null after its event when a server
// refuses.
std::unique_ptr<ChecksumDatabase> OpenChecksumDatabase(RunContext& context) {
  const RunSettings& settings = context.settings;
  if (!IsServerName(settings.base)) {
    auto database = std::make_unique<FilePairDatabase>(settings.database_name, settings.list_name, *context.index,
                                                       settings.hash_name);
    database->KeepIndexCache(settings.index_cache_name, settings.index_cache_min_records);
    database->ReportTo(&context.events);
    database->WatchForBreak([&context] { return PollUserBreak(context); });
    return database;
  }
  auto server = std::make_unique<ServerDatabase>(
      settings.base, settings.jpg ? ServerDatabase::Tables::kImages : ServerDatabase::Tables::kFiles, HostName(),
      *context.index);
  server->ReportTo(&context.events);
  server->ShowLostRacesAs(settings.file, settings.fc);
  // A merge looks up every record of its source: it loads the whole table.
  server->LookUpKeysFrom(context.store->Present("Merge") ? INT64_MAX : LazyFromRecords());
  if (Status opened = server->Open(); !opened.ok()) {
    context.events.RunStopped(RunStop(RunStop::Reason::kServerRefused, opened.text()));
    return nullptr;
  }
  return server;
}

// Loads the database into the index. An exit code when the run ends here.
std::optional<int> LoadDatabase(RunContext& context, bool create) {
  LoadControl load_control;
  load_control.max_records = IndexRecordLimit(AvailableMemoryBytes());
  load_control.break_requested = [&context] { return PollUserBreak(context); };
  const LoadResult loaded = context.database->Load(create, load_control);
  if (loaded.outcome == LoadResult::Outcome::kTooLarge) {
    RunStop too_large(RunStop::Reason::kDatabaseTooLarge);
    too_large.records = loaded.records;
    too_large.limit = load_control.max_records;
    context.events.RunStopped(too_large);
    return 1;
  }
  if (loaded.outcome == LoadResult::Outcome::kBrokenWhileWaiting) return EndBrokenOff(context);
  if (loaded.outcome == LoadResult::Outcome::kBroken) {
    // Nothing is weeded against a part of the database.
    context.events.RunStopped(RunStop(RunStop::Reason::kLoadBroken));
    return RunExitCode(context);
  }
  // Without the whole index every known file would pass as new.
  if (context.index->memory_short()) {
    context.events.RunStopped(RunStop(RunStop::Reason::kIndexMemoryShort));
    return 1;
  }
  context.run_files.Refresh();  // a database that the load created
  // A database that the run was told to use and that is not there is
  // a failure (a mistyped -Base), though the run goes on: it knows nothing.
  if (loaded.missing && !create && !context.settings.preset && context.settings.base_named)
    context.events.Failed(RunFailure{RunFailure::Kind::kDatabaseMissing, context.settings.database_name,
                                     kNoSuchFileError});
  context.events.DatabaseLoaded(loaded.records);
  return std::nullopt;
}

// The rules of Scan, compiled before any file is touched; null without
// Scan. False after the message when they cannot be used.
bool LoadScanRules(Output& out, const RunSettings& settings, std::unique_ptr<ScanRules>* scan_rules) {
  if (!settings.scan) return true;
  std::string message;
  if (!settings.scan_rules.empty()) {
    StatusOr<std::unique_ptr<ScanRules>> loaded = ScanRules::Load(settings.scan_rules);
    if (loaded.ok()) {
      *scan_rules = std::move(loaded).value();
      return true;
    }
    message = loaded.status().text();
  }
  // The message quotes the rules file, which may come from anyone.
  out.Message(std::string(kBullet) + "ERROR: Can not use the scan rules: " +
              (settings.scan_rules.empty() ? std::string(kOwnRulesName) + " not found" : DisplayName(message)) +
              "!");
  return false;
}

// The known list, read whole before any file is touched; null without
// Known. False after the message when it cannot be used.
bool LoadKnownList(Output& out, const RunSettings& settings, std::unique_ptr<KnownHashes>* known) {
  if (!settings.known) return true;
  StatusOr<KnownHashes> loaded = KnownHashes::Load(settings.known_list);
  if (loaded.ok()) {
    *known = std::make_unique<KnownHashes>(std::move(loaded).value());
    return true;
  }
  // A folder or a device is refused as the classic "access denied" (5).
  const std::string reason =
      KindOf(settings.known_list) == PathKind::kOther ? "not a regular file" : ErrorWords(loaded.code());
  out.Message(std::string(kBullet) + "ERROR: Can not use the known list " + DisplayName(settings.known_list) + ": " +
              reason + "! Code=" + std::to_string(loaded.code()));
  return false;
}

// Why the export file cannot be written, "" when it can: it must not be
// another of the run's own files.
std::string ExportRefusal(const RunSettings& settings, const RunFiles& run_files) {
  const std::optional<RunFileRole> role = run_files.RoleOf(settings.export_name);
  if (role && *role != RunFileRole::kExport)
    return std::string(kBullet) + "ERROR: Can not export the database to " + DisplayName(settings.export_name) +
           " (it is " + std::string(RoleText(*role)) + ")";
  return "";
}

// The refusals that stop a run before anything is opened for it; an exit
// code when it stops.
std::optional<int> RefuseBeforeOpening(Output& out, const RunSettings& settings, const FileDatabases& databases,
                                       const RunFiles& run_files) {
  if (!settings.database_found) out.Message(std::string(kBullet) + "Database not found using PATH statement!");
  const std::string refusal = CheckDatabaseFiles(settings, databases, run_files);
  if (!refusal.empty()) {
    out.Message(refusal);
    return 3;
  }
  if (settings.export_hashes) {
    const std::string export_refusal = ExportRefusal(settings, run_files);
    if (!export_refusal.empty()) {
      out.Message(export_refusal);
      return 5;
    }
  }
  if (settings.rename && !KernelRenamesWithoutReplacing()) {
    out.Message(std::string(kBullet) +
                "ERROR: The kernel cannot rename without replacing (renameat2, Linux 3.15)! Program halted.");
    return 1;
  }
  return std::nullopt;
}

// Loads the database that the context's database owner holds and merges
// into it, and shows Info; an exit code when the run ends there.
std::optional<int> PrepareDatabase(RunContext& context, const RunStart& start) {
  const ParameterStore& store = *context.store;
  const bool merge = store.Present("Merge");
  // A merge makes its target when there is none, as Add does.
  if (std::optional<int> stop = LoadDatabase(context, context.settings.add || merge)) return stop;
  if (merge) {
    if (std::optional<int> stop = MergeFromSource(context, store.StrValue("Merge"), start.program_path, start.env))
      return stop;
  }
  // An export is the whole run: the paths given are not walked.
  if (context.settings.export_hashes) return ExportHashes(context);
  context.events.RunReady();
  if (!store.Present("Info")) return std::nullopt;
  WriteInfoScreen(*context.out);
  return 0;
}

// The folder of Move: refused when it is no folder; with Del made when
// missing and opened with its journal, locked (without Del nothing is made:
// the run previews). False after the message when it cannot be used.
bool PrepareAsideFolder(Output& out, const RunSettings& settings, RunFiles& run_files,
                        std::unique_ptr<AsideFolder>* aside) {
  const std::string& folder = settings.move_directory;
  if (FileExists(folder) && !IsDirectory(folder)) {
    out.Message(std::string(kBullet) + "ERROR: Can not use the folder of -Move: " + DisplayName(folder) +
                " is no folder!");
    return false;
  }
  if (!settings.del) return true;
  StatusOr<std::unique_ptr<AsideFolder>> opened = AsideFolder::Open(folder);
  if (!opened.ok()) {
    out.Message(std::string(kBullet) + "ERROR: Can not create/open the folder of -Move: " + DisplayName(folder) +
                "! Code=" + std::to_string(opened.code()));
    return false;
  }
  *aside = std::move(opened).value();
  run_files.Refresh();  // the folder and the journal the open made
  return true;
}

// The refusal of a restore as the console shows it.
std::string RestoreRefusalText(const RestoreRefusal& refusal) {
  const std::string start = std::string(kBullet) + "ERROR: Can not restore from " + DisplayName(refusal.path);
  switch (refusal.reason) {
    case RestoreRefusal::Reason::kNotOwned:
      return start + ": it belongs to another user!";
    case RestoreRefusal::Reason::kWritableByOthers:
      return start + ": others may write to it!";
    case RestoreRefusal::Reason::kCannotOpen:
    case RestoreRefusal::Reason::kNone:
      break;
  }
  return start + "! Code=" + std::to_string(refusal.error);
}

// Restore: the files of the folder's journal go back; no database is
// loaded. The exit code of the run.
int RestoreAndEnd(Output& out, ParameterStore& store, const RunSettings& settings, RunFiles run_files) {
  JsonReport json;
  if (settings.json && !OpenJsonReport(out, settings, run_files, json)) return EndRun(out, 5);
  RunContext context(settings);
  context.store = &store;
  context.out = &out;
  context.json = &json;
  ConsolePrinter console(out, settings);
  JsonPrinter json_printer(json, settings);
  context.events.Listen(&console);
  if (json.open()) context.events.Listen(&json_printer);
  context.events.RunStarted(BeginningOf(store, settings, nullptr, nullptr));
  std::vector<std::string> under;
  for (int n = 1; n <= store.Strings(); ++n) under.push_back(ResolvedPath(store.Path(n), settings.start_directory));
  const double start = MonotonicSeconds();
  const RestoreRefusal refusal = RestoreFiles(settings.restore_directory, under, context.events,
                                              [&context] { return PollUserBreak(context); });
  if (refusal.reason != RestoreRefusal::Reason::kNone) {
    out.Message(RestoreRefusalText(refusal));
    return EndRun(out, 5);
  }
  const RunEnd end{CountersOf(context), MonotonicSeconds() - start, context.user_break, RunExitCode(context)};
  context.events.RunEnded(end);
  const int exit_code = RunExitCode(context);
  out.CloseLog();
  return EndRun(out, exit_code);
}

// The walk over the path arguments, told to the end.
int WeedAndEnd(RunContext& context) {
  DiscardKeys();
  const double walk_start = MonotonicSeconds();
  Weed(context);
  if (context.aside != nullptr) {
    if (Status synced = context.aside->Finish(); !synced.ok())
      context.events.Failed(RunFailure{RunFailure::Kind::kJournalWrite,
                                       context.aside->path() + "/" + kJournalName, synced.code()});
  }
  const RunEnd end{CountersOf(context), MonotonicSeconds() - walk_start, context.user_break, RunExitCode(context)};
  context.events.RunEnded(end);
  // The end's own lines may fail to reach the log or the report.
  return RunExitCode(context);
}

// The run from its decoded settings on: the database loaded, merged into,
// and the paths weeded, with every event told to the console, the
// statistics and the JSON report.
int RunWithSettings(Output& out, ParameterStore& store, const RunStart& start, const RunSettings& settings,
                    RunFiles run_files) {
  if (settings.restore) return RestoreAndEnd(out, store, settings, std::move(run_files));
  if (std::optional<int> refused = RefuseBeforeOpening(out, settings, FileDatabasesOfOptions(store, start), run_files))
    return EndRun(out, *refused);
  std::unique_ptr<AsideFolder> aside;
  if (!settings.move_directory.empty() && !PrepareAsideFolder(out, settings, run_files, &aside)) return EndRun(out, 5);
  JsonReport json;
  if (settings.json && !OpenJsonReport(out, settings, run_files, json)) return EndRun(out, 5);
  run_files.Add(settings.json_name, RunFileRole::kJsonReport);
  std::unique_ptr<ScanRules> scan_rules;
  if (!LoadScanRules(out, settings, &scan_rules)) return EndRun(out, 1);
  std::unique_ptr<KnownHashes> known;
  if (!LoadKnownList(out, settings, &known)) return EndRun(out, 1);
  ChecksumIndex index;
  ScannedContents scanned_contents;
  RunContext context(settings);
  context.run_files = std::move(run_files);
  context.scan_rules = scan_rules.get();
  if (scan_rules) context.scanned_contents = &scanned_contents;
  context.known = known.get();
  context.aside = aside.get();
  context.store = &store;
  context.out = &out;
  context.json = &json;
  context.index = &index;
  ConsolePrinter console(out, settings);
  JsonPrinter json_printer(json, settings, known.get());
  context.events.Listen(&console);
  if (json.open()) context.events.Listen(&json_printer);
  context.events.RunStarted(BeginningOf(store, settings, scan_rules.get(), known.get()));
  std::unique_ptr<ChecksumDatabase> database = OpenChecksumDatabase(context);
  if (!database) return EndRun(out, 3);
  context.database = database.get();
  const std::optional<int> stop = PrepareDatabase(context, start);
  int exit_code = stop ? *stop : WeedAndEnd(context);
  EndOfRunCleanup(context);
  // A run stopped early with a code of success (Info, an export, a break
  // in the load) still failed when something failed on the way: its log or
  // report could not be written, or its database is not there.
  if (stop && (exit_code == 0 || exit_code == 10) && CountersOf(context).errors > 0) exit_code = kExitFailed;
  return EndRun(out, exit_code);
}

int EasterEgg(Output& out) {
  out.Bell();
  out.ConsoleLine(HeaderLine("ZALT ruleZ u dudeZ! But not bad 4 ya' :-)", out.width()));
  out.Flush();
  SleepMilliseconds(3000);
  out.Bell();
  out.ConsoleLine("Entering the secret area ...");
  out.Flush();
  SleepMilliseconds(4000);
  return EndRun(out, 1);
}

// The help pages, with no options or with ? or help; false without them.
bool ShowHelp(Output& out, const ParameterStore& store) {
  if (store.Params() != 0 && !store.Present("?") && !store.Present("??") && !store.Present("help")) return false;
  out.ConsoleLine();
  if (store.Present("??")) {
    WriteGuruPage(out);
  } else {
    WriteUsagePage(out);
  }
  return true;
}

// From the options to the settings: the log opened, the banner shown, the
// presets applied and the run's own files named. An exit code when the run
// ends before it has settings (help, a log or preset refused).
std::optional<int> PrepareRun(Output& out, ParameterStore& store, RunStart& start, RunFiles* run_files) {
  out.ConsoleLine();
  // The log must not be one of the run's files: those the options name now.
  *run_files = RunFilesOfOptions(store, start);
  std::string log_name;
  if (store.Present("Log")) {
    log_name = LogNameOf(store.StrValue("Log"), start.start_directory);
    if (OpenLog(out, log_name, *run_files) != LogOpenResult::kOpened) return 5;
  }
  WriteBanner(out);
  if (ShowHelp(out, store)) return 2;

  std::mt19937 random(std::random_device{}());
  if (store.Present("Quick") || store.Present("Uniq")) {
    const EnvLookup env_any_case = [](const std::string& name) { return GetEnvIgnoreCase(name); };
    std::optional<std::string> scratch =
        ApplyPresets(store, out, start.start_directory, random, start.env, env_any_case);
    if (!scratch) return 9;
    start.scratch_database = *scratch;
    *run_files = RunFilesOfOptions(store, start);  // the scratch database is the run's
  }
  run_files->Add(log_name, RunFileRole::kLog);
  if (store.Present("Random")) start.random_counter = RandomCounterStart(random);
  return std::nullopt;
}

}  // namespace

int RunKyt(const std::vector<std::string>& arguments) {
  TerminalSession terminal;
  InstallCrashReport(VersionLine().c_str());
  RaiseOpenFileLimit();
  const bool terminal_out = StdoutIsTerminal();
  Output out(stdout, terminal_out, terminal_out && !GetEnv("NO_COLOR").has_value(), TerminalWidth());
  const std::string program_path = ProgramPath();
  ParameterStore store = ParameterStore::FromSources(
      GetEnvIgnoreCase(NamePart(program_path)).value_or(""), arguments);
  RunStart start;
  start.start_directory = CurrentDirectory();
  start.program_path = program_path;
  start.env = [](const std::string& name) { return GetEnv(name); };
  // Plain from the first byte: the banner and the log's error lines too.
  if (store.Present("StdOut")) out.UsePlainOutput();
  // A token that is no option of kyt, or a value an option cannot take,
  // stops the run before anything is read or written.
  if (std::optional<OptionRefusal> refused = store.Check(KytOptions())) {
    out.ConsoleLine();
    out.Message(RefusalMessage(*refused, UpCaseText(NamePart(program_path))));
    return EndRun(out, kExitRefused);
  }
  if (std::optional<std::string> conflict = ConflictRefusal(store)) {
    out.ConsoleLine();
    out.Message(*conflict);
    return EndRun(out, kExitRefused);
  }

  // One line for scripts and package tools, before anything else is shown.
  if (store.Present("Version")) {
    out.ConsoleLine(VersionLine());
    return EndRun(out, 0);
  }
  if (store.Present("HACKER") || store.Present("CRACK")) return EasterEgg(out);

  RunFiles run_files;
  if (std::optional<int> ended = PrepareRun(out, store, start, &run_files)) return EndRun(out, *ended);
  out.ConsoleLine();
  // A connection URI in the options may carry a password: never shown.
  out.Message(std::string(kBullet) + "Commandline: " + DisplayName(ShownCommandLine(store)));
  const RunSettings settings = DecodeSettings(store, start);
  return RunWithSettings(out, store, start, settings, std::move(run_files));
}

}  // namespace kyt
