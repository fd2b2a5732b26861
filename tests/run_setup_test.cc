/*
 * Checks the steps between the command line and the start of a run, and the cleanup at its end.
 * Most tests walk a table: a case gets a fresh scratch directory, "<root>" in its texts is
 * replaced by that directory, and the results are compared with the expected paths, tokens or
 * console text. The order of the steps matters: ApplyPresets adds options to the parameter store
 * and chooses a scratch database, DecodeSettings turns the store and that name into settings, and
 * EndOfRunCleanup acts on those settings through the run context. Environments are passed in as
 * lookup functions, so the expected results do not hang on the variables of the calling process.
 */
#include "driver/run_setup.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console/output.h"
#include "engine/index.h"
#include "kommando/parameter_store.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "support/capture.h"

namespace kyt {
namespace {

using testing::MemoryStream;
using testing::PutFile;
using testing::ScratchDir;

const std::string kBullet = "\xE2\x96\xA0";
// The opening part has 15 characters, so with 63 dashes the line is 78 long.
const std::string kErrorHeader = "----=[ Error ]=" + std::string(63, '-');

// Replaces every "<root>" by the scratch directory.
std::string Rooted(const std::string& text, const std::string& root) {
  std::string result = text;
  // The 6 is the length of "<root>". The search goes on from the start of the inserted text, so
  // root itself must not contain the marker, or the loop would not end.
  for (size_t at = result.find("<root>"); at != std::string::npos; at = result.find("<root>", at))
    result.replace(at, 6, root);
  return result;
}

// An environment of exactly the given variables, names compared exactly.
EnvLookup EnvOf(const std::map<std::string, std::string>& variables) {
  // The map is captured by copy because callers pass temporaries; a reference would dangle as soon
  // as the lookup is used later.
  return [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The same, names compared without regard to letter case.
EnvLookup EnvOfAnyCase(const std::map<std::string, std::string>& variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    // The map is ordered by exact name, so a lookup that ignores case has to walk it. If two names
    // differ in case alone, the first in map order answers.
    for (const auto& [key, value] : variables)
      if (key.size() == name.size() && ::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::nullopt;
  };
}

// Everything a run-setup step needs but the store: a start directory
// <root>/work, the program at <root>/bin/kyt, and output captured in memory.
class SetupRun {
 public:
  // Members are initialised in the order of their declaration: settings before context, and
  // console_ before out_, which writes to its stream. The output and the index come after context,
  // so their addresses are set in the body. As context points into this object, a copy would still
  // refer to the original's members.
  SetupRun() : context(settings), out_(console_.stream(), false, false, 80) {
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "tmpdir");
    context.out = &out_;
    context.index = &index_;
    settings.start_directory = root_ / "work";
  }

  const std::string& root() const { return root_.path(); }
  std::string start() const { return root_ / "work"; }
  std::string program() const { return root_ / "bin/kyt"; }
  std::string Console() { return console_.Text(); }
  Output& out() { return out_; }
  // What the driver knows before decoding, with `env` as the environment.
  RunStart Start(const EnvLookup& env, const std::string& scratch_database = "") const {
    RunStart run_start;
    run_start.start_directory = start();
    run_start.program_path = program();
    run_start.env = env;
    run_start.scratch_database = scratch_database;
    return run_start;
  }

  // Public because a test assigns the decoded settings here after context was built on this
  // object. It must stay declared before context.
  RunSettings settings;
  RunContext context;

 private:
  ScratchDir root_;
  // Must stay declared before out_, which is constructed with its stream and is destroyed before
  // it.
  MemoryStream console_;
  Output out_;
  ChecksumIndex index_;
};

// Puts the process back into the directory it was in.
class KeepCurrentDirectory {
 public:
  KeepCurrentDirectory() : directory_(CurrentDirectory()) {}
  // A destructor cannot use the ASSERT macros of GoogleTest, so a failed return is reported with
  // EXPECT.
  ~KeepCurrentDirectory() { EXPECT_TRUE(ChangeDirectory(directory_).ok()); }

 private:
  std::string directory_;
};

// --- FindAlongPath -------------------------------------------------------

TEST(RunSetup, FindAlongPath) {
  // The expected order of the search is the start directory, the program's directory, the PATH
  // entries from left to right, and last the kyt folder under XDG_DATA_HOME, or under
  // ~/.local/share if that variable is unset or empty. The first regular file wins. Most cases put
  // the file in two places and expect the earlier one.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the root
    std::vector<std::string> directories;
    std::map<std::string, std::string> env;
    std::string wanted;
    bool found;
    std::string path;
  };
  // Some cases name PATH directories that are not made, such as p2 in "PATH later entry": the
  // search must go on past them. The empty entries in "::<root>/p1:" are skipped as well. The
  // letter case test presumes a file system that tells KYT.DAT from kyt.dat.
  const Case cases[] = {
      {"current directory beats the program's",
       {"work/kyt.dat", "bin/kyt.dat"}, {}, {}, "kyt.dat", true, "<root>/work/kyt.dat"},
      {"program's directory beats PATH",
       {"bin/kyt.dat", "p1/kyt.dat"}, {}, {{"PATH", "<root>/p1"}}, "kyt.dat", true, "<root>/bin/kyt.dat"},
      {"PATH from left to right",
       {"p1/kyt.dat", "p2/kyt.dat"}, {}, {{"PATH", "<root>/p2:<root>/p1"}}, "kyt.dat", true,
       "<root>/p2/kyt.dat"},
      {"PATH later entry",
       {"p1/kyt.dat"}, {}, {{"PATH", "<root>/p2:<root>/p1"}}, "kyt.dat", true, "<root>/p1/kyt.dat"},
      {"empty PATH entries passed over",
       {"p1/kyt.dat"}, {}, {{"PATH", "::<root>/p1:"}}, "kyt.dat", true, "<root>/p1/kyt.dat"},
      {"PATH beats the data directory",
       {"p1/kyt.dat", "xdg/kyt/kyt.dat"}, {}, {{"PATH", "<root>/p1"}, {"XDG_DATA_HOME", "<root>/xdg"}},
       "kyt.dat", true, "<root>/p1/kyt.dat"},
      {"XDG_DATA_HOME/kyt",
       {"xdg/kyt/kyt.dat", "home/.local/share/kyt/kyt.dat"}, {},
       {{"XDG_DATA_HOME", "<root>/xdg"}, {"HOME", "<root>/home"}}, "kyt.dat", true, "<root>/xdg/kyt/kyt.dat"},
      {"~/.local/share/kyt without XDG_DATA_HOME",
       {"home/.local/share/kyt/kyt.dat"}, {}, {{"HOME", "<root>/home"}}, "kyt.dat", true,
       "<root>/home/.local/share/kyt/kyt.dat"},
      {"empty XDG_DATA_HOME counts as unset",
       {"home/.local/share/kyt/kyt.dat"}, {}, {{"HOME", "<root>/home"}, {"XDG_DATA_HOME", ""}}, "kyt.dat",
       true, "<root>/home/.local/share/kyt/kyt.dat"},
      {"a directory of that name is passed over",
       {"bin/kyt.dat"}, {"work/kyt.dat"}, {}, "kyt.dat", true, "<root>/bin/kyt.dat"},
      {"a name with a directory part",
       {"p1/db/kyt.dat", "p1/kyt.dat"}, {}, {{"PATH", "<root>/p1"}}, "db/kyt.dat", true,
       "<root>/p1/db/kyt.dat"},
      {"letter case counts", {"bin/KYT.DAT"}, {}, {}, "kyt.dat", false, "kyt.dat"},
      {"not found", {"elsewhere/kyt.dat"}, {}, {{"PATH", "<root>/p1"}, {"HOME", "<root>/home"}}, "kyt.dat",
       false, "kyt.dat"},
      {"not found keeps the name as given", {}, {}, {}, "db/kyt.dat", false, "db/kyt.dat"},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps the files of one case from being found by the next.
    ScratchDir root;
    std::filesystem::create_directories(root / "work");
    for (const auto& file : c.files) PutFile(root / file);
    for (const auto& directory : c.directories) std::filesystem::create_directories(root / directory);
    std::map<std::string, std::string> env;
    for (const auto& [key, value] : c.env) env[key] = Rooted(value, root.path());
    // The program is given as a path to bin/kyt, though no such file is made; the search needs
    // just the directory part of it.
    FoundFile result = FindAlongPath(c.wanted, root / "bin/kyt", root / "work", EnvOf(env));
    EXPECT_EQ(result.found, c.found) << c.name;
    // When nothing is found, the path is the wanted name unchanged, not a full path. Rooted leaves
    // such a name as it is, since it has no marker.
    EXPECT_EQ(result.path, Rooted(c.path, root.path())) << c.name;
  }
}

// --- The database names ----------------------------------------------------

TEST(RunSetup, DecodeSettingsNamesTheDatabase) {
  // A database name without an extension gets ".DAT", and the list name is the database name with
  // its last extension replaced by ".lst". So db.v2.dat gives db.v2.lst, while .hidden, whose
  // leading dot does not count, gives .hidden.DAT and .hidden.lst. Relative names start at the
  // start directory.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> files;  // relative to the root
    std::string database;
    std::string list;
    // A database named by Base or JPG counts as found even if no such file exists, because no
    // search is made for it. Just the default name kyt.dat is searched for; if that fails, it is
    // placed in the start directory.
    bool found;  // false: the search along the path found none
  };
  const Case cases[] = {
      {"Base=mydb", {"-Base=mydb"}, {}, "<root>/work/mydb.DAT", "<root>/work/mydb.lst", true},
      {"Base=../db: the dot of a directory is no extension", {"-Base=../db"}, {}, "<root>/db.DAT",
       "<root>/db.lst", true},
      {"Base=./notes: the existing file notes is not taken", {"-Base=./notes"}, {"work/notes"},
       "<root>/work/notes.DAT", "<root>/work/notes.lst", true},
      {"a dot in a directory name", {"-Base=v1.2/db"}, {}, "<root>/work/v1.2/db.DAT", "<root>/work/v1.2/db.lst",
       true},
      {"a leading dot is no extension", {"-Base=.hidden"}, {}, "<root>/work/.hidden.DAT",
       "<root>/work/.hidden.lst", true},
      {"the list replaces the last extension only", {"-Base=db.v2.dat"}, {}, "<root>/work/db.v2.dat",
       "<root>/work/db.v2.lst", true},
      {"Base keeps its case", {"-Base=Data/MyDb.Dat"}, {}, "<root>/work/Data/MyDb.Dat",
       "<root>/work/Data/MyDb.lst", true},
      {"absolute Base", {"-Base=<root>/abs/x.dat"}, {}, "<root>/abs/x.dat", "<root>/abs/x.lst", true},
      {"JPG wins over Base", {"-JPG", "-Base=other"}, {}, "<root>/work/KYT_JPG.DAT",
       "<root>/work/KYT_JPG.lst", true},
      {"found beside the program", {}, {"bin/kyt.dat"}, "<root>/bin/kyt.dat", "<root>/bin/kyt.lst", true},
      {"found in the start directory", {}, {"work/kyt.dat", "bin/kyt.dat"}, "<root>/work/kyt.dat",
       "<root>/work/kyt.lst", true},
      {"nothing found", {}, {}, "<root>/work/kyt.dat", "<root>/work/kyt.lst", false},
  };
  for (const auto& c : cases) {
    SetupRun run;
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(Rooted(argument, run.root()));
    ParameterStore store = ParameterStore::FromSources("", arguments);
    // The files must be there before the decoding, which looks for kyt.dat on disk. The case of
    // the existing file notes shows that it must not change the name that Base gives.
    for (const auto& file : c.files) PutFile(run.root() + "/" + file);
    // HOME points into the scratch root, where no case puts a database, so the last place of the
    // search is tried and stays empty.
    const RunSettings settings = DecodeSettings(store, run.Start(EnvOf({{"HOME", run.root() + "/home"}})));
    EXPECT_EQ(settings.database_name, Rooted(c.database, run.root())) << c.name;
    EXPECT_EQ(settings.list_name, Rooted(c.list, run.root())) << c.name;
    EXPECT_EQ(settings.database_found, c.found) << c.name;
  }
}

// The settings that exact option names decide: FileShort implies File, a
// longer word never answers a shorter option, every Exdir counts (the root
// excluding nothing), and Threads without the option is the default.
TEST(RunSetup, DecodeSettingsSwitchesAndExdirs) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool file;
    bool file_short;
    // kReadersChosen is the value for a run without a thread count of its own. Switching Threads
    // off must give it back, even after -Threads=3.
    int threads;
    std::vector<std::string> exdirs;  // full paths
  };
  // A switched-off option drops what came before it: -FileShort- also takes back the implied File,
  // and -Exdir- clears the list. Relative directories start at the start directory, so "a" becomes
  // <root>/work/a.
  const Case cases[] = {
      {"nothing", {}, false, false, kReadersChosen, {}},
      {"File", {"-File"}, true, false, kReadersChosen, {}},
      {"FileShort implies File", {"-FileShort"}, true, true, kReadersChosen, {}},
      {"FileShort switched off", {"-FileShort", "-FileShort-"}, false, false, kReadersChosen, {}},
      {"Threads=3", {"-Threads=3"}, false, false, 3, {}},
      {"Threads switched off", {"-Threads=3", "-Threads-"}, false, false, kReadersChosen, {}},
      {"two Exdir", {"-Exdir=a", "--exdir:<root>/b"}, false, false, kReadersChosen,
       {"<root>/work/a", "<root>/b"}},
      {"the root excludes nothing", {"-Exdir=/", "-Exdir=c"}, false, false, kReadersChosen,
       {"<root>/work/c"}},
      {"Exdir switched off", {"-Exdir=a", "-Exdir-"}, false, false, kReadersChosen, {}},
  };
  for (const auto& c : cases) {
    SetupRun run;
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(Rooted(argument, run.root()));
    const ParameterStore store = ParameterStore::FromSources("", arguments);
    // Of the directories named in the cases, b alone is made here besides the root. The check of
    // the identity below relies on this: a and c must be reported as not found.
    std::filesystem::create_directories(run.root() + "/b");
    const RunSettings settings = DecodeSettings(store, run.Start(EnvOf({{"HOME", run.root() + "/home"}})));
    EXPECT_EQ(settings.file, c.file) << c.name;
    EXPECT_EQ(settings.file_short, c.file_short) << c.name;
    EXPECT_EQ(settings.threads, c.threads) << c.name;
    // The paths are compared in the order of the options, so the list must neither be sorted nor
    // lose an entry.
    std::vector<std::string> exdirs;
    for (const ExcludedDirectory& excluded : settings.exdirs) exdirs.push_back(excluded.path);
    std::vector<std::string> expected;
    for (const auto& exdir : c.exdirs) expected.push_back(Rooted(exdir, run.root()));
    EXPECT_EQ(exdirs, expected) << c.name;
    // A directory that exists is known by its identity as well.
    for (const ExcludedDirectory& excluded : settings.exdirs)
      EXPECT_EQ(excluded.found, excluded.path == run.root() + "/b") << c.name << ": " << excluded.path;
  }
}

