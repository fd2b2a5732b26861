#include "driver/driver.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "console/format.h"
#include "console/json_report.h"
#include "console/output.h"
#include "console/paths.h"
#include "console/run_context.h"
#include "console/server_names.h"
#include "driver/run_setup.h"
#include "driver/screens.h"
#include "driver/statistics.h"
#include "driver/version.h"
#include "engine/file_pair_database.h"
#include "engine/index.h"
#include "engine/merge.h"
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
  for (int n = 1; n <= store.Params(); ++n) shown += (n > 1 ? " " : "") + HidePasswords(store.Param(n));
  return shown;
}

// 10 when duplicates were found, else 0; with Err, the low 8 bits of its value.
int RunExitCode(const RunContext& context) {
  if (context.settings.err_set) return static_cast<uint8_t>(context.settings.error_level & 0xFF);
  return context.counters.duplicate_files != 0 ? 10 : 0;
}

// Why a checksum database is refused by its size: how many records it holds
// (or that it holds more than `limit`, when it is not known how many) and
// which bound `limit` is, the index's own or the memory's.
std::string TooLargeMessage(const std::string& database_name, int64_t records, int64_t limit) {
  const std::string holds = records > limit ? TrimLeft(GroupThousands(records)) + " records"
                                            : "more than " + TrimLeft(GroupThousands(limit)) + " records";
  const std::string where = limit == kMaxIndexRecords ? "in the index"
                                                      : "in the memory available (" +
                                                            std::to_string(kIndexBytesPerRecord) + " bytes a record)";
  return std::string(kBullet) + "ERROR: Checksum database too large: " + database_name + " holds " + holds +
         ", at most " + TrimLeft(GroupThousands(limit)) + " fit " + where + "! Program halted.";
}

void ScanPathArguments(RunContext& context) {
  const int paths = context.store->Strings();
  Output& out = *context.out;
  for (int n = 1; n <= paths; ++n) {
    if (context.user_break) break;
    std::string argument = context.store->Path(n);
    int error = 0;
    // The kernel resolves the path: ".." after a linked directory leads to
    // the parent of the link's target, as it does for ls, rm and find.
    const std::string& start = context.settings.start_directory;
    if (!ChangeDirectory(argument[0] == '/' ? argument : start + "/" + argument, &error)) {
      out.Message("ERROR: Path " + DisplayName(argument) + " not found!");
      out.Message("");
      if (context.json)
        context.json->Write(JsonNotice(JsonNoticeKind::kError, "Path " + argument + " not found!", argument, error));
      continue;
    }
    std::string path = CurrentDirectory();
    if (path == "/") path.clear();
    out.Message(HeaderLine(ShortenPath(DisplayName(path), 22) + "  " + context.settings.file_set_label, out.width()));
    LocalTime now = LocalNow();
    out.Message(std::string(kBullet) + "Scan started at " + DateText(now) + "  [" + TimeOfDayText(now) + "]");
    WalkDirectory(context, path);
    out.ClearToEndOfLine();
    out.ConsoleLine();
  }
}

