// End-to-end tests of -Scan: the built kyt weeds and scans a tree in one
// run; findings are reported and counted, never acted on, and rules that
// do not compile stop the run before any file is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "e2e/expected_text.h"
#include "e2e/report_lines.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

const std::string kOwnRules = KYT_SOURCE_DIR "/share/kyt/kyt.yar";

// Inert snippets with the markers of the batch rule, and a look-alike.
const std::string kBatchMarkers = "@echo off\nrem inert\nfor %%f in (*.bat) do type %0 >> %%f\n";
const std::string kBatchLookAlike = "@echo off\nxcopy /e /i C:\\data D:\\backup\\data\n";

std::string FindingsLine(const std::string& count, const std::string& percent) {
  return kBullet + "Files with findings ......................          " + count + "         (" + percent + "%)";
}

TEST(ScanE2E, ReportsFindingsBesideDuplicatesAndActsOnNone) {
  TempDir dir;
  WriteFile(dir / "tree/worm.bat", kBatchMarkers);
  WriteFile(dir / "tree/sub/worm-copy.bat", kBatchMarkers);
  WriteFile(dir / "tree/backup.bat", kBatchLookAlike);
  RunResult result = RunKyt({"-StdOut", "-Add", "-All", "-Del", "-Log=" + (dir / "run.log"),
                             "-Scan=" + kOwnRules, "-Base=" + (dir / "db.dat"), "tree"},
                            {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Scan rules used = " + kOwnRules + ",   5 rules, files up to 131.072 bytes"))
      << result.output;
  // Whichever the listing gives first is added; the other is its duplicate.
  const bool copy_second = fs::exists(dir / "tree/worm.bat");
  const std::string original = dir / (copy_second ? "tree/worm.bat" : "tree/sub/worm-copy.bat");
  const std::string duplicate = dir / (copy_second ? "tree/sub/worm-copy.bat" : "tree/worm.bat");
  // The duplicate is shown and deleted as a duplicate, and its finding shown as well.
  const std::vector<std::string> both = {ReportLine(duplicate, "DUP:  2, 57, CRC=CC448FB8"),
                                         ReportLine(duplicate, "SCAN: kyt_batch_self_copy")};
  EXPECT_TRUE(std::search(lines.begin(), lines.end(), both.begin(), both.end()) != lines.end()) << result.output;
  EXPECT_TRUE(HasLine(lines, ReportLine(original, "SCAN: kyt_batch_self_copy"))) << result.output;
  EXPECT_FALSE(fs::exists(duplicate));
  // A finding alone deletes nothing.
  EXPECT_TRUE(fs::exists(original));
  EXPECT_TRUE(fs::exists(dir / "tree/backup.bat"));
  EXPECT_TRUE(HasLine(lines, kBullet + "Duplicate files ..........................          1         (33.3%)"));
  EXPECT_TRUE(HasLine(lines, FindingsLine("2", "66.7"))) << result.output;
  EXPECT_TRUE(HasLine(lines, kBullet + "Files deleted ............................          1         (100.0%)"));
  EXPECT_EQ(result.exit_code, 10);
  // The log holds each finding with the file's full name.
  std::vector<std::string> log = Lines(ReadFile(dir / "run.log"));
  EXPECT_TRUE(HasLine(log, original + "  SCAN: kyt_batch_self_copy"));
  EXPECT_TRUE(HasLine(log, duplicate + "  SCAN: kyt_batch_self_copy"));
  EXPECT_TRUE(HasLine(log, FindingsLine("2", "66.7")));
}

// Files larger than every rule says it can match are read for their
// checksum only, and the start line says up to which size files are
// scanned; rules that give no limit get every file.
TEST(ScanE2E, ScansFilesUpToTheSizeTheRulesCanMatch) {
  TempDir dir;
  WriteFile(dir / "tree/worm.bat", kBatchMarkers);
  WriteFile(dir / "tree/large-worm.bat", kBatchMarkers + std::string(140000, ' '));
  WriteFile(dir / "own-limitless.yar", "rule batch_markers { strings: $a = \"*.bat\" condition: $a }\n");
  struct Case {
    std::string rules;
    std::string rules_line;
    std::vector<std::string> found;  // files with a finding
    std::string report;
  } cases[] = {
      {kOwnRules, ",   5 rules, files up to 131.072 bytes", {"worm.bat"}, "SCAN: kyt_batch_self_copy"},
      {dir / "own-limitless.yar", ",   1 rules", {"worm.bat", "large-worm.bat"}, "SCAN: batch_markers"},
  };
  // An empty database: the run weeds against one that is there.
  ASSERT_EQ(RunKyt({"-Add", "-Info", "-Base=" + (dir / "db.dat")}, {.working_directory = dir.path()}).exit_code, 0);
  for (const Case& c : cases) {
    RunResult result = RunKyt({"-StdOut", "-All", "-Scan=" + c.rules, "-Base=" + (dir / "db.dat"), "tree"},
                              {.working_directory = dir.path()});
    std::vector<std::string> lines = Lines(result.output);
    EXPECT_TRUE(HasLine(lines, kBullet + "Scan rules used = " + c.rules + c.rules_line)) << result.output;
    for (const char* name : {"worm.bat", "large-worm.bat"}) {
      const bool found = std::find(c.found.begin(), c.found.end(), name) != c.found.end();
      EXPECT_EQ(HasLine(lines, ReportLine(dir / ("tree/" + std::string(name)), c.report)), found) << name << "\n" << result.output;
    }
    EXPECT_EQ(result.exit_code, 0);
  }
}

// Without Add a file that the index rules out is still read whole and
// scanned: by its size (nothing of that size known) and by its head sum (a
// file of its size with another beginning known).
TEST(ScanE2E, ScansFilesTheIndexRulesOutUnread) {
  TempDir dir;
  const std::string same_size_other_head = std::string(kBatchMarkers.size(), 'x');
  WriteFile(dir / "known/other.bat", same_size_other_head);
  RunResult add = RunKyt({"-StdOut", "-Add", "-All", "-Base=" + (dir / "db.dat"), "known"},
                         {.working_directory = dir.path()});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  WriteFile(dir / "tree/head-ruled-out.bat", kBatchMarkers);
  WriteFile(dir / "tree/size-ruled-out.bat", kBatchMarkers + "rem\n");
  WriteFile(dir / "tree/backup.bat", kBatchLookAlike);
  RunResult result = RunKyt({"-StdOut", "-All", "-Scan=" + kOwnRules, "-Base=" + (dir / "db.dat"), "tree"},
                            {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, ReportLine(dir / "tree/head-ruled-out.bat", "SCAN: kyt_batch_self_copy")))
      << result.output;
  EXPECT_TRUE(HasLine(lines, ReportLine(dir / "tree/size-ruled-out.bat", "SCAN: kyt_batch_self_copy")))
      << result.output;
  EXPECT_TRUE(HasLine(lines, FindingsLine("2", "66.7"))) << result.output;
  // Findings are no duplicates: the exit code keeps its meaning.
  EXPECT_EQ(result.exit_code, 0);

  // Without -Scan the statistics have no findings line.
  RunResult plain = RunKyt({"-StdOut", "-All", "-Base=" + (dir / "db.dat"), "tree"},
                           {.working_directory = dir.path()});
  EXPECT_EQ(plain.output.find("findings"), std::string::npos) << plain.output;
  EXPECT_EQ(plain.output.find("SCAN:"), std::string::npos) << plain.output;
}

TEST(ScanE2E, RulesThatDoNotCompileStopTheRunBeforeAnyFileIsTouched) {
  TempDir dir;
  WriteFile(dir / "bad.yar", "rule fine { condition: true }\n\nrule broken {\n  condition: no_such_thing\n}\n");
  WriteFile(dir / "tree/a.exe", "alpha sample content");
  WriteFile(dir / "tree/b.exe", "alpha sample content");
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"bad.yar", "ERROR: Can not use the scan rules: " + (dir / "bad.yar") +
                      ", line 4: undefined identifier \"no_such_thing\"!"},
      {"missing.yar", "ERROR: Can not use the scan rules: " + (dir / "missing.yar") + ": can not open (code 2)!"},
  };
  for (const Case& c : cases) {
    RunResult result = RunKyt({"-StdOut", "-Add", "-Del", "-All", "-Scan=" + c.value, "-Base=" + (dir / "db.dat"),
                               "tree"},
                              {.working_directory = dir.path()});
    EXPECT_EQ(Lines(result.output).back(), kBullet + c.message) << result.output;
    EXPECT_EQ(result.exit_code, 1) << c.value;
    EXPECT_FALSE(fs::exists(dir / "db.dat")) << c.value;
    EXPECT_FALSE(fs::exists(dir / "db.lst")) << c.value;
    EXPECT_TRUE(fs::exists(dir / "tree/a.exe") && fs::exists(dir / "tree/b.exe")) << c.value;
  }
}

