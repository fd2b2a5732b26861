// End-to-end tests of the run driver: help, information screen, presets,
// log, exit codes. They run the built kyt in temporary directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "e2e/expected_text.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

// The whole line must match, blanks and dot leaders included. Where the line stands and how often
// it occurs are not checked.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each spelling of the help option runs in a new directory. The output is compared as a whole, so
// a line more or less than banner, empty line and page fails the case.
TEST(DriverE2E, HelpPagesEndWithCodeTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // Chooses the expected page: true for the spellings with two question marks, whatever the
    // number of dashes before them.
    bool guru;
  };
  const Case cases[] = {
      {"no arguments", {}, false},   {"-?", {"-?"}, false},        {"-help", {"-help"}, false},
      {"--help", {"--help"}, false}, {"-??", {"-??"}, true},        {"/? is a path, -HELP", {"-HELP"}, false},
      {"---help", {"---help"}, false}, {"-----?", {"-----?"}, false}, {"---??", {"---??"}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path()});
    std::vector<std::string> expected = Concat(BannerLines(), {""});
    expected = Concat(expected, c.guru ? GuruPageLines() : UsagePageLines());
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(Lines(result.output), expected) << c.name;
    // A help request must end the run before a database is made in the working directory.
    EXPECT_FALSE(Exists(dir / "kyt.dat")) << c.name;
  }
}

TEST(DriverE2E, VersionIsOneLineAndEndsWithZero) {
  for (const char* option : {"--version", "-Version", "-VERSION"}) {
    TempDir dir;
    // "-Add" with a path would by itself scan and make a database. The version option has to win
    // over both, which the missing kyt.dat below confirms.
    RunResult result = RunKyt({option, "-Add", "."}, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, 0) << option;
    // regex_match must cover the whole output up to the final newline, so a banner or a second
    // line would fail here. The dots of the version are escaped to match only dots.
    EXPECT_TRUE(std::regex_match(result.output, std::regex("kyt 2\\.00 beta2 \\(revision [0-9a-z-]+\\)\n")))
        << option << ": " << result.output;
    EXPECT_FALSE(Exists(dir / "kyt.dat")) << option;
  }
}

// Under a limit of address space that lets kyt start but not build its
// index, it says so in one line and ends with 1 instead of running with
// an index that knows nothing. The smallest limit at which kyt starts is
// looked for in steps of 1 MB: the index needs several more.
TEST(DriverE2E, IndexMemoryThatCannotBeHadStopsWithOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under a small address space limit";
#endif
  // One tree serves every attempt. No run here uses -Add, and the test returns after the first
  // attempt that reaches the index.
  TempDir dir;
  WriteFile(dir / "tree/a.exe", "AAAA");
  for (int megabytes = 2; megabytes <= 64; ++megabytes) {
    // prlimit sets the limit in bytes and then replaces itself with kyt, so the output and exit
    // code are those of kyt. The shift turns MB into bytes: 2 << 20 is 2097152.
    RunResult result = RunKyt({"--as=" + std::to_string(megabytes << 20), KytBinary(), "-StdOut", "tree"},
                              {.working_directory = dir.path(), .binary = "/usr/bin/prlimit"});
    // This message is the sign that kyt itself got going. Without it the limit was too small even
    // for the start, and the next MB is tried.
    if (result.output.find("Creating hash tables") == std::string::npos) continue;  // kyt did not start
    EXPECT_EQ(result.exit_code, 1) << megabytes << " MB\n" << result.output;
    EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "ERROR: Not enough memory for the hash tables! Program halted."))
        << megabytes << " MB\n" << result.output;
    EXPECT_EQ(result.output.find("Scan started"), std::string::npos) << result.output;
    // Only the first limit that lets kyt start is judged. A higher one might leave room for the
    // index, and then the expectations above would no longer hold.
    return;
  }
  FAIL() << "kyt did not start under any limit up to 64 MB";
}