// --- RunFilesOfOptions -----------------------------------------------------

TEST(RunSetup, RunFilesOfOptions) {
  // Every pair in own must be known with exactly that role, and the names in not_own must have
  // none. The second list holds near misses, such as the default kyt.dat when Base names another
  // database.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string scratch;  // the scratch database that the presets chose, "" before them
    std::vector<std::pair<std::string, RunFileRole>> own;
    std::vector<std::string> not_own;
  };
  const Case cases[] = {
      {"base, merge source and rules",
       {"-Base=db.dat", "-Merge=<root>/src/s5.dat", "-Scan=rules.yar"}, "",
       {{"<root>/work/db.dat", RunFileRole::kDatabase}, {"<root>/work/db.lst", RunFileRole::kDatabase},
        {"<root>/src/s5.dat", RunFileRole::kMergeSource}, {"<root>/src/s5.lst", RunFileRole::kMergeSource},
        {"<root>/work/rules.yar", RunFileRole::kScanRules}},
       {"<root>/work/kyt.dat", "<root>/work/s5.lst"}},
      {"a merge source without extension", {"-Base=db.dat", "-Merge=s5"}, "",
       {{"<root>/work/s5.DAT", RunFileRole::kMergeSource}, {"<root>/work/s5.lst", RunFileRole::kMergeSource}},
       {"<root>/work/s5.dat"}},
      {"servers name no files", {"-Base=postgresql://h/db", "-Merge=postgres://h/x"}, "", {},
       {"<root>/work/kyt.dat", "<root>/work/x.lst"}},
      {"a merge and a scan without values", {"-Base=db.dat", "-Merge", "-Scan"}, "",
       {{"<root>/work/db.dat", RunFileRole::kDatabase}}, {"<root>/work/kyt.yar"}},
      {"JPG", {"-JPG", "-Base=db.dat"}, "", {{"<root>/work/KYT_JPG.DAT", RunFileRole::kDatabase}},
       {"<root>/work/db.dat"}},
      {"a preset on a server, after the presets", {"-Quick", "-Base=postgresql://h/db"}, "<root>/tmpdir/kyt_0001.dat",
       {{"<root>/tmpdir/kyt_0001.dat", RunFileRole::kDatabase}, {"<root>/tmpdir/kyt_0001.lst", RunFileRole::kDatabase}},
       {}},
  };
  for (const auto& c : cases) {
    SetupRun run;
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(Rooted(argument, run.root()));
    ParameterStore store = ParameterStore::FromSources("", arguments);
    // None of the named files is created, so the roles are found by name alone, as they must be
    // for files that the run has yet to make.
    const RunFiles files = RunFilesOfOptions(store, run.Start(EnvOf({}), Rooted(c.scratch, run.root())));
    for (const auto& [name, role] : c.own) EXPECT_EQ(files.RoleOf(Rooted(name, run.root())), role) << c.name << ": " << name;
    for (const auto& name : c.not_own) EXPECT_EQ(files.RoleOf(Rooted(name, run.root())), std::nullopt) << c.name << ": " << name;
  }
}

