// End-to-end tests of the run driver: help, information screen, presets,
// log, exit codes. They run the built kyt in temporary directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e/expected_text.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DriverE2E, HelpPagesEndWithCodeTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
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
    EXPECT_FALSE(Exists(dir / "kyt.dat")) << c.name;
  }
}

TEST(DriverE2E, VersionIsOneLineAndEndsWithZero) {
  for (const char* option : {"--version", "-Version", "-VERSION"}) {
    TempDir dir;
    RunResult result = RunKyt({option, "-Add", "."}, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, 0) << option;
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
  TempDir dir;
  WriteFile(dir / "tree/a.exe", "AAAA");
  for (int megabytes = 2; megabytes <= 64; ++megabytes) {
    RunResult result = RunKyt({"--as=" + std::to_string(megabytes << 20), KytBinary(), "-StdOut", "tree"},
                              {.working_directory = dir.path(), .binary = "/usr/bin/prlimit"});
    if (result.output.find("Creating hash tables") == std::string::npos) continue;  // kyt did not start
    EXPECT_EQ(result.exit_code, 1) << megabytes << " MB\n" << result.output;
    EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "ERROR: Not enough memory for the hash tables! Program halted."))
        << megabytes << " MB\n" << result.output;
    EXPECT_EQ(result.output.find("Scan started"), std::string::npos) << result.output;
    return;
  }
  FAIL() << "kyt did not start under any limit up to 64 MB";
}

TEST(DriverE2E, InfoScreenShowsStartMessagesAndEndsWithZero) {
  TempDir dir;
  RunResult result = RunKyt({"-Info", "-Err=7"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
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
  ASSERT_GE(lines.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_EQ(lines[expected.size() + 1], "KYT Unit:");
  EXPECT_EQ(lines.size(), expected.size() + 3);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(Exists(dir / "kyt.dat"));
}

TEST(DriverE2E, ExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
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
      {"missing path only", {"-Add", "nowhere"}, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "tree/a.exe", "same content");
    WriteFile(dir / "tree/sub/b.exe", "same content");
    WriteFile(dir / "single/c.exe", "alone");
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.output;
  }
}

TEST(DriverE2E, ErrShowsItsValueAtStart) {
  TempDir dir;
  MakeDirectories(dir / "empty");
  RunResult result = RunKyt({"-Err=300", "empty"}, {.working_directory = dir.path()});
  EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "Switch /ERR: Setting ERRORLEVEL=300")) << result.output;
  EXPECT_EQ(result.exit_code, 44);
}

TEST(DriverE2E, QuickOrUniqWithAPathStopsWithNine) {
  for (const char* preset : {"-Quick", "-Uniq"}) {
    TempDir dir;
    MakeDirectories(dir / "samples");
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
  std::string log = dir / "nodir/x.log";
  RunResult result = RunKyt({"-Log=" + log, "."}, {.working_directory = dir.path()});
  EXPECT_EQ(Lines(result.output), std::vector<std::string>({"", "ERROR: Can not write to LOG file: " + log}));
  EXPECT_EQ(result.exit_code, 5);

  MakeDirectories(dir / "adir");
  result = RunKyt({"-Log=adir", "."}, {.working_directory = dir.path()});
  EXPECT_EQ(Lines(result.output),
            std::vector<std::string>({"", "ERROR: Can not create/open LOG file: " + dir.path() + "/adir"}));
  EXPECT_EQ(result.exit_code, 5);
}

TEST(DriverE2E, LogHoldsMessageLinesOnly) {
  TempDir dir;
  RunResult result = RunKyt({"-Log", "-??"}, {.working_directory = dir.path()});
  EXPECT_EQ(result.exit_code, 2);
  // Only the header lines of a help page reach the log.
  std::vector<std::string> banner = BannerLines();
  EXPECT_EQ(Lines(ReadFile(dir / "KYT.LOG")),
            std::vector<std::string>({banner[1], banner[2], Header("Guru switches")}));
}

TEST(DriverE2E, EnvironmentTokensComeFirstAndPathsNeverSwitchOptions) {
  TempDir dir;
  WriteFile(dir / "no-delete/a.exe", "one");
  WriteFile(dir / "no-delete/b.exe", "one");
  RunResult result = RunKyt({"-Add", "no-delete"},
                            {.working_directory = dir.path(), .environment = {{"kyt", "-Base=x-del.dat\t -All"}}});
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Commandline: -Base=x-del.dat -All -Add no-delete")) << result.output;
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
    bool deletes;
  };
  // The folder "---Del" holds two copies of one file: a run that deletes
  // leaves one of them.
  const Case cases[] = {
      {"-Del", {"-Add", "-Del", "./---Del"}, true},
      {"---Del", {"-Add", "---Del", "./---Del"}, true},
      {"-----DELETE", {"-Add", "-----DELETE", "./---Del"}, true},
      {"---Del- switches off", {"-Add", "-Del", "---Del-", "./---Del"}, false},
      {"a path named ---Del", {"-Add", "./---Del"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "---Del/a.exe", "same content");
    WriteFile(dir / "---Del/sub/b.exe", "same content");
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path()});
    const int kept = Exists(dir / "---Del/a.exe") + Exists(dir / "---Del/sub/b.exe");
    EXPECT_EQ(kept, c.deletes ? 1 : 2) << result.output;
    const std::string deleted = c.deletes ? "1         (100.0%)" : "0         (0.0%)";
    EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "Files deleted ............................          " + deleted))
        << result.output;
    EXPECT_EQ(result.exit_code, 10) << result.output;
  }
}

TEST(DriverE2E, PathArgumentKeepsItsBlanks) {
  TempDir dir;
  WriteFile(dir / "My Samples/a.exe", "x");
  RunResult result = RunKyt({"-Add", "My Samples"}, {.working_directory = dir.path()});
  EXPECT_TRUE(HasLine(Lines(result.output),
                      Header(Shorten(dir.path() + "/My Samples", 22) + "  (Executables, Images, MS-Office, Sources)")))
      << result.output;
  EXPECT_EQ(result.exit_code, 0);
}

TEST(DriverE2E, QuickWeedsTheCurrentDirectoryWithAScratchDatabase) {
  TempDir dir;
  TempDir scratch;
  WriteFile(dir / "work/a.bin", "payload");
  WriteFile(dir / "work/b.bin", "payload");
  RunResult result = RunKyt({"-Quick", "-Keep"}, {.working_directory = dir / "work",
                                                  .environment = {{"TMPDIR", scratch.path()}}});
  std::vector<std::string> lines = Lines(result.output);
  auto command = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind(kBullet + "Commandline: -Quick -Keep . -ALL -RANDOM -DEL -ADD -BASE=", 0) == 0;
  });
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
  WriteFile(dir / "work/a.bin", "payload");
  RunResult result = RunKyt({"-Uniq"}, {.working_directory = dir / "work",
                                        .environment = {{"TMPDIR", scratch.path()}}});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(Exists(dir / "work/a.bin"));
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) left += entry.exists();
  EXPECT_EQ(left, 0) << result.output;
}

}  // namespace
}  // namespace kyt::testing
