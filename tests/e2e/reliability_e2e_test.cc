// Reliability under faults and load: runs killed at random moments, several
// processes adding at once, and a database on a full file system. The
// databases must stay loadable and in step: record n and line n describe
// the same file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/database.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

int CountContaining(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// How many records the database holds, and whether each line names its
// record (an unfinished last line is allowed to be missing only if the
// files were just repaired, so it is checked strictly here).
struct StepCheck {
  size_t records = 0;
  size_t lines = 0;
  size_t first_mismatch = 0;  // 1-based; 0 when every line matches
};

StepCheck CheckInStep(const std::string& database_name, const std::string& list_name) {
  StepCheck check;
  std::string database = ReadFile(database_name);
  std::vector<std::string> lines = Lines(ReadFile(list_name));
  check.records = database.size() / 12;
  check.lines = lines.size();
  for (size_t n = 1; n <= std::min(check.records, check.lines); ++n) {
    std::string line = lines[n - 1];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ChecksumRecord record = DecodeRecord(reinterpret_cast<const uint8_t*>(database.data()) + (n - 1) * 12);
    if (!NameLineMatchesRecord(line, static_cast<int64_t>(n), record)) {
      check.first_mismatch = n;
      break;
    }
  }
  return check;
}

// A tree of small and larger files in which a third are copies.
int MakeTree(const TempDir& dir, const std::string& root, int files, int seed, bool small = false) {
  std::mt19937 random(static_cast<uint32_t>(seed));
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    std::string content;
    if (!contents.empty() && random() % 3 == 0) {
      content = contents[random() % contents.size()];
    } else {
      content = "content " + std::to_string(seed) + "/" + std::to_string(i) +
                std::string(random() % 3 == 0 && !small ? 20000 + random() % 50000 : random() % 300, 'a' + i % 26);
      contents.push_back(content);
    }
    WriteFile(dir / (root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".exe"), content);
  }
  return files;
}

TEST(ReliabilityE2E, AddKilledAtRandomMomentsLeavesLoadableDatabasesInStep) {
  const int iterations = EnvInt("KYT_KILL_ITERATIONS", 25);
  TempDir dir;
  // Many small files: most of the run is appends, so kills often land
  // between the two writes of one.
  const int files = MakeTree(dir, "tree", 2000, 1, true);
  // How long an undisturbed run takes, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  RunResult full = RunKyt({"-Add", "-All", "-Base=full.dat", "tree"}, {.working_directory = dir.path()});
  ASSERT_EQ(full.exit_code, 10) << full.output;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  std::mt19937 random(42);
  int killed = 0, with_database = 0, in_step = 0, repaired = 0;
  for (int i = 0; i < iterations; ++i) {
    std::remove((dir / "kyt.dat").c_str());
    std::remove((dir / "kyt.lst").c_str());
    int delay = static_cast<int>(random() % static_cast<uint32_t>(span.count() + 1));
    RunResult cut = RunKytAndKill({"-Add", "-All", "tree"}, {.working_directory = dir.path()}, delay, SIGKILL);
    killed += cut.exit_code == 128 + SIGKILL;
    const std::string database_cut = Exists(dir / "kyt.dat") ? ReadFile(dir / "kyt.dat") : "";
    const std::string list_cut = Exists(dir / "kyt.lst") ? ReadFile(dir / "kyt.lst") : "";
    // A run without Add leaves the files as they are.
    RunResult look = RunKyt({"-Info"}, {.working_directory = dir.path()});
    ASSERT_EQ(look.exit_code, 0) << "iteration " << i << "\n" << look.output;
    if (Exists(dir / "kyt.dat")) {
      EXPECT_EQ(ReadFile(dir / "kyt.dat"), database_cut) << "iteration " << i;
      EXPECT_EQ(ReadFile(dir / "kyt.lst"), list_cut) << "iteration " << i;
    }
    // The next run with Add brings them in step, dropping no whole record
    // and no whole line.
    RunResult next = RunKyt({"-Add", "-Info"}, {.working_directory = dir.path()});
    ASSERT_EQ(next.exit_code, 0) << "iteration " << i << "\n" << next.output;
    repaired += CountContaining(next.output, "Database repaired:");
    StepCheck check = CheckInStep(dir / "kyt.dat", dir / "kyt.lst");
    if (database_cut.empty() && list_cut.empty()) continue;  // killed before the database was made
    ++with_database;
    const size_t records_cut = database_cut.size() / 12;
    const size_t lines_cut = Lines(list_cut).size() - (list_cut.empty() || list_cut.back() == '\n' ? 0 : 1);
    EXPECT_EQ(ReadFile(dir / "kyt.dat").compare(0, records_cut * 12, database_cut, 0, records_cut * 12), 0)
        << "iteration " << i << ": a whole record changed";
    EXPECT_GE(check.records, std::max(records_cut, lines_cut)) << "iteration " << i << " delay " << delay << "us";
    EXPECT_EQ(check.records, check.lines) << "iteration " << i << " delay " << delay << "us";
    EXPECT_EQ(check.first_mismatch, 0u) << "iteration " << i;
    in_step += check.records == check.lines && check.first_mismatch == 0;
  }
  std::printf("kills tried %d, killed before the end %d, databases made %d, in step %d, repaired %d\n",
              iterations, killed, with_database, in_step, repaired);
  // After the last cut, a complete run finds every file of a copy of the
  // tree as a duplicate (the files added are no duplicates of themselves).
  ASSERT_EQ(RunKyt({"-Add", "-All", "tree"}, {.working_directory = dir.path()}).exit_code, 10);
  std::filesystem::copy(dir / "tree", dir / "copy", std::filesystem::copy_options::recursive);
  RunResult check = RunKyt({"-All", "copy"}, {.working_directory = dir.path()});
  EXPECT_EQ(CountContaining(check.output, "DUP:"), files);
}