TEST(DriverE2E, InfoScreenShowsStartMessagesAndEndsWithZero) {
  TempDir dir;
  RunResult result = RunKyt({"-Info", "-Err=7"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  // These lines must open the output in just this order. They include the start messages that come
  // before the information screen, so a change in wording or order of any start message shows up
  // here.
  std::vector<std::string> expected = Concat(BannerLines(), {
      "",
      kBullet + "Commandline: -Info -Err=7",
      kBullet + "Database not found using PATH statement!",
      kBullet + "Creating hash tables using 3.932.159 bytes memory for 25.165.808 entries!",
      "WARNING (FOPEN): Sharing violation = 2",
      "WARNING (FOPEN): Sharing violation = 2",
      kBullet + "DATABASE FOPEN ERROR!",
      kBullet + "Checksum database used = " + dir.path() + "/kyt.dat,   0 entries",
      kBullet + "Filename database used = " + dir.path() + "/kyt.lst",
      kBullet + "Switch /ERR: Setting ERRORLEVEL=7",
      "",
      Header("RCS Internal Information"),
      "KYT Main:",
  });
  // The checks below index past the expected lines, so a shorter output has to stop the test here
  // instead of reading beyond the vector.
  ASSERT_GE(lines.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())),
            expected);
  // Three lines follow the expected ones: one below "KYT Main:", then "KYT Unit:", then one below
  // that. The first and the last are counted but their text is left open.
  EXPECT_EQ(lines[expected.size() + 1], "KYT Unit:");
  EXPECT_EQ(lines.size(), expected.size() + 3);
  // The screen ends with 0 although -Err=7 was accepted and announced: the value does not apply to
  // an information run.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(Exists(dir / "kyt.dat"));
}

TEST(DriverE2E, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // The status as the parent process sees it, which is only the low 8 bits: 300 = 256 + 44
    // arrives as 44, and -1 arrives as 255.
    int exit_code;
  };
  // The tree holds two copies of one file, so a plain weeding run finds a
  // duplicate once the first copy is in the database.
  const Case cases[] = {
      {"duplicates without Err", {"-Add", "tree"}, 10},
      {"Err alone", {"-Add", "-Err", "tree"}, 0},
      {"Err=3", {"-Add", "-Err=3", "tree"}, 3},
      {"Err=300 keeps the low 8 bits", {"-Add", "-Err=300", "tree"}, 44},
      {"Err=-1", {"-Add", "-Err=-1", "tree"}, 255},
      {"no duplicates", {"-Add", "single"}, 0},
      // A path that is not there is a failure, under Err too.
      {"missing path only", {"-Add", "nowhere"}, 6},
      {"missing path under Err", {"-Add", "-Err=3", "nowhere"}, 6},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps the database of one run out of the next, where its
    // entries would turn first copies into duplicates.
    TempDir dir;
    WriteFile(dir / "tree/a.exe", "same content");
    WriteFile(dir / "tree/sub/b.exe", "same content");
    // Content that occurs nowhere else, so a run over "single" has no duplicate to report and ends
    // with 0.
    WriteFile(dir / "single/c.exe", "alone");
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.output;
  }
}

TEST(DriverE2E, ErrShowsItsValueAtStart) {
  TempDir dir;
  // With nothing to scan there can be no duplicate, so the 44 below comes from -Err alone. The
  // message still shows the full 300, while the exit code has lost its upper bits.
  MakeDirectories(dir / "empty");
  RunResult result = RunKyt({"-Err=300", "empty"}, {.working_directory = dir.path()});
  EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "Switch /ERR: Setting ERRORLEVEL=300")) << result.output;
  EXPECT_EQ(result.exit_code, 44);
}

TEST(DriverE2E, QuickOrUniqWithAPathStopsWithNine) {
  for (const char* preset : {"-Quick", "-Uniq"}) {
    TempDir dir;
    MakeDirectories(dir / "samples");
    // TMPDIR points into the test directory because these presets place their scratch database
    // there. The path "samples" is what makes the run stop.
    RunResult result = RunKyt({preset, "samples"}, {.working_directory = dir.path(),
                                                    .environment = {{"TMPDIR", dir.path()}}});
    std::vector<std::string> expected = Concat(BannerLines(), {
        Header("Error"), "Option /QUICK and /UNIQ can not be mixed with paths/directories!"});
    EXPECT_EQ(Lines(result.output), expected) << preset;
    EXPECT_EQ(result.exit_code, 9) << preset;
    EXPECT_FALSE(Exists(dir / "kyt.dat")) << preset;
  }
}

