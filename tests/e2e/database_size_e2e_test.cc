// End-to-end tests of loading a checksum database larger than the run can
// index: refused at the start, by its size, with its reason and exit code
// 1, before any file is touched; and of a break while a large database
// loads. The databases are sparse files: they cost no disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/index.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBullet = "\xE2\x96\xA0 ";

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A checksum database of `records` empty records that takes no disk.
void MakeSparseDatabase(const std::string& path, int64_t records) {
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, static_cast<uintmax_t>(records) * kRecordSize);
}

// A tree that a run with -Add -Del -Dir would change: a copy to delete, a
// file to add and an empty directory to remove.
void MakeTree(const TempDir& dir) {
  WriteFile(dir / "tree/a.exe", "the same contents\n");
  WriteFile(dir / "tree/b.exe", "the same contents\n");
  fs::create_directories(dir / "tree/empty");
}

void ExpectTreeUntouched(const TempDir& dir) {
  EXPECT_TRUE(Exists(dir / "tree/a.exe"));
  EXPECT_TRUE(Exists(dir / "tree/b.exe"));
  EXPECT_TRUE(Exists(dir / "tree/empty"));
}

TEST(DatabaseSizeE2E, ADatabaseTooLargeToIndexIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    int64_t records;
    std::vector<std::string> limit;  // the command that limits the run, if any
    std::string holds;               // what the message says the database holds
    std::string where;               // and where at most how many fit
  };
  const Case cases[] = {
      // On any machine: more than the index can number (or the memory take).
      {"more records than the index can number", kMaxIndexRecords + 1, {}, "holds 2.147.483.648 records, at most ",
       " fit in "},
      // The case: a load under a 1.5 GB address-space limit retried
      // a failing allocation for every record.
      {"more than an address-space limit leaves room for", 150'000'000, {"/usr/bin/prlimit", "--as=1500000000", "--"},
       "holds 150.000.000 records, at most ", " fit in the memory available (28 bytes a record)! Program halted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves more address space than any such limit allows.
    if (!c.limit.empty()) continue;
#endif
    TempDir dir;
    MakeTree(dir);
    MakeSparseDatabase(dir / "big.dat", c.records);
    std::vector<std::string> arguments = {"-Add", "-Del", "-Dir", "-Base=big.dat", "tree"};
    RunOptions options{.working_directory = dir.path(), .kill_after_seconds = 300};
    if (!c.limit.empty()) {
      options.binary = c.limit.front();
      arguments.insert(arguments.begin(), KytBinary());
      arguments.insert(arguments.begin(), c.limit.begin() + 1, c.limit.end());
    }
    const RunResult run = RunKyt(arguments, options);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    const std::string start = kBullet + "ERROR: Checksum database too large: " + (dir / "big.dat") + " " + c.holds;
    const std::vector<std::string> lines = Lines(run.output);
    const auto refusal = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(start) && Contains(line, c.where) && line.ends_with("! Program halted.");
    });
    EXPECT_NE(refusal, lines.end()) << run.output;
    EXPECT_FALSE(Contains(run.output, "Scan started")) << run.output;
    ExpectTreeUntouched(dir);
    EXPECT_EQ(fs::file_size(dir / "big.dat"), static_cast<uintmax_t>(c.records) * kRecordSize);
    EXPECT_FALSE(Exists(dir / "big.lst"));
  }
}

// SIGTERM while 50 million records load ends the run without weeding
// against the part that was loaded: the break line, and no further.
TEST(DatabaseSizeE2E, ABreakWhileLoadingEndsTheRun) {
  TempDir dir;
  MakeTree(dir);
  MakeSparseDatabase(dir / "large.dat", 50'000'000);
  const RunResult run = RunKytAndSignal({"-Del", "-Dir", "-Base=large.dat", "tree"}, {.working_directory = dir.path()},
                                        "Creating hash tables", SIGTERM);
  EXPECT_EQ(run.exit_code, 0) << run.output;  // as a break in the walk, without duplicates
  EXPECT_TRUE(Contains(run.output, kBullet + "Weeding process aborted due to user break!\n")) << run.output;
  EXPECT_FALSE(Contains(run.output, "Checksum database used")) << run.output;
  EXPECT_FALSE(Contains(run.output, "Scan started")) << run.output;
  ExpectTreeUntouched(dir);
}

}  // namespace
}  // namespace kyt::testing