TEST(ReliabilityE2E, FourProcessesAddingOverlappingTreesKeepTheDatabaseInStep) {
  TempDir dir;
  // Four trees that share half their contents with the next one.
  for (int tree = 0; tree < 4; ++tree) {
    for (int i = 0; i < 200; ++i) {
      int content = tree * 100 + i;  // tree t holds contents 100t .. 100t+199
      WriteFile(dir / ("t" + std::to_string(tree) + "/f" + std::to_string(i) + ".exe"),
                "shared content " + std::to_string(content) + std::string(static_cast<size_t>(content % 90), '#'));
    }
  }
  ASSERT_EQ(RunKyt({"-Add", "-Info"}, {.working_directory = dir.path()}).exit_code, 0);
  RunResult results[4];
  std::vector<std::thread> runs;
  for (int tree = 0; tree < 4; ++tree)
    runs.emplace_back([&, tree] {
      results[tree] = RunKyt({"-Add", "t" + std::to_string(tree)}, {.working_directory = dir.path()});
    });
  for (auto& run : runs) run.join();
  for (const RunResult& result : results) EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 10) << result.output;
  StepCheck check = CheckInStep(dir / "kyt.dat", dir / "kyt.lst");
  EXPECT_EQ(check.records, check.lines);
  EXPECT_EQ(check.first_mismatch, 0u);
  // 500 contents; a content may be added by two processes that met it at once.
  EXPECT_GE(check.records, 501u);
  // Every file of a copy of the trees is a duplicate (the files added are
  // no duplicates of themselves).
  std::filesystem::create_directories(dir / "copies");
  for (int tree = 0; tree < 4; ++tree)
    std::filesystem::copy(dir / ("t" + std::to_string(tree)), dir / ("copies/t" + std::to_string(tree)),
                          std::filesystem::copy_options::recursive);
  RunResult later = RunKyt({"copies"}, {.working_directory = dir.path()});
  EXPECT_EQ(CountContaining(later.output, "DUP:"), 800) << later.output;
}

TEST(ReliabilityE2E, FullFileSystemEndsAddingInOneMessageWithTheFailureCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  MakeDirectories(dir / "small");
  if (::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  for (int i = 0; i < 300; ++i)
    WriteFile(dir / ("tree/a-rather-long-directory-name-to-fill-lines/f" + std::to_string(i) + ".exe"),
              "file " + std::to_string(i));
  RunResult result = RunKyt({"-Add", "-Base=small/kyt.dat", "tree"}, {.working_directory = dir.path()});
  StepCheck check = CheckInStep(dir / "small/kyt.dat", dir / "small/kyt.lst");
  RunResult reload = RunKyt({"-Base=small/kyt.dat", "-Info"}, {.working_directory = dir.path()});
  ::umount((dir / "small").c_str());

  // One message for the first append that failed, and adding ends there.
  EXPECT_EQ(CountContaining(result.output, "to the database! Code=28"), 1) << result.output;
  EXPECT_EQ(CountContaining(result.output, "Adding stopped: no further file is added"), 1) << result.output;
  EXPECT_EQ(result.exit_code, 6) << result.output;
  EXPECT_NE(result.output.find("Errors ...................................          1"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Weeding finished!"), std::string::npos);
  // What was counted as added is what was stored; the files stay in step.
  char added_line[128];
  std::snprintf(added_line, sizeof added_line, "Files added to the database .............. %10d",
                static_cast<int>(check.records) - 1);
  // (The line is left out when nothing was added.)
  if (check.records > 1) {
    EXPECT_NE(result.output.find(added_line), std::string::npos) << result.output;
  } else {
    EXPECT_EQ(result.output.find("Files added to the database"), std::string::npos) << result.output;
  }
  EXPECT_LT(static_cast<int>(check.records) - 1, 300);
  EXPECT_EQ(check.records, check.lines);
  EXPECT_EQ(check.first_mismatch, 0u);
  EXPECT_EQ(reload.exit_code, 0) << reload.output;
  std::printf("stored before the disk was full: %zu\n", check.records - 1);
}

}  // namespace
}  // namespace kyt::testing