TEST(DriverE2E, LogThatCannotBeCreatedStopsWithFive) {
  TempDir dir;
  // The parent folder is missing, and kyt is expected to report that rather than create it.
  std::string log = dir / "nodir/x.log";
  RunResult result = RunKyt({"-Log=" + log, "."}, {.working_directory = dir.path()});
  // Just an empty line and the error, with no banner: the log is opened before anything else is
  // shown.
  EXPECT_EQ(Lines(result.output), std::vector<std::string>({"", "ERROR: Can not write to LOG file: " + log}));
  EXPECT_EQ(result.exit_code, 5);

  // A directory already has the name of the log, which leads to a different message from the
  // missing folder. The name is given relative here and must appear in the message as an absolute
  // path.
  MakeDirectories(dir / "adir");
  result = RunKyt({"-Log=adir", "."}, {.working_directory = dir.path()});
  EXPECT_EQ(Lines(result.output),
            std::vector<std::string>({"", "ERROR: Can not create/open LOG file: " + dir.path() + "/adir"}));
  EXPECT_EQ(result.exit_code, 5);
}

TEST(DriverE2E, LogHoldsMessageLinesOnly) {
  TempDir dir;
  // -Log without a value writes to KYT.LOG in the working directory. The help page still decides
  // the exit code.
  RunResult result = RunKyt({"-Log", "-??"}, {.working_directory = dir.path()});
  EXPECT_EQ(result.exit_code, 2);
  // Only the header lines of a help page reach the log.
  std::vector<std::string> banner = BannerLines();
  EXPECT_EQ(Lines(ReadFile(dir / "KYT.LOG")),
            std::vector<std::string>({banner[1], banner[2], Header("Guru switches")}));
}

TEST(DriverE2E, EnvironmentTokensComeFirstAndPathsNeverSwitchOptions) {
  TempDir dir;
  // Both the folder name and the value "x-del.dat" below contain "-del". A search for the option
  // anywhere in the command line would find it there and delete a copy.
  WriteFile(dir / "no-delete/a.exe", "one");
  WriteFile(dir / "no-delete/b.exe", "one");
  // The variable is given in lower case here and its tokens are parted by a tab and a blank. The
  // command line shown below has them parted by one blank and placed before the real arguments.
  RunResult result = RunKyt({"-Add", "no-delete"},
                            {.working_directory = dir.path(), .environment = {{"kyt", "-Base=x-del.dat\t -All"}}});
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Commandline: -Base=x-del.dat -All -Add no-delete")) << result.output;
  // Two files with the same content make one entry, and the second is the duplicate behind exit
  // code 10.
  EXPECT_TRUE(HasLine(lines, kBullet + "Checksum database used = " + dir.path() + "/x-del.dat,   1 entries"));
  EXPECT_EQ(result.exit_code, 10);
  // Neither the path nor the value switched deletion on.
  EXPECT_TRUE(Exists(dir / "no-delete/a.exe"));
  EXPECT_TRUE(Exists(dir / "no-delete/b.exe"));
}

TEST(DriverE2E, OptionsAnswerAfterAnyNumberOfDashes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // Whether the row leaves deletion switched on at the end. A trailing '-' switches it off
    // again, and the leading "./" keeps the folder from being read as an option.
    bool deletes;
  };
  // The folder "---Del" holds two copies of one file: a run that deletes
  // leaves one of them.
  const Case cases[] = {
      {"-Del", {"-Add", "-Del", "./---Del"}, true},
      {"---Del", {"-Add", "---Del", "./---Del"}, true},
      {"-----DEL", {"-Add", "-----DEL", "./---Del"}, true},
      {"---Del- switches off", {"-Add", "-Del", "---Del-", "./---Del"}, false},
      {"a path named ---Del", {"-Add", "./---Del"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "---Del/a.exe", "same content");
    WriteFile(dir / "---Del/sub/b.exe", "same content");
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path()});
    // Each Exists adds 1 or 0. The sum leaves open which of the two copies survives, as only their
    // number matters here.
    const int kept = Exists(dir / "---Del/a.exe") + Exists(dir / "---Del/sub/b.exe");
    EXPECT_EQ(kept, c.deletes ? 1 : 2) << result.output;
    // One deleted file out of a tree of two is shown as 100.0%, so the share is not taken of all
    // files.
    const std::string deleted = c.deletes ? "1         (100.0%)" : "0         (0.0%)";
    EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "Files deleted ............................          " + deleted))
        << result.output;
    // The code is 10 in every row: it tells that a duplicate was found, not that one was deleted.
    EXPECT_EQ(result.exit_code, 10) << result.output;
  }
}