// Without a value kyt's own rules are searched like the database: here in
// $XDG_DATA_HOME/kyt beside a copy of the binary that has none.
TEST(ScanE2E, OwnRulesAreFoundLikeTheDatabase) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::copy_file(KytBinary(), dir / "bin/kyt");
  WriteFile(dir / "tree/worm.bat", kBatchMarkers);
  const RunOptions options{.working_directory = dir.path(),
                           .environment = {{"XDG_DATA_HOME", dir / "data"}, {"PATH", "/usr/bin:/bin"}},
                           .binary = dir / "bin/kyt"};
  if (!fs::exists("/usr/local/share/kyt/kyt.yar") && !fs::exists("/usr/share/kyt/kyt.yar")) {
    RunResult missing = RunKyt({"-StdOut", "-All", "-Scan", "-Base=" + (dir / "db.dat"), "tree"}, options);
    EXPECT_EQ(Lines(missing.output).back(), kBullet + "ERROR: Can not use the scan rules: kyt.yar not found!");
    EXPECT_EQ(missing.exit_code, 1);
  }
  fs::create_directories(dir / "data/kyt");
  fs::copy_file(kOwnRules, dir / "data/kyt/kyt.yar");
  ASSERT_EQ(RunKyt({"-Add", "-Info", "-Base=" + (dir / "db.dat")}, options).exit_code, 0);
  RunResult found = RunKyt({"-StdOut", "-All", "-Scan", "-Base=" + (dir / "db.dat"), "tree"}, options);
  std::vector<std::string> lines = Lines(found.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Scan rules used = " + (dir / "data/kyt/kyt.yar") +
                                 ",   5 rules, files up to 131.072 bytes"))
      << found.output;
  EXPECT_TRUE(HasLine(lines, ReportLine(dir / "tree/worm.bat", "SCAN: kyt_batch_self_copy"))) << found.output;
  EXPECT_EQ(found.exit_code, 0);
}

}  // namespace
}  // namespace kyt::testing