// --- OpenLog ---------------------------------------------------------------

TEST(RunSetup, OpenLog) {
  // The two failures are told apart: a missing parent directory gives kCannotWrite, and a name
  // that is itself a directory gives kCannotPrepare. Each has its own console message, which shows
  // the full path.
  struct Case {
    const char* name;
    std::string log_option;
    std::vector<std::string> directories;  // relative to the root
    LogOpenResult result;
    std::string log_name;
    std::string console;
  };
  const Case cases[] = {
      {"bare Log", "-Log", {}, LogOpenResult::kOpened, "<root>/work/KYT.LOG", ""},
      {"empty value", "-Log=", {}, LogOpenResult::kOpened, "<root>/work/KYT.LOG", ""},
      {"relative name", "-Log=run.log", {}, LogOpenResult::kOpened, "<root>/work/run.log", ""},
      {"name keeps its case", "-Log=<root>/Logs/Run.Log", {"Logs"}, LogOpenResult::kOpened,
       "<root>/Logs/Run.Log", ""},
      {"missing directory", "-Log=nodir/x.log", {}, LogOpenResult::kCannotWrite, "<root>/work/nodir/x.log",
       "ERROR: Can not write to LOG file: <root>/work/nodir/x.log\n"},
      {"a directory as log", "-Log=sub", {"work/sub"}, LogOpenResult::kCannotPrepare, "<root>/work/sub",
       "ERROR: Can not create/open LOG file: <root>/work/sub\n"},
  };
  for (const auto& c : cases) {
    SetupRun run;
    for (const auto& directory : c.directories) std::filesystem::create_directories(run.root() + "/" + directory);
    ParameterStore store = ParameterStore::FromSources("", {Rooted(c.log_option, run.root())});
    std::string log_name = Rooted(c.log_name, run.root());
    // The older text lets the check below tell a log that starts anew from one that is appended
    // to. It is written just for the cases that open, since the failing ones need their path
    // absent or taken by a directory.
    if (c.result == LogOpenResult::kOpened) PutFile(log_name, "an older run\n");

    // The name is worked out first and then opened, as two separate steps. A bare -Log and an
    // empty value both lead to KYT.LOG in the start directory.
    EXPECT_EQ(LogNameOf(store.StrValue("Log"), run.start()), log_name) << c.name;
    EXPECT_EQ(OpenLog(run.out(), log_name, {}), c.result) << c.name;
    run.out().Message("first line");
    // The log is closed before it is read back, so that buffered text has reached the file.
    run.out().CloseLog();
    // The message must reach the console even when the log could not be opened; the error text
    // then stands before it.
    EXPECT_EQ(run.Console(), Rooted(c.console, run.root()) + "first line\n") << c.name;
    if (c.result == LogOpenResult::kOpened) {
      // The log starts anew with each run.
      EXPECT_EQ(testing::ReadWhole(log_name), "first line\n") << c.name;
    } else {
      EXPECT_FALSE(run.out().log_open()) << c.name;
    }
  }
}