// Every file below `root` with its content, by its path below the root.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  // The keys are relative, such as "sub/c.exe". Directories get no entry, so comparing two maps
  // shows added, removed and changed files but not an added empty folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = ReadFile(entry.path());
  return files;
}

// A token that names no option, a value the option cannot take, or two
// values for one option stop the run at once: one line, exit code 4, and
// neither the collection, nor the database, nor the log is touched.
TEST(DriverE2E, RefusedOptionsStopWithFourBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Empty means that the row does not set KYT.
    std::string environment;  // KYT
    // The only line after the empty one. It repeats the token as typed, with control bytes in
    // display form: the byte 0x1b appears as the four characters \x1b.
    std::string message;
  };
  const std::string unknown = " refused: no such option; kyt -? and kyt -?? list them";
  const Case cases[] = {
      {"misspelt File", {"-Fiel"}, "", "ERROR: Option -Fiel" + unknown},
      {"Del with one letter more", {"-Dell"}, "", "ERROR: Option -Dell" + unknown},
      {"a longer word that begins with Del", {"-DELETE"}, "", "ERROR: Option -DELETE" + unknown},
      {"Threads=0", {"-Threads=0"}, "", "ERROR: Option -Threads=0 refused: the value of -Threads must lie from 1 to 64"},
      {"Threads=65", {"-Threads=65"}, "", "ERROR: Option -Threads=65 refused: the value of -Threads must lie from 1 to 64"},
      {"Threads=abc", {"-Threads=abc"}, "", "ERROR: Option -Threads=abc refused: the value of -Threads is no number"},
      {"Err=x", {"-Err=x"}, "", "ERROR: Option -Err=x refused: the value of -Err is no number"},
      {"Err beyond 32 bits", {"-Err=99999999999"}, "",
       "ERROR: Option -Err=99999999999 refused: the value of -Err must lie from -2147483648 to 2147483647"},
      {"Renumber=abc", {"-Renumber=abc"}, "", "ERROR: Option -Renumber=abc refused: the value of -Renumber is no number"},
      {"a value on a switch", {"-Del=yes"}, "", "ERROR: Option -Del=yes refused: -Del takes no value"},
      {"Exdir without a directory", {"-Exdir"}, "", "ERROR: Option -Exdir refused: -Exdir needs a value (-Exdir=...)"},
      {"Json without a report", {"-Json"}, "", "ERROR: Option -Json refused: -Json needs a value (-Json=...)"},
      {"Json with an empty name", {"-Json="}, "", "ERROR: Option -Json= refused: -Json needs a value (-Json=...)"},
      {"Known without a list", {"-Known"}, "", "ERROR: Option -Known refused: -Known needs a value (-Known=...)"},
      {"Known with an empty name", {"-Known="}, "", "ERROR: Option -Known= refused: -Known needs a value (-Known=...)"},
      {"Export without a file", {"-Export"}, "", "ERROR: Option -Export refused: -Export needs a value (-Export=...)"},
      {"Export with an empty name", {"-Export="}, "",
       "ERROR: Option -Export= refused: -Export needs a value (-Export=...)"},
      {"Merge without a source", {"-Merge"}, "", "ERROR: Option -Merge refused: -Merge needs a value (-Merge=...)"},
      {"Merge with an empty name", {"-Merge="}, "", "ERROR: Option -Merge= refused: -Merge needs a value (-Merge=...)"},
      {"two values for Err", {"-Err=5", "-Err=6"}, "", "ERROR: Option -Err=6 refused: -Err has another value in -Err=5"},
      {"unknown in KYT", {}, "-Bogus", "ERROR: Option -Bogus (from the environment variable KYT)" + unknown},
      {"a bad value in KYT", {}, "-Threads=0",
       "ERROR: Option -Threads=0 (from the environment variable KYT) refused: the value of -Threads must lie from 1 to 64"},
      {"a name shown in display form", {"-Fi\x1b[2Jel"}, "", "ERROR: Option -Fi\\x1b[2Jel" + unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "coll/a.exe", "same content");
    WriteFile(dir / "coll/sub/b.exe", "same content");
    WriteFile(dir / "coll/c.exe", "other content");
    // The first run fills c.dat and ends with 10 because a.exe and b.exe are alike. It has to
    // succeed, or the refused run would have no known files to delete and the test would prove
    // nothing.
    ASSERT_EQ(RunKyt({"-Add", "-Base=c.dat", "coll"}, {.working_directory = dir.path()}).exit_code, 10);
    // Taken after the first run, so that the database files are part of the comparison along with
    // the collection.
    const std::map<std::string, std::string> before = FilesBelow(dir.path());
    // Options that would leave traces if the run went on: -Del would remove files that c.dat
    // knows, and -Log would create run.log. The bad option comes after them, so all tokens must be
    // checked before any takes effect.
    std::vector<std::string> arguments = {"-Del", "-Log=run.log", "-Base=c.dat"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("coll");
    RunOptions options{.working_directory = dir.path()};
    if (!c.environment.empty()) options.environment["KYT"] = c.environment;
    RunResult result = RunKyt(arguments, options);
    EXPECT_EQ(result.exit_code, 4) << result.output;
    EXPECT_EQ(Lines(result.output), std::vector<std::string>({"", c.message}));
    EXPECT_FALSE(Exists(dir / "run.log"));
    EXPECT_EQ(FilesBelow(dir.path()), before);
  }
}

