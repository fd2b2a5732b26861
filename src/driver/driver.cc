#include "driver/driver.h"

#include <cstdlib>
#include <memory>
#include <random>

#include "console/format.h"
#include "console/output.h"
#include "console/paths.h"
#include "console/run_context.h"
#include "console/server_names.h"
#include "driver/run_setup.h"
#include "driver/screens.h"
#include "driver/statistics.h"
#include "engine/file_pair_database.h"
#include "engine/index.h"
#include "engine/merge.h"
#include "engine/server_database.h"
#include "engine/walk.h"
#include "kommando/parameter_store.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/terminal.h"

namespace kyt {
namespace {


// Every early end of a run goes through here: the terminal is restored and
// the log and output are flushed before the exit code is returned.
int EndRun(RunContext& context, int exit_code) {
  context.out->SetColour(Colour::kNormal);
  context.out->CloseLog();
  context.out->Flush();
  RestoreTerminal();
  return exit_code;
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
      out.Message("ERROR: Path " + argument + " not found!");
      out.Message("");
      continue;
    }
    std::string path = CurrentDirectory();
    if (path == "/") path.clear();
    out.Message(HeaderLine(ShortenPath(path, 22) + "  " + context.settings.file_set_label, out.width()));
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
      out.Message(refusal);
      return false;
    }
    shown = WithoutPassword(source_name);
    source = std::move(server);
  } else {
    DatabaseNames names =
        NamesOfDatabase(source_name, false, program_path, context.settings.start_directory, env);
    shown = names.database;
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
    out.Message(std::string(kBullet) + "ERROR: Can not merge the database " + shown + ": " + error);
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
  RaiseOpenFileLimit();
  const bool terminal_out = StdoutIsTerminal();
  Output out(stdout, terminal_out, terminal_out && !GetEnv("NO_COLOR").has_value(), TerminalWidth());
  if (!StdoutIsStream()) out.UseBlockBuffering();
  const std::string program_path = ProgramPath();
  ParameterStore store = ParameterStore::FromSources(
      GetEnvIgnoreCase(NamePart(program_path)).value_or(""), arguments);
  ChecksumIndex index;
  RunContext context;
  context.store = &store;
  context.out = &out;
  context.index = &index;
  context.settings.start_directory = CurrentDirectory();
  const EnvLookup env = [](const std::string& name) { return GetEnv(name); };
  const EnvLookup env_any_case = [](const std::string& name) { return GetEnvIgnoreCase(name); };
  // Plain from the first byte: the banner and the log's error lines too.
  context.settings.std_out = store.Present("StdOut");
  if (context.settings.std_out) out.UsePlainOutput();

  if (store.Present("HACKER") || store.Present("CRACK")) {
    out.Bell();
    out.ConsoleLine(HeaderLine("ZALT ruleZ u dudeZ! But not bad 4 ya' :-)", out.width()));
    out.Flush();
    SleepMilliseconds(3000);
    out.Bell();
    out.ConsoleLine("Entering the secret area ...");
    out.Flush();
    SleepMilliseconds(4000);
    return EndRun(context, 1);
  }

  out.ConsoleLine();
  if (store.Present("Log")) {
    // The log must not be a database file: those the options name now.
    DatabaseNames names = NamesOfDatabase(store.StrValue("Base"), store.Present("JPG"), program_path,
                                          context.settings.start_directory, env);
    std::vector<std::string> database_files = {names.database, names.list};
    if (IsServerName(store.StrValue("Base"))) database_files.clear();
    if (OpenLog(context, store.StrValue("Log"), database_files) != LogOpenResult::kOpened)
      return EndRun(context, 5);
  }
  WriteBanner(out);

  if (store.Params() == 0 || store.Present("?") || store.Present("help")) {
    out.ConsoleLine();
    if (store.Present("??")) {
      WriteGuruPage(out);
    } else {
      WriteUsagePage(out);
    }
    return EndRun(context, 2);
  }

  std::mt19937 random(std::random_device{}());
  context.counters = RunCounters();
  context.settings.renumber_counter = store.IntValue("Renumber");
  if (store.Present("Quick") || store.Present("Uniq")) {
    if (!ApplyPresets(context, random, env, env_any_case)) return EndRun(context, 9);
  }
  if (store.Present("Random")) context.settings.renumber_counter = RandomCounterStart(random);

  out.ConsoleLine();
  // A connection URI in the options may carry a password: never shown.
  out.Message(std::string(kBullet) + "Commandline: " + HidePasswords(store.TokenString()));
  DecodeSettings(store, &context.settings);
  // Quick and Uniq weed against their scratch file database, whatever Base says.
  if (context.settings.preset && IsServerName(context.settings.base))
    context.settings.base = context.scratch_database;
  context.user_break = false;
  DeriveDatabaseNames(context, program_path, env);
  std::string refusal = CheckDatabaseFiles(context.settings);
  if (!refusal.empty()) {
    out.Message(refusal);
    return EndRun(context, 3);
  }
  out.Message(std::string(kBullet) + "Creating hash tables using " + GroupThousands(kIndexBytes) +
              " bytes memory for " + GroupThousands(25165808) + " entries!");
  std::unique_ptr<ChecksumDatabase> database;
  const bool on_server = IsServerName(context.settings.base);
  if (on_server) {
    auto server = std::make_unique<ServerDatabase>(
        context.settings.base,
        context.settings.jpg ? ServerDatabase::Tables::kImages : ServerDatabase::Tables::kFiles, HostName(), index);
    std::string refusal;
    if (!server->Open(&refusal)) {
      out.Message(refusal);
      return EndRun(context, 3);
    }
    database = std::move(server);
  } else {
    database = std::make_unique<FilePairDatabase>(context.settings.database_name, context.settings.list_name, index);
  }
  context.database = database.get();
  const bool merge = store.Present("Merge");
  // A merge makes its target when there is none, as Add does.
  int64_t records = database->Load(context.settings.add || merge);
  ShowDatabaseNotices(context);
  if (on_server) {
    context.run_files.Learn({context.settings.log_name});
  } else {
    context.run_files.Learn({context.settings.database_name, context.settings.list_name, context.settings.log_name});
  }
  out.Message(std::string(kBullet) + "Checksum database used = " + context.settings.database_name + ", " +
              GroupThousands(records) + " entries");
  out.Message(std::string(kBullet) + "Filename database used = " + context.settings.list_name);
  if (context.settings.err_set)
    out.Message(std::string(kBullet) + "Switch /ERR: Setting ERRORLEVEL=" +
                GroupThousandsShort(context.settings.error_level));
  if (merge && !MergeFromSource(context, store.StrValue("Merge"), program_path, env)) {
    EndOfRunCleanup(context);
    return EndRun(context, 3);
  }
  context.settings.file_set_label =
      context.settings.all ? "(All files)" : "(Executables, Images, MS-Office, Sources)";
  out.ConsoleLine();

  if (store.Present("Info")) {
    WriteInfoScreen(out);
    EndOfRunCleanup(context);
    return EndRun(context, 0);
  }

  DiscardKeys();
  const double start = MonotonicSeconds();
  ScanPathArguments(context);
  context.elapsed_seconds = MonotonicSeconds() - start;
  if (context.user_break) out.Message(std::string(kBullet) + "Weeding process aborted due to user break!");
  StatisticsReport(context);
  EndOfRunCleanup(context);
  int exit_code = context.counters.duplicate_files != 0 ? 10 : 0;
  if (context.settings.err_set) exit_code = static_cast<uint8_t>(context.settings.error_level & 0xFF);
  return EndRun(context, exit_code);
}

}  // namespace kyt