// --- ApplyPresets ----------------------------------------------------------

TEST(RunSetup, ApplyPresets) {
  // A preset appends its options to those of the user, together with "." as the path to scan and a
  // -BASE with the scratch name. The scratch directory is taken from TMPDIR, then from tmp in any
  // letter case, then it is /tmp. A preset given along with a path is refused.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;  // TMPDIR, looked up exactly
    std::map<std::string, std::string> env_any_case;
    bool accepted;
    // The token string with "<scratch>" for the scratch database.
    std::string tokens;
    // Where the scratch name must lie. The directory need not exist: neither tmpvar nor
    // work/scratch is made, as the step chooses a name and creates no file.
    std::string scratch_directory;
    std::string console;
    // Whether Del is in force afterwards, which the tokens alone do not show: with -Quick -Del-
    // the preset still appends -DEL, yet the user's switching off holds.
    bool deletes;
  };
  const std::string mixing =
      kErrorHeader + "\nOption /QUICK and /UNIQ can not be mixed with paths/directories!\n";
  // An option the user has already given is not added again, whatever its letter case: -all keeps
  // -ALL out. The preset's -BASE is the exception and follows even after -Base=mydb. The relative
  // "scratch/" is taken from the start directory and loses its slash, giving <root>/work/scratch.
  const Case cases[] = {
      {"Quick", {"-Quick"}, {{"TMPDIR", "<root>/tmpdir"}}, {}, true,
       "-Quick . -ALL -RANDOM -DEL -ADD -BASE=<scratch> -DIR", "<root>/tmpdir", "", true},
      {"Uniq has no Random", {"-Uniq"}, {{"TMPDIR", "<root>/tmpdir"}}, {}, true,
       "-Uniq . -ALL -DEL -ADD -BASE=<scratch> -DIR", "<root>/tmpdir", "", true},
      {"Quick -Del- keeps deletion off", {"-Quick", "-Del-"}, {{"TMPDIR", "<root>/tmpdir"}}, {}, true,
       "-Quick -Del- . -ALL -RANDOM -DEL -ADD -BASE=<scratch> -DIR", "<root>/tmpdir", "", false},
      {"user's options stay first", {"-uniq", "-all", "-Base=mydb"}, {{"TMPDIR", "<root>/tmpdir"}}, {}, true,
       "-uniq -all -Base=mydb . -DEL -ADD -BASE=<scratch> -DIR", "<root>/tmpdir", "", true},
      {"TMPDIR beats tmp", {"-Quick"}, {{"TMPDIR", "<root>/tmpdir"}}, {{"Tmp", "<root>/tmpvar"}}, true,
       "-Quick . -ALL -RANDOM -DEL -ADD -BASE=<scratch> -DIR", "<root>/tmpdir", "", true},
      {"tmp in any case", {"-Quick"}, {}, {{"TMP", "<root>/tmpvar"}}, true,
       "-Quick . -ALL -RANDOM -DEL -ADD -BASE=<scratch> -DIR", "<root>/tmpvar", "", true},
      {"relative TMPDIR", {"-Uniq"}, {{"TMPDIR", "scratch/"}}, {}, true,
       "-Uniq . -ALL -DEL -ADD -BASE=<scratch> -DIR", "<root>/work/scratch", "", true},
      {"/tmp at last", {"-Quick"}, {}, {}, true, "-Quick . -ALL -RANDOM -DEL -ADD -BASE=<scratch> -DIR", "/tmp",
       "", true},
      {"Quick with a path", {"-Quick", "/data"}, {{"TMPDIR", "<root>/tmpdir"}}, {}, false, "-Quick /data", "",
       mixing, false},
      {"Uniq with the current directory", {".", "-Uniq"}, {{"TMPDIR", "<root>/tmpdir"}}, {}, false,
       ". -Uniq", "", mixing, false},
  };
  for (const auto& c : cases) {
    SetupRun run;
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(Rooted(argument, run.root()));
    ParameterStore store = ParameterStore::FromSources("", arguments);
    std::map<std::string, std::string> env, env_any_case;
    for (const auto& [key, value] : c.env) env[key] = Rooted(value, run.root());
    for (const auto& [key, value] : c.env_any_case) env_any_case[key] = Rooted(value, run.root());
    // A fixed seed makes the draws the same in each run of the test. The checks below look at the
    // form of the name and not at its digits.
    std::mt19937 random(7);

    const std::optional<std::string> chosen =
        ApplyPresets(store, run.out(), run.start(), random, EnvOf(env), EnvOfAnyCase(env_any_case));
    EXPECT_EQ(chosen.has_value(), c.accepted) << c.name;
    EXPECT_EQ(run.Console(), c.console) << c.name;
    EXPECT_EQ(store.Present("Del"), c.deletes) << c.name;
    const std::string scratch = chosen.value_or("");
    if (!c.accepted) {
      // A refused preset must leave the store as it was, without half of its options added. There
      // is no scratch name to examine, so the case ends here.
      EXPECT_EQ(store.TokenString(), c.tokens) << c.name;
      continue;
    }
    // <directory>/kyt_XXXX.dat, four upper-case hexadecimal digits.
    std::string prefix = Rooted(c.scratch_directory, run.root()) + "/kyt_";
    // Four digits and ".dat" make the 8 characters after the prefix. This is an ASSERT because the
    // substr calls below need the full length; on a shorter name they could throw.
    ASSERT_EQ(scratch.size(), prefix.size() + 8) << c.name << ": " << scratch;
    EXPECT_EQ(scratch.substr(0, prefix.size()), prefix) << c.name;
    std::string digits = scratch.substr(prefix.size(), 4);
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(),
                            [](char d) { return std::isdigit(static_cast<unsigned char>(d)) || (d >= 'A' && d <= 'F'); }))
        << c.name << ": " << digits;
    EXPECT_EQ(scratch.substr(scratch.size() - 4), ".dat") << c.name;
    std::string tokens = c.tokens;
    // The 9 is the length of "<scratch>". The name is known only after the call, so it is put into
    // the expected tokens here.
    tokens.replace(tokens.find("<scratch>"), 9, scratch);
    EXPECT_EQ(store.TokenString(), tokens) << c.name;
    // Paths count from 1, and the "." that the preset adds must be the sole one.
    EXPECT_EQ(store.Path(1), ".") << c.name;
    EXPECT_EQ(store.Strings(), 1) << c.name;
  }
}