// A merge without a source is refused before its target is made: no
// database files appear where there were none.
TEST(DriverE2E, MergeWithoutASourceMakesNoDatabase) {
  // Without '=' and with an empty value: both count as no source.
  for (const std::string merge : {"-Merge", "-Merge="}) {
    SCOPED_TRACE(merge);
    TempDir dir;
    WriteFile(dir / "coll/a.exe", "content");
    RunResult result = RunKyt({merge, "-Base=new.dat", "coll"}, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, 4) << result.output;
    EXPECT_FALSE(Exists(dir / "new.dat"));
    // The list of names takes its name from -Base too, so both files have to be absent.
    EXPECT_FALSE(Exists(dir / "new.lst"));
  }
}

// A database that -Base names and that is not there is said aloud and
// ends the run with 6: a mistyped name must not read as "nothing known".
// A run that makes its database (-Add, -Merge) and one without -Base that
// finds none go on as ever.
TEST(DriverE2E, AMissingDatabaseThatBaseNamesIsAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    bool told;  // the line that says the database is not there
  };
  const Case cases[] = {
      {"a mistyped -Base", {"-All", "-Base=db/col.dat", "in"}, 6, true},
      {"a mistyped -Base with -Del", {"-All", "-Del", "-Base=db/col.dat", "in"}, 6, true},
      {"a rename needs no database, but the name was wrong", {"-Rename", "-Base=db/col.dat", "in"}, 6, true},
      {"Info", {"-Info", "-Base=db/col.dat"}, 6, true},
      {"-Add makes it", {"-All", "-Add", "-Base=db/new.dat", "in"}, 0, false},
      {"-Merge makes it", {"-All", "-Merge=db/coll.dat", "-Base=db/new.dat", "in"}, 10, false},
      {"the database that -Base names", {"-All", "-Base=db/coll.dat", "in"}, 10, false},
      {"no -Base and none found", {"-All", "in"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "coll/a.exe", "known content");
    WriteFile(dir / "in/b.exe", "known content");
    // HOME and XDG_DATA_HOME name folders that are never created, and PATH holds only system
    // directories. This keeps a database of the machine's user from being found in the row without
    // -Base.
    RunOptions options{.working_directory = dir.path(),
                       .environment = {{"HOME", dir / "home"}, {"XDG_DATA_HOME", dir / "xdg"}, {"PATH", "/usr/bin:/bin"}}};
    // The folder exists in every row, so what is missing is only the file db/col.dat, and -Add can
    // create db/new.dat.
    MakeDirectories(dir / "db");
    // Makes db/coll.dat with the content that in/b.exe has too. Exit code 10 therefore appears
    // only in rows that really read this database, by -Base or by -Merge.
    ASSERT_EQ(RunKyt({"-Add", "-Base=db/coll.dat", "coll"}, options).exit_code, 0);
    RunResult result = RunKyt(c.arguments, options);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    const std::string told = kBullet + "ERROR: The database " + (dir / "db/col.dat") +
                             " does not exist; -Add creates it! Nothing was weeded against it.";
    // Compared with the flag instead of merely expected, so the rows that go on as usual also
    // prove that the message is absent. It names the absolute path although -Base was relative.
    EXPECT_EQ(HasLine(Lines(result.output), told), c.told) << result.output;
    // Info shows no statistics.
    if (c.arguments[0] != "-Info") {
      EXPECT_EQ(HasLine(Lines(result.output), kBullet + "Errors ...................................          1"),
                c.told)
          << result.output;
    }
    // A wrong name must not leave an empty database behind, which the next run would take for a
    // real one.
    EXPECT_FALSE(Exists(dir / "db/col.dat"));
  }
}

