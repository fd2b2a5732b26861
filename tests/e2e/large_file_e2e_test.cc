// End-to-end test of files over 4 GiB: every size kyt shows (the console,
// the log, the JSON report, the statistics) is the file's whole size, while
// the database files keep the low 32 bits that are their format. The files
// are sparse: they cost no disk, only the time to read them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/report_lines.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// 4 GiB and 1,000,005 bytes: the record keeps 1,000,005.
constexpr uint64_t kLargeSize = 4294967296ULL + 1000005;

TEST(LargeFileE2E, SizesOver4GiBAreShownWhole) {
  TempDir dir;
  for (const char* name : {"big/a.bin", "big/b.bin"}) {
    WriteFile(dir / name, "the head of a large file");
    fs::resize_file(dir / name, kLargeSize);
  }
  const RunResult run = RunKyt({"-Add", "-Log=run.log", "-Json=report.json", "big"},
                               {.working_directory = dir.path(), .kill_after_seconds = 900});
  ASSERT_EQ(run.exit_code, 10) << run.output;

  // One of the two is added (record 2, after the creation record), the
  // other is its duplicate; the walk's order decides which.
  const std::string report = ReadFile(dir / "report.json");
  const std::string sums = "\"size\":4295967301,\"crc\":";
  EXPECT_EQ(CountContaining(report, "{\"event\":\"added\","), 1) << report;
  EXPECT_EQ(CountContaining(report, "{\"event\":\"duplicate\","), 1) << report;
  EXPECT_EQ(CountContaining(report, sums), 2) << report;
  EXPECT_EQ(CountContaining(report, "\"size\":1000005"), 0) << report;
  EXPECT_NE(report.find("\"bytes_total\":" + std::to_string(2 * kLargeSize)), std::string::npos) << report;

  // The duplicate's line on the console and in the log.
  const std::string dup = "DUP:  2, 4.295.967.301, CRC=";
  EXPECT_EQ(CountContaining(run.output, dup), 1) << run.output;
  EXPECT_EQ(CountContaining(ReadFile(dir / "run.log"), dup), 1);
  // The statistics count MB of 1,048,576 bytes, from 1,024 bytes up.
  const uint64_t megabytes = (1024 + 2 * kLargeSize) / 1048576 + 1;
  ASSERT_EQ(megabytes, 8194u);
  EXPECT_NE(run.output.find("Files total ..............................          2  8.194 MB"), std::string::npos)
      << run.output;

  // The database files keep the low 32 bits: 12 bytes a record, and the
  // name line's size as the record holds it.
  EXPECT_EQ(fs::file_size(dir / "kyt.dat"), 24u);
  const std::vector<std::string> lines = Lines(ReadFile(dir / "kyt.lst"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(".bin, 1.000.005, CRC="), std::string::npos) << lines[1];
}

// An original is there for -Del -File only with the copy's whole size: one
// grown by 4 GiB still has the low 32 bits of its record, but not the
// copy's content, and the copy is kept. Only the copy is read.
TEST(LargeFileE2E, AnOriginalGrownBy4GiBKeepsItsCopy) {
  TempDir dir;
  const std::string content = "the content of the original, and of its copy";
  WriteFile(dir / "orig/a.exe", content);
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  fs::resize_file(dir / "orig/a.exe", content.size() + 4294967296ULL);
  WriteFile(dir / "coll/b.exe", content);
  const RunResult run = RunKyt({"-Del", "-File", "coll"}, {.working_directory = dir.path()});
  EXPECT_EQ(run.exit_code, 10) << run.output;
  EXPECT_TRUE(Exists(dir / "coll/b.exe"));
  EXPECT_EQ(CountContaining(run.output, " (kept: original missing)"), 1) << run.output;
  EXPECT_NE(run.output.find("Files deleted ............................          0"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace kyt::testing
