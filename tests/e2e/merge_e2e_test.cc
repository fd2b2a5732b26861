// End-to-end tests of -Merge from a database file pair: the merge takes a
// record's name only from a line that carries the record's sums, gives
// back the records of lines past the source's last record, and refuses a
// source whose names cannot be its own, merging nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "engine/database.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

const std::string kBullet = "\xE2\x96\xA0 ";

bool HasLine(const std::string& output, const std::string& line) {
  std::vector<std::string> lines = Lines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of a filename database without their line ends.
std::vector<std::string> ListLines(const std::string& path) {
  std::vector<std::string> lines = Lines(ReadFile(path));
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// The names of a database's records 2 and on, as its filename database
// gives them, each checked against its record's sums.
std::vector<std::string> NamesOf(const std::string& database, const std::string& list) {
  const std::string records = ReadFile(database);
  const std::vector<std::string> lines = ListLines(list);
  EXPECT_EQ(records.size(), lines.size() * kRecordSize);
  std::vector<std::string> names;
  for (size_t n = 2; n <= lines.size() && n * kRecordSize <= records.size(); ++n) {
    const ChecksumRecord record =
        DecodeRecord(reinterpret_cast<const uint8_t*>(records.data()) + (n - 1) * kRecordSize);
    EXPECT_TRUE(NameLineMatchesRecord(lines[n - 1], static_cast<int64_t>(n), record)) << lines[n - 1];
    names.push_back(ParseNameLine(lines[n - 1], static_cast<int64_t>(n)).name);
  }
  return names;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  WriteFile(path, text);
}

// A source database of coll/A.exe, coll/C.exe and coll/B.exe, added in
// that order by three runs: records 2, 3 and 4.
class MergeSource {
 public:
  MergeSource() {
    for (const char* name : {"A", "C", "B"}) {
      WriteFile(dir_ / ("coll/" + std::string(name) + ".exe"), std::string("the contents of ") + name + "\n");
      const RunResult added = RunKyt({"-Add", "-Base=src.dat", "coll"}, {.working_directory = dir_.path()});
      EXPECT_EQ(added.exit_code, 0) << added.output;  // the earlier ones are no duplicates of themselves
    }
    EXPECT_EQ(NamesOf(dir_ / "src.dat", dir_ / "src.lst"),
              (std::vector<std::string>{dir_ / "coll/A.exe", dir_ / "coll/C.exe", dir_ / "coll/B.exe"}));
  }
  const TempDir& dir() const { return dir_; }
  RunResult Merge() const {
    return RunKyt({"-Merge=src.dat", "-Base=team.dat"}, {.working_directory = dir_.path()});
  }

  // Merges the source into a new team.dat and checks that the source says
  // `out_of_step` (after "read out of step: "), that all four records come
  // across as the team's records 2 to 4 with `names`, and that the source
  // was only read.
  void ExpectMerged(const std::string& out_of_step, const std::vector<std::string>& names) const {
    const std::string source_before = ReadFile(dir_ / "src.dat") + ReadFile(dir_ / "src.lst");
    const RunResult merged = Merge();
    EXPECT_EQ(merged.exit_code, 0) << merged.output;
    EXPECT_TRUE(HasLine(merged.output, kBullet + "Database " + (dir_ / "src.dat") + " read out of step: " + out_of_step))
        << merged.output;
    EXPECT_TRUE(HasLine(merged.output,
                        kBullet + "Merged " + (dir_ / "src.dat") + ": 4 records read, 3 added, 1 already known"))
        << merged.output;
    EXPECT_EQ(NamesOf(dir_ / "team.dat", dir_ / "team.lst"), names);
    EXPECT_EQ(ReadFile(dir_ / "src.dat") + ReadFile(dir_ / "src.lst"), source_before);
  }

 private:
  TempDir dir_;
};

// The case: line 2 (A's) removed, so that a blind merge names C.exe
// as the original of A's contents, and -Del -File, once A.exe is gone,
// deletes A's last copy "against" C.exe.
TEST(MergeE2E, ARemovedLineLeavesItsRecordWithoutAName) {
  MergeSource source;
  const TempDir& dir = source.dir();
  std::vector<std::string> lines = ListLines(dir / "src.lst");
  lines.erase(lines.begin() + 1);
  WriteLines(dir / "src.lst", lines);
  source.ExpectMerged("4 records and 3 name lines, 1 records without a name line of their sums, named (unknown name)!",
                      {"(unknown name)", dir / "coll/C.exe", dir / "coll/B.exe"});

  // A's original is gone; its copy is its last one and must stay. C's copy
  // goes against C.exe, which is there and holds its contents.
  std::filesystem::rename(dir / "coll/A.exe", dir / "A.away");
  WriteFile(dir / "incoming/A-copy.exe", "the contents of A\n");
  WriteFile(dir / "incoming/C-copy.exe", "the contents of C\n");
  const RunResult weeded = RunKyt({"-Del", "-File", "-Base=team.dat", "incoming"}, {.working_directory = dir.path()});
  EXPECT_EQ(weeded.exit_code, 10) << weeded.output;
  EXPECT_TRUE(Exists(dir / "incoming/A-copy.exe")) << weeded.output;
  EXPECT_NE(weeded.output.find("(kept: original unknown)"), std::string::npos) << weeded.output;
  EXPECT_FALSE(Exists(dir / "incoming/C-copy.exe")) << weeded.output;
  EXPECT_TRUE(Exists(dir / "coll/C.exe"));
}

// An append cut off after its lines and before its records leaves lines
// past the last record: their records come along, with their names.
TEST(MergeE2E, LinesPastTheLastRecordGiveTheirRecordsBack) {
  MergeSource source;
  const TempDir& dir = source.dir();
  std::filesystem::resize_file(dir / "src.dat", 2 * kRecordSize);  // the empty file's and A's
  source.ExpectMerged("2 records and 4 name lines, 2 records given back from name lines past its last record!",
                      {dir / "coll/A.exe", dir / "coll/C.exe", dir / "coll/B.exe"});
}

// A merge into itself appends what its lines give back to the files it
// reads: it neither waits for its own lock nor reads its appends back.
TEST(MergeE2E, AMergeIntoItselfEnds) {
  MergeSource source;
  const TempDir& dir = source.dir();
  std::vector<std::string> lines = ListLines(dir / "src.lst");
  lines.erase(lines.begin() + 1);  // as many lines as records, out of step
  lines.push_back(FormatNameLine(dir / "coll/X.exe", {9, 0x12345678, 0x12345678}));
  WriteLines(dir / "src.lst", lines);
  const RunResult merged =
      RunKyt({"-Merge=src.dat", "-Base=src.dat"}, {.working_directory = dir.path(), .kill_after_seconds = 60});
  EXPECT_EQ(merged.exit_code, 0) << merged.output;
  EXPECT_TRUE(HasLine(merged.output, kBullet + "Merged " + (dir / "src.dat") + ": 5 records read, 1 added, 4 already known"))
      << merged.output;
  EXPECT_EQ(ReadFile(dir / "src.dat").size(), 5 * kRecordSize);
}

// A source that is no database with its own list is refused before the
// target is touched, and the run fails.
TEST(MergeE2E, ASourceWhoseNamesCannotBeItsOwnIsRefused) {
  std::mt19937 random(21);
  std::string random_bytes(12000, '\0');
  for (char& byte : random_bytes) byte = static_cast<char>(random());
  std::vector<std::string> foreign = {CreationLine("Mo 1. Jan. 2024")};
  for (int i = 0; i < 1000; ++i)
    foreign.push_back(FormatNameLine("/elsewhere/" + std::to_string(i), {i, static_cast<uint32_t>(i), i}));
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make_source;
    std::string reason;  // after "Can not merge the database <source>: "; %DIR% the directory
  };
  const Case cases[] = {
      {"random bytes without a filename database",
       [&](const TempDir& dir) {
         WriteFile(dir / "src.dat", random_bytes);
         std::filesystem::remove(dir / "src.lst");
       },
       "Can not open its filename database %DIR%/src.lst! Code=2"},
      {"random bytes with another database's list",
       [&](const TempDir& dir) {
         WriteFile(dir / "src.dat", random_bytes);
         WriteLines(dir / "src.lst", foreign);
       },
       "its filename database %DIR%/src.lst names only 0 of its 1.000 records!"},
      {"its own list naming fewer than half of its records",
       [&](const TempDir& dir) {
         // Two lines (the creation line and A's) for five records.
         std::ofstream(dir / "src.dat", std::ios::app | std::ios::binary) << std::string(kRecordSize, '\x01');
         std::vector<std::string> lines = ListLines(dir / "src.lst");
         lines.resize(2);
         WriteLines(dir / "src.lst", lines);
       },
       "its filename database %DIR%/src.lst names only 2 of its 5 records!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeSource source;
    const TempDir& dir = source.dir();
    c.make_source(dir);
    std::string reason = c.reason;
    reason.replace(reason.find("%DIR%"), 5, dir.path());
    // The target holds something already, and stays as it is.
    WriteFile(dir / "team/T.exe", "the team's own\n");
    ASSERT_EQ(RunKyt({"-Add", "-Base=team.dat", "team"}, {.working_directory = dir.path()}).exit_code, 0);
    const std::string target_before = ReadFile(dir / "team.dat") + ReadFile(dir / "team.lst");

    const RunResult merged = source.Merge();
    EXPECT_EQ(merged.exit_code, 3) << merged.output;
    EXPECT_TRUE(HasLine(merged.output,
                        kBullet + "ERROR: Can not merge the database " + (dir / "src.dat") + ": " + reason))
        << merged.output;
    EXPECT_EQ(merged.output.find(kBullet + "Merged "), std::string::npos) << merged.output;
    EXPECT_TRUE(ReadFile(dir / "team.dat") + ReadFile(dir / "team.lst") == target_before);
  }
}

}  // namespace
}  // namespace kyt::testing