// The scratch name comes from random draws, so two runs can hit the same one. If the file exists,
// the step must draw again, or a run would take over a database that is not its own.
TEST(RunSetup, ApplyPresetsPassesOverAnExistingScratchName) {
  SetupRun run;
  const std::string directory = run.root() + "/tmpdir";
  const EnvLookup env = EnvOf({{"TMPDIR", directory}});
  // A first run with the same seed shows the name the draws give ...
  ParameterStore first = ParameterStore::FromSources("", {"-Quick"});
  // Both generators get the seed 11, so the second run would draw the same first name if nothing
  // stood in its way. The second store is new as well, because the first already holds the
  // preset's options.
  std::mt19937 first_random(11);
  const std::string taken = ApplyPresets(first, run.out(), run.start(), first_random, env, EnvOf({})).value_or("");
  ASSERT_FALSE(taken.empty());
  // ... and once a file of that name exists, the next run passes over it.
  PutFile(taken);
  ParameterStore second = ParameterStore::FromSources("", {"-Quick"});
  std::mt19937 second_random(11);
  const std::string scratch = ApplyPresets(second, run.out(), run.start(), second_random, env, EnvOf({})).value_or("");
  EXPECT_NE(scratch, taken);
  // The 5 is the length of "/kyt_".
  EXPECT_EQ(scratch.substr(0, directory.size() + 5), directory + "/kyt_");
  // The returned name must be free, and the step itself must not create the file.
  EXPECT_FALSE(FileExists(scratch));
  EXPECT_EQ(second.StrValue("Base"), scratch);
}