// Merges the database that `source_name` names (a file database or a
// server URI) into the run's database. False, after the message, when the
// source cannot be opened or read.
bool MergeFromSource(RunContext& context, const std::string& source_name, const std::string& program_path,
                     const EnvLookup& env) {
  Output& out = *context.out;
  ChecksumIndex unused_index;  // the source is read, never loaded
  std::unique_ptr<ChecksumDatabase> source;
  std::string shown;
  if (IsServerName(source_name)) {
    const auto tables = context.settings.jpg ? ServerDatabase::Tables::kImages : ServerDatabase::Tables::kFiles;
    auto server = std::make_unique<ServerDatabase>(source_name, tables, HostName(), unused_index);
    std::string refusal;
    if (!server->Open(&refusal)) {
      out.Message(DisplayName(refusal));  // it quotes the server's words
      return false;
    }
    shown = DisplayName(WithoutPassword(source_name));
    source = std::move(server);
  } else {
    DatabaseNames names =
        NamesOfDatabase(source_name, false, program_path, context.settings.start_directory, env);
    shown = DisplayName(names.database);
    source = std::make_unique<FilePairDatabase>(names.database, names.list, unused_index);
  }
  MergeCounts counts;
  std::vector<DatabaseNotice> notices;
  std::string error;
  const bool read = source_name.empty() ? (error = "no database given", false)
                                        : MergeDatabase(*source, *context.database, *context.index, &counts,
                                                        &notices, &error);
  ShowNotices(out, notices, context.settings);
  if (!read) {
    out.Message(std::string(kBullet) + "ERROR: Can not merge the database " + shown + ": " + DisplayName(error));
    return false;
  }
  out.Message(std::string(kBullet) + "Merged " + shown + ": " + TrimLeft(GroupThousands(counts.read)) +
              " records read, " + TrimLeft(GroupThousands(counts.added)) + " added, " +
              TrimLeft(GroupThousands(counts.known)) + " already known");
  return true;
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
  const EnvLookup env_any_case = [](const std::string& name) { return GetEnvIgnoreCase(name); };
  // Plain from the first byte: the banner and the log's error lines too.
  if (store.Present("StdOut")) out.UsePlainOutput();

  // One line for scripts and package tools, before anything else is shown.
  if (store.Present("Version")) {
    out.ConsoleLine(VersionLine());
    return EndRun(out, 0);
  }

  if (store.Present("HACKER") || store.Present("CRACK")) {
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

  out.ConsoleLine();
  // The log must not be one of the run's files: those the options name now.
  RunFiles run_files = RunFilesOfOptions(store, start);
  std::string log_name;
  if (store.Present("Log")) {
    log_name = LogNameOf(store.StrValue("Log"), start.start_directory);
    if (OpenLog(out, log_name, run_files) != LogOpenResult::kOpened) return EndRun(out, 5);
  }
  WriteBanner(out);

  if (store.Params() == 0 || store.Present("?") || store.Present("help")) {
    out.ConsoleLine();
    if (store.Present("??")) {
      WriteGuruPage(out);
    } else {
      WriteUsagePage(out);
    }
    return EndRun(out, 2);
  }

  std::mt19937 random(std::random_device{}());
  if (store.Present("Quick") || store.Present("Uniq")) {
    std::optional<std::string> scratch =
        ApplyPresets(store, out, start.start_directory, random, start.env, env_any_case);
    if (!scratch) return EndRun(out, 9);
    start.scratch_database = *scratch;
    run_files = RunFilesOfOptions(store, start);  // the scratch database is the run's
  }
  run_files.Add(log_name, RunFileRole::kLog);
  if (store.Present("Random")) start.random_counter = RandomCounterStart(random);

  out.ConsoleLine();
  // A connection URI in the options may carry a password: never shown.
  out.Message(std::string(kBullet) + "Commandline: " + DisplayName(ShownCommandLine(store)));
  const RunSettings settings = DecodeSettings(store, start);
  if (!settings.database_found) out.Message(std::string(kBullet) + "Database not found using PATH statement!");
  std::string refusal = CheckDatabaseFiles(settings, run_files);
  if (!refusal.empty()) {
    out.Message(refusal);
    return EndRun(out, 3);
  }
  if (settings.rename && !KernelRenamesWithoutReplacing()) {
    out.Message(std::string(kBullet) +
                "ERROR: The kernel cannot rename without replacing (renameat2, Linux 3.15)! Program halted.");
    return EndRun(out, 1);
  }
  JsonReport json;
  if (settings.json && !OpenJsonReport(out, settings, run_files, json)) return EndRun(out, 5);
  run_files.Add(settings.json_name, RunFileRole::kJsonReport);
  // The rules compile before any file is touched.
  std::unique_ptr<ScanRules> scan_rules;
  if (settings.scan) {
    std::string message;
    if (!settings.scan_rules.empty()) scan_rules = ScanRules::Load(settings.scan_rules, &message);
    if (!scan_rules) {
      // The message quotes the rules file, which may come from anyone.
      out.Message(std::string(kBullet) + "ERROR: Can not use the scan rules: " +
                  (settings.scan_rules.empty() ? std::string(kOwnRulesName) + " not found" : DisplayName(message)) +
                  "!");
      return EndRun(out, 1);
    }
  }
  ChecksumIndex index;
  ScannedContents scanned_contents;
  RunContext context(settings);
  context.run_files = std::move(run_files);
  context.scan_rules = scan_rules.get();
  if (scan_rules) context.scanned_contents = &scanned_contents;
  context.store = &store;
  context.out = &out;
  context.index = &index;
  if (settings.json) context.json = &json;
  out.Message(std::string(kBullet) + "Creating hash tables using " + GroupThousands(kIndexBytes) +
              " bytes memory for " + GroupThousands(25165808) + " entries!");
  std::unique_ptr<ChecksumDatabase> database;
  const bool on_server = IsServerName(settings.base);
  if (on_server) {
    auto server = std::make_unique<ServerDatabase>(
        settings.base, settings.jpg ? ServerDatabase::Tables::kImages : ServerDatabase::Tables::kFiles, HostName(),
        index);
    std::string server_refusal;
    if (!server->Open(&server_refusal)) {
      out.Message(DisplayName(server_refusal));  // it quotes the server's words
      return EndRun(out, 3);
    }
    database = std::move(server);
  } else {
    database = std::make_unique<FilePairDatabase>(settings.database_name, settings.list_name, index);
  }
  context.database = database.get();
  const bool merge = store.Present("Merge");
  LoadControl load_control;
  load_control.max_records = IndexRecordLimit(AvailableMemoryBytes());
  load_control.break_requested = [&context] { return PollUserBreak(context); };
  // A merge makes its target when there is none, as Add does.
  const LoadResult loaded = database->Load(settings.add || merge, load_control);
  const int64_t records = loaded.records;
  ShowDatabaseNotices(context);
  if (loaded.outcome == LoadResult::Outcome::kTooLarge) {
    out.Message(TooLargeMessage(settings.database_name, loaded.records, load_control.max_records));
    EndOfRunCleanup(context);
    return EndRun(out, 1);
  }
  if (loaded.outcome == LoadResult::Outcome::kBroken) {
    // Nothing is weeded against a part of the database.
    out.Message(std::string(kBullet) + "Weeding process aborted due to user break!");
    EndOfRunCleanup(context);
    return EndRun(out, RunExitCode(context));
  }
  // Without the whole index every known file would pass as new.
  if (index.memory_short()) {
    out.Message(std::string(kBullet) + "ERROR: Not enough memory for the hash tables! Program halted.");
    EndOfRunCleanup(context);
    return EndRun(out, 1);
  }
  context.run_files.Refresh();  // a database that the load created
  out.Message(std::string(kBullet) + "Checksum database used = " + DisplayName(settings.database_name) + ", " +
              GroupThousands(records) + " entries");
  out.Message(std::string(kBullet) + "Filename database used = " + DisplayName(settings.list_name));
  if (scan_rules) {
    // Larger files are read for their checksum only: the user should know.
    const uint64_t limit = scan_rules->SizeLimit();
    out.Message(std::string(kBullet) + "Scan rules used = " + DisplayName(settings.scan_rules) + ", " +
                GroupThousands(scan_rules->RuleCount()) + " rules" +
                (limit == ScanRules::kNoSizeLimit
                     ? ""
                     : ", files up to " + GroupThousands(static_cast<int64_t>(limit)) + " bytes"));
  }
  if (settings.err_set)
    out.Message(std::string(kBullet) + "Switch /ERR: Setting ERRORLEVEL=" +
                GroupThousandsShort(settings.error_level));
  if (merge && !MergeFromSource(context, store.StrValue("Merge"), program_path, start.env)) {
    EndOfRunCleanup(context);
    return EndRun(out, 3);
  }
  out.ConsoleLine();

  if (store.Present("Info")) {
    WriteInfoScreen(out);
    EndOfRunCleanup(context);
    return EndRun(out, 0);
  }

  DiscardKeys();
  const double walk_start = MonotonicSeconds();
  ScanPathArguments(context);
  context.elapsed_seconds = MonotonicSeconds() - walk_start;
  if (context.user_break) out.Message(std::string(kBullet) + "Weeding process aborted due to user break!");
  StatisticsReport(out, context.counters, context.elapsed_seconds, settings.scan);
  EndOfRunCleanup(context);
  const int exit_code = RunExitCode(context);
  if (context.json) context.json->Write(JsonEnd(context.counters, context.elapsed_seconds, context.user_break, exit_code));
  return EndRun(out, exit_code);
}

}  // namespace kyt