// The story of a misspelt -File: the second run, meant to delete only
// duplicates whose original is elsewhere, must not empty the collection
// that the database was built from.
TEST(DriverE2E, MisspeltFileKeepsTheCollectionWhole) {
  TempDir dir;
  WriteFile(dir / "coll/a.exe", "first");
  WriteFile(dir / "coll/b.exe", "second");
  WriteFile(dir / "coll/sub/c.exe", "third");
  // Three different contents give exit code 0, and from then on c.dat knows every file of the
  // collection.
  ASSERT_EQ(RunKyt({"-Add", "-Base=c.dat", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
  const std::map<std::string, std::string> before = FilesBelow(dir / "coll");
  RunResult result = RunKyt({"-Del", "-Fiel", "-Base=c.dat", "coll"}, {.working_directory = dir.path()});
  EXPECT_EQ(result.exit_code, 4) << result.output;
  EXPECT_EQ(FilesBelow(dir / "coll"), before) << result.output;
}

// After "--" every token is a path, even one that begins with '-'.
TEST(DriverE2E, DoubleDashEndsTheOptions) {
  TempDir dir;
  // Two equal files give a deleting run something to remove, so the checks at the end can tell the
  // folder name from the option.
  WriteFile(dir / "-Del/a.exe", "same content");
  WriteFile(dir / "-Del/sub/b.exe", "same content");
  RunResult result = RunKyt({"-Add", "--", "-Del"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Commandline: -Add -- -Del")) << result.output;
  EXPECT_TRUE(HasLine(lines, Header(Shorten(dir.path() + "/-Del", 22) + "  (Executables, Images, MS-Office, Sources)")))
      << result.output;
  EXPECT_EQ(result.exit_code, 10) << result.output;
  // "-Del" was the folder, not the option.
  EXPECT_TRUE(Exists(dir / "-Del/a.exe"));
  EXPECT_TRUE(Exists(dir / "-Del/sub/b.exe"));
}

// Every -Exdir counts, from the command line and from KYT alike.
TEST(DriverE2E, EveryExdirIsExcluded) {
  TempDir dir;
  WriteFile(dir / "tree/keep/a.exe", "kept");
  WriteFile(dir / "tree/skip1/b.exe", "first skipped");
  WriteFile(dir / "tree/skip2/c.exe", "second skipped");
  WriteFile(dir / "tree/skip3/d.exe", "third skipped");
  // Three forms are mixed: a relative path after '=', an absolute one after ':' with two dashes
  // and capitals, and one from KYT. The '/' of the directory binds before the '+', so the path is
  // complete when the prefix is put before it.
  RunResult result = RunKyt({"-Add", "-Exdir=tree/skip1", "-Json=run.jsonl", "--EXDIR:" + dir / "tree/skip2", "tree"},
                            {.working_directory = dir.path(), .environment = {{"KYT", "-Exdir=tree/skip3"}}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::vector<std::string> names = Lines(ReadFile(dir / "kyt.lst"));
  // The list holds one leading line and one name. A folder that was not excluded would add
  // another, and names[1] must exist for the next check.
  ASSERT_EQ(names.size(), 2u) << result.output;
  EXPECT_NE(names[1].find("/tree/keep/a.exe"), std::string::npos) << names[1];
  const std::string start = Lines(ReadFile(dir / "run.jsonl")).at(0);
  // "exdir" holds the first directory and "exdirs" all of them in the order they were read: skip3
  // from KYT, then skip1 and skip2 from the command line. The relative ones must have become
  // absolute.
  EXPECT_NE(start.find(",\"exdir\":\"" + dir / "tree/skip3" + "\",\"exdirs\":[{\"path\":\"" + dir / "tree/skip3" +
                       "\"},{\"path\":\"" + dir / "tree/skip1" + "\"},{\"path\":\"" + dir / "tree/skip2" + "\"}]}"),
            std::string::npos)
      << start;
}

// The accepted forms of Err and Renumber values still work as before.
TEST(DriverE2E, AcceptedValuesKeepTheirMeaning) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    // Left empty where the row expects no particular line.
    std::string line;  // a line the run shows
  };
  // In the third row 7 and 7.0 are the same number, so the option is not refused as having two
  // values, unlike -Err=5 with -Err=6 in the test of refused options.
  const Case cases[] = {
      {"Err=300 ends with 44", {"-Err=300", "empty"}, 44, kBullet + "Switch /ERR: Setting ERRORLEVEL=300"},
      {"Err=-1 ends with 255", {"-Err=-1", "empty"}, 255, kBullet + "Switch /ERR: Setting ERRORLEVEL=-1"},
      {"Err:7 one value twice", {"-Err:7", "-Err=7.0", "empty"}, 7, kBullet + "Switch /ERR: Setting ERRORLEVEL=7"},
      {"Uniq with Del switched off", {"-Uniq", "-Del-"}, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // -Uniq works on the current directory, so its scratch database is kept out of that tree.
    TempDir scratch;
    MakeDirectories(dir / "empty");
    // Only the -Uniq row scans these two, and it must report the duplicate with 10 yet leave both,
    // as -Del- is given. The other rows look only at "empty".
    WriteFile(dir / "a.bin", "payload");
    WriteFile(dir / "b.bin", "payload");
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path(), .environment = {{"TMPDIR", scratch.path()}}});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    if (!c.line.empty()) {
      EXPECT_TRUE(HasLine(Lines(result.output), c.line)) << result.output;
    }
    EXPECT_TRUE(Exists(dir / "a.bin"));
    EXPECT_TRUE(Exists(dir / "b.bin"));
  }
}

TEST(DriverE2E, PathArgumentKeepsItsBlanks) {
  TempDir dir;
  WriteFile(dir / "My Samples/a.exe", "x");
  // The name arrives as one argument and must not be split at its blank, as the tokens from the
  // environment are.
  RunResult result = RunKyt({"-Add", "My Samples"}, {.working_directory = dir.path()});
  EXPECT_TRUE(HasLine(Lines(result.output),
                      Header(Shorten(dir.path() + "/My Samples", 22) + "  (Executables, Images, MS-Office, Sources)")))
      << result.output;
  EXPECT_EQ(result.exit_code, 0);
}

TEST(DriverE2E, QuickWeedsTheCurrentDirectoryWithAScratchDatabase) {
  TempDir dir;
  // A second directory keeps the scratch database apart from the files being weeded.
  TempDir scratch;
  WriteFile(dir / "work/a.bin", "payload");
  WriteFile(dir / "work/b.bin", "payload");
  RunResult result = RunKyt({"-Quick", "-Keep"}, {.working_directory = dir / "work",
                                                  .environment = {{"TMPDIR", scratch.path()}}});
  std::vector<std::string> lines = Lines(result.output);
  auto command = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    // rfind from position 0 tests for a prefix. The full line cannot be compared because the name
    // of the scratch database differs from run to run. The preset shows as its expansion: the path
    // "." followed by the options it stands for.
    return l.rfind(kBullet + "Commandline: -Quick -Keep . -ALL -RANDOM -DEL -ADD -BASE=", 0) == 0;
  });
  // Stops here if no such line was found, since the checks below dereference the iterator.
  ASSERT_NE(command, lines.end()) << result.output;
  EXPECT_TRUE(command->ends_with(" -DIR")) << *command;
  EXPECT_EQ(result.exit_code, 10) << result.output;
  // The database stays with -Keep.
  size_t base = command->find("-BASE=") + 6;
  std::string database = command->substr(base, command->size() - 5 - base);
  EXPECT_TRUE(database.starts_with(scratch.path() + "/kyt_")) << database;
  EXPECT_TRUE(Exists(database));
}

TEST(DriverE2E, UniqRemovesItsScratchDatabaseUnlessKept) {
  TempDir dir;
  TempDir scratch;
  // A single file has no duplicate, so the run ends with 0 and the file must stay.
  WriteFile(dir / "work/a.bin", "payload");
  RunResult result = RunKyt({"-Uniq"}, {.working_directory = dir / "work",
                                        .environment = {{"TMPDIR", scratch.path()}}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(Exists(dir / "work/a.bin"));
  int left = 0;
  // Counts whatever is left in TMPDIR under any name, so every file that belongs to the scratch
  // database has to be gone, not just the main one.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) left += entry.exists();
  EXPECT_EQ(left, 0) << result.output;
}

}  // namespace
}  // namespace kyt::testing