// --- RandomCounterStart ----------------------------------------------------

TEST(RunSetup, RandomCounterStartRange) {
  // The upper limit fits A + 31 * B with both draws in 0..64999: 64999 * 32 = 2079968. The two
  // extremes start at the opposite ends of the range, so that the first value replaces them.
  int32_t smallest = 2079968;
  int32_t largest = 0;
  for (uint32_t seed = 0; seed < 2000; ++seed) {
    std::mt19937 random(seed);
    int32_t start = RandomCounterStart(random);
    ASSERT_GE(start, 0) << "seed " << seed;
    ASSERT_LE(start, 2079968) << "seed " << seed;
    smallest = std::min(smallest, start);
    largest = std::max(largest, start);
  }
  // A + 31 * B spreads over the whole range, not over 0..64999 alone.
  EXPECT_GT(largest, 1900000);
  // With A in 0..64999, both limits depend on B: a start below 200000 needs a B of at most 6451,
  // and one above 1900000 needs at least 59194. So the draws of B must come near both ends.
  EXPECT_LT(smallest, 200000);
}

// --- EndOfRunCleanup -------------------------------------------------------

TEST(RunSetup, EndOfRunCleanup) {
  // The database and its list are removed only when the database in use is the scratch file of a
  // preset and Keep is not in force. Closing the log, freeing the index and going back to the
  // start directory must happen in every case, removed or not.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool removed;
  };
  // With -Base=mydb or -JPG the database in use is not the scratch file, so it has to survive
  // although a preset is present.
  const Case cases[] = {
      {"Quick removes its scratch database", {"-Quick"}, true},
      {"Uniq removes its scratch database", {"-Uniq"}, true},
      {"Keep keeps it", {"-Quick", "-Keep"}, false},
      {"Keep- does not keep it", {"-Uniq", "-Keep-"}, true},
      {"a Base-named database stays", {"-Quick", "-Base=mydb"}, false},
      {"the JPG database stays", {"-Uniq", "-JPG"}, false},
      {"no preset, no removal", {"-Base=mydb"}, false},
  };
  for (const auto& c : cases) {
    // The working directory belongs to the whole process, so a change left behind would reach the
    // tests that run later. Declared before run, this guard is destroyed after it.
    KeepCurrentDirectory keep;
    SetupRun run;
    ParameterStore store = ParameterStore::FromSources("", c.arguments);
    std::mt19937 random(3);
    const EnvLookup env = EnvOf({{"TMPDIR", run.root() + "/tmpdir"}, {"HOME", run.root() + "/home"}});
    std::string scratch;
    // Without a preset the scratch name stays empty, and DecodeSettings takes the database from
    // Base.
    if (store.Present("Quick") || store.Present("Uniq")) {
      scratch = ApplyPresets(store, run.out(), run.start(), random, env, EnvOf({})).value_or("");
      ASSERT_FALSE(scratch.empty()) << c.name;
    }
    // This has to follow ApplyPresets, which adds the -BASE option and supplies the scratch name.
    // The assignment goes into the object that context was built on, and so reaches the cleanup.
    run.settings = DecodeSettings(store, run.Start(env, scratch));
    const std::string database = run.settings.database_name;
    const std::string list = run.settings.list_name;
    // The names have been decoded but no file made so far. Without real files the checks for
    // removal would hold even if the cleanup did nothing.
    PutFile(database);
    PutFile(list);
    int error = 0;
    ASSERT_TRUE(run.out().OpenLog(run.start() + "/KYT.LOG", &error)) << c.name;
    run.context.index->Reset();
    // Moves the process away from the start directory, so that the last check can see the cleanup
    // bring it back.
    ASSERT_TRUE(ChangeDirectory(run.root() + "/tmpdir").ok()) << c.name;

    EndOfRunCleanup(run.context);
    // The expected value is turned round: a case that removes must leave no file, and the list
    // shares the fate of its database.
    EXPECT_EQ(FileExists(database), !c.removed) << c.name << ": " << database;
    EXPECT_EQ(FileExists(list), !c.removed) << c.name << ": " << list;
    EXPECT_FALSE(run.out().log_open()) << c.name;
    EXPECT_FALSE(run.context.index->allocated()) << c.name;
    EXPECT_EQ(CurrentDirectory(), run.start()) << c.name;
  }
}

}  // namespace
}  // namespace kyt
