// Bringing the checksum database and the filename database back in step
// after a run was cut off between, or within, its two writes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "console/output.h"
#include "engine/file_pair_database.h"
#include "engine/database.h"
#include "platform/clock.h"
#include "support/file_size_limit.h"
#include "support/records.h"
#include "support/recording_events.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::DatabaseBytes;
using testing::WriteFile;


// Each case writes both files, calls BringInStep and compares the message and the bytes of both
// files. The side that is short is filled up from the other, by counting records against lines. A
// whole record or line is kept even when it disagrees with its partner; only bytes that make no
// whole record or line may be overwritten or cut.
TEST(DatabaseRepair, GivesBackWhatIsMissingAndDropsNothingWhole) {
  // The all-zero record is the partner of the creation line, so record n always belongs to line n,
  // counted from 1.
  const ChecksumRecord empty{};
  const ChecksumRecord a{5, 0x11111111, 7};
  const ChecksumRecord b{1234, 0x22222222, -1};
  const ChecksumRecord c{-5, 0x33333333, 0};
  const std::string creation = CreationLine("Mi 16. Dez. 2026");
  const std::string first = creation + "\r\n";
  const std::string line_a = FormatNameLine("/t/a.exe", a) + "\r\n";
  const std::string line_b = FormatNameLine("/t/b, c.exe", b) + "\r\n";
  const std::string line_c = FormatNameLine("/t/c.exe", c) + "\r\n";
  const std::string stand_in_b = StandInLine(b) + "\r\n";
  const std::string stand_in_c = StandInLine(c) + "\r\n";
  struct Case {
    const char* name;
    std::string database;
    std::string list;
    // The counts in the message are those found before the repair. A last line without its line
    // end is not counted, so three lines of which the last is unended are told as "2 name lines".
    std::string message;  // after "Database repaired: "; "" when nothing was done
    std::string database_after;
    std::string list_after;
  };
  const Case cases[] = {
      {"in step", DatabaseBytes({empty, a, b}), first + line_a + line_b, "", DatabaseBytes({empty, a, b}),
       first + line_a + line_b},
      {"in step, an unfinished record is left for the next append", DatabaseBytes({empty, a}) + "abc", first + line_a,
       "", DatabaseBytes({empty, a}) + "abc", first + line_a},
      {"records without their lines get stand-in lines", DatabaseBytes({empty, a, b, c}), first + line_a,
       "4 records and 2 name lines, 2 name lines given back!", DatabaseBytes({empty, a, b, c}),
       first + line_a + stand_in_b + stand_in_c},
      {"a lost filename database is made anew from the records", DatabaseBytes({empty, a}), "",
       "2 records and 0 name lines, 2 name lines given back!", DatabaseBytes({empty, a}),
       creation + "\r\n" + StandInLine(a) + "\r\n"},
      {"lines without their records give them back", DatabaseBytes({empty}), first + line_a + line_b + line_c,
       "1 records and 4 name lines, 3 records given back!", DatabaseBytes({empty, a, b, c}),
       first + line_a + line_b + line_c},
      {"an emptied checksum database is made anew from the lines", "", first + line_a,
       "0 records and 2 name lines, 2 records given back!", DatabaseBytes({empty, a}), first + line_a},
      {"a line given back writes over an unfinished record", DatabaseBytes({empty, a}) + "abcdefg", first + line_a + line_b,
       "2 records and 3 name lines, 1 records given back!", DatabaseBytes({empty, a, b}), first + line_a + line_b},
      {"a line cut off in its middle is dropped", DatabaseBytes({empty, a, b}), first + line_a + line_b.substr(0, 9),
       "3 records and 2 name lines, an unfinished line cut, 1 name lines given back!", DatabaseBytes({empty, a, b}),
       first + line_a + stand_in_b},
      {"a whole last line without its line end is ended", DatabaseBytes({empty, a, b}),
       first + line_a + line_b.substr(0, line_b.size() - 2),
       "3 records and 2 name lines, an unfinished line ended!", DatabaseBytes({empty, a, b}), first + line_a + line_b},
      {"a whole last line without its line end gives its record back", DatabaseBytes({empty, a}),
       first + line_a + line_b.substr(0, line_b.size() - 2),
       "2 records and 2 name lines, an unfinished line ended, 1 records given back!", DatabaseBytes({empty, a, b}),
       first + line_a + line_b},
      {"a line without sums gives back the empty file's record", DatabaseBytes({empty}), first + "notes\r\n",
       "1 records and 2 name lines, 1 records given back!", DatabaseBytes({empty, empty}), first + "notes\r\n"},
      {"only the creation record", DatabaseBytes({empty}), first, "", DatabaseBytes({empty}), first},
      {"the creation line without its record", "", first, "0 records and 1 name lines, 1 records given back!",
       DatabaseBytes({empty}), first},
      {"a whole last line that carries another record's sums is left as it stands; the unfinished line after it is cut",
       DatabaseBytes({empty, a, b}), first + line_a + "/t/new\r\x02" + line_c + "/t/d 100%",
       "3 records and 3 name lines, an unfinished line cut!", DatabaseBytes({empty, a, b}),
       first + line_a + "/t/new\r\x02" + line_c},
      {"out of step further back is left to the lookups; the extra line gives its record back",
       DatabaseBytes({empty, b, a}), first + line_a + line_b + line_b, "3 records and 4 name lines, 1 records given back!",
       DatabaseBytes({empty, b, a, b}), first + line_a + line_b + line_b},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the files of one case from reaching the next.
    TempDir dir;
    WriteFile(dir / "kyt.dat", c.database);
    WriteFile(dir / "kyt.lst", c.list);
    FileHandle database = OpenExistingForUpdate(dir / "kyt.dat").value_or(FileHandle());
    FileHandle list = OpenExistingForUpdate(dir / "kyt.lst").value_or(FileHandle());
    // BringInStep gets both files open for update and already locked. It compares their lengths
    // and then writes, so another process adding in between would make its counts wrong.
    ASSERT_TRUE(database.LockExclusive().ok() && list.LockExclusive().ok()) << c.name;
    // The creation line is passed in because an empty filename database needs a first line, and
    // the records hold no date to make one from.
    const StatusOr<std::string> message = BringInStep(database, list, creation);
    ASSERT_TRUE(message.ok()) << c.name;
    // An empty message means the files were in step already, and then even the prefix is missing.
    EXPECT_EQ(*message, c.message.empty() ? "" : "\xE2\x96\xA0 Database repaired: " + c.message) << c.name;
    EXPECT_EQ(ReadFile(dir / "kyt.dat"), c.database_after) << c.name;
    EXPECT_EQ(ReadFile(dir / "kyt.lst"), c.list_after) << c.name;
  }
}

// RecordFromLine is what lets the repair rebuild a record from its line. It reads the size and
// sums from the end of the line and tells by its result whether they were there.
TEST(DatabaseRepair, RecordsComeBackFromTheSumsOfTheirLines) {
  struct Case {
    const char* name;
    std::string line;
    int64_t line_number;
    bool carries_sums;
    ChecksumRecord record;
  };
  // The sums are taken from the last tail of the line, so the name "/t/x, 5,
  // CRC=00000000/00000000" followed by its own tail gives {9, 3, 4}. In the last case the whole
  // line has 32 characters, and cutting it to 30 leaves six of the eight digits of the head sum,
  // which is not accepted.
  const Case cases[] = {
      {"small size", FormatNameLine("/t/a", {5, 0xABCDEF01, 7}), 2, true, {5, 0xABCDEF01, 7}},
      {"grouped size", FormatNameLine("/t/a", {1234567, 1, -1}), 2, true, {1234567, 1, -1}},
      {"negative size", FormatNameLine("/t/a", {-2, 2, INT32_MIN}), 2, true, {-2, 2, INT32_MIN}},
      {"name with the separator", FormatNameLine("/t/x, 5, CRC=00000000/00000000", {9, 3, 4}), 5, true, {9, 3, 4}},
      {"creation line", CreationLine("Mo 1. Jan. 2024"), 1, true, {}},
      {"creation line text elsewhere", CreationLine("Mo 1. Jan. 2024"), 2, false, {}},
      {"stand-in line", StandInLine({77, 0x12345678, 3}), 3, true, {77, 0x12345678, 3}},
      {"no sums", "/t/a", 2, false, {}},
      {"cut in the head sum", FormatNameLine("/t/a", {5, 1, 2}).substr(0, 30), 2, false, {}},
  };
  for (const Case& c : cases) {
    // The record starts out as neither zero nor an expected value, so the test shows that
    // RecordFromLine also clears it when the line carries no sums.
    ChecksumRecord record{1, 1, 1};
    EXPECT_EQ(RecordFromLine(c.line, c.line_number, &record), c.carries_sums) << c.name;
    EXPECT_EQ(record, c.record) << c.name;
  }
}

}  // namespace
}  // namespace kyt

namespace kyt {
namespace {

// An append made onto files out of step would pair the new line with the wrong record. The test
// checks that Append repairs first, so that the new record and its line both become number 4.
TEST(DatabaseRepair, AnAppendBringsTheFilesInStepBeforeItWrites) {
  TempDir dir;
  const ChecksumRecord a{5, 0x11111111, 7};
  const ChecksumRecord b{6, 0x22222222, 8};
  // A run was cut off after writing the record of b, before its line.
  WriteFile(dir / "kyt.dat", DatabaseBytes({{}, a, b}));
  WriteFile(dir / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/t/a", a) + "\r\n");
  ChecksumIndex index;
  // The index is made ready without loading any record, so the position found for c below can come
  // only from the append.
  index.Reset();
  index.FinishLoad();
  {
    // The database lives in a scope of its own, so it is gone before the files are read and
    // compared.
    FilePairDatabase database(dir / "kyt.dat", dir / "kyt.lst", index);
    testing::RecordingEvents events;
    database.ReportTo(&events);
    const ChecksumRecord c{7, 0x33333333, 9};
    ASSERT_TRUE(database.Append("/t/c", c, 0).ok());
    // Append may leave its record waiting in memory; Flush writes it to the two files.
    database.Flush();
    EXPECT_EQ(index.FindRecord(c), 4);
    // The repair is told before the file that was added, in the order in which the two were done.
    EXPECT_EQ(events.lines(),
              (std::vector<std::string>{
                  "message \xE2\x96\xA0 Database repaired: 3 records and 2 name lines, 1 name lines given back!",
                  "added /t/c"}));
  }
  EXPECT_EQ(ReadFile(dir / "kyt.dat"), DatabaseBytes({{}, a, b, {7, 0x33333333, 9}}));
  EXPECT_EQ(ReadFile(dir / "kyt.lst"), CreationLine("x") + "\r\n" + FormatNameLine("/t/a", a) + "\r\n" +
                                           StandInLine(b) + "\r\n" + FormatNameLine("/t/c", {7, 0x33333333, 9}) +
                                           "\r\n");
}

using testing::FileSizeLimit;

// A database of 100 records whose filename database holds only its
// creation line: bringing them in step writes 100 stand-in lines, far more
// than a limit that still lets one more record and line through.
struct LinesLost {
  std::vector<ChecksumRecord> records;
  // The 100 records take 1200 bytes and one more makes 1212, so the limit of 1400 is met only by
  // the growing filename database.
  static constexpr uint64_t kLimit = 1400;

  explicit LinesLost(const TempDir& dir) {
    records.push_back({});
    // The records all differ, and records[i] has position i + 1 in the file, because positions
    // count from 1.
    for (int i = 1; i < 100; ++i) records.push_back({i, 0x10000u + static_cast<uint32_t>(i), i});
    WriteFile(dir / "kyt.dat", DatabaseBytes(records));
    WriteFile(dir / "kyt.lst", CreationLine("x") + "\r\n");
  }
};

// A repair that fails must end the append too: storing the record anyway would push the files
// further out of step.
TEST(DatabaseRepair, AnAppendWhoseRepairFailsFailsWithItsErrorAndStoresNothing) {
  TempDir dir;
  const LinesLost lost(dir);
  ChecksumIndex index;
  index.Reset();
  index.FinishLoad();
  const ChecksumRecord c{7777, 0x33333333, 9};
  FilePairDatabase database(dir / "kyt.dat", dir / "kyt.lst", index);
  testing::RecordingEvents events;
  database.ReportTo(&events);
  {
    // The limit holds only inside this block, so the later run below can write again.
    const FileSizeLimit limit(LinesLost::kLimit);
    const Status appended = database.Append("/t/c", c, 0);
    EXPECT_FALSE(appended.ok());
    // A write beyond the file size limit of the process fails with EFBIG, and Append hands that
    // code on unchanged.
    EXPECT_EQ(appended.code(), EFBIG);
    database.Flush();
  }
  // Told as the database tells a failed append, and neither stored nor known.
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"add failed /t/c " + std::to_string(EFBIG)}));
  EXPECT_EQ(index.FindRecord(c), 0);
  EXPECT_EQ(ReadFile(dir / "kyt.dat"), DatabaseBytes(lost.records));
  // Adding ended with it: the run's next append fails at once, untold.
  EXPECT_FALSE(database.Append("/t/d", {8888, 1, 1}, 0).ok());
  EXPECT_EQ(events.lines().size(), 1u);
  // The lock is let go with no holding time, before a second database object opens the same files.
  database.ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  // A later run, with room again, repairs the files and stores the record
  // after those that were there.
  FilePairDatabase later(dir / "kyt.dat", dir / "kyt.lst", index);
  later.ReportTo(&events);
  ASSERT_TRUE(later.Append("/t/c", c, 0).ok());
  later.Flush();
  // The failed attempt left no record behind, so c comes right after the 100 that were there.
  EXPECT_EQ(index.FindRecord(c), 101);
  EXPECT_EQ(events.lines().back(), "added /t/c");
  const std::string list = ReadFile(dir / "kyt.lst");
  EXPECT_TRUE(list.ends_with(StandInLine(lost.records.back()) + "\r\n" + FormatNameLine("/t/c", c) + "\r\n"));
}

// With add set, Load repairs before it reads. A failed repair does not fail the load, since the
// records can still be used for lookups; it only ends adding for this run.
TEST(DatabaseRepair, ALoadWhoseRepairFailsLoadsWhatIsThereAndItsAppendsFail) {
  TempDir dir;
  const LinesLost lost(dir);
  ChecksumIndex index;
  FilePairDatabase database(dir / "kyt.dat", dir / "kyt.lst", index);
  testing::RecordingEvents events;
  database.ReportTo(&events);
  const ChecksumRecord c{7777, 0x33333333, 9};
  // The limit stays in force to the end of the test, so both the repair and the append after it
  // meet it.
  const FileSizeLimit limit(LinesLost::kLimit);
  // The repair before the load fails: told once, adding ends, and the
  // records are loaded as they are.
  const LoadResult loaded = database.Load(/*add=*/true, {});
  EXPECT_EQ(loaded.outcome, LoadResult::Outcome::kLoaded);
  EXPECT_EQ(loaded.records, 100);
  EXPECT_EQ(index.FindRecord(lost.records[50]), 51);
  // The event names the checksum database as the failed file, although it is the filename database
  // that has to grow here.
  const std::string failed = "failed " + std::to_string(static_cast<int>(RunFailure::Kind::kDatabaseWrite)) + " " +
                             (dir / "kyt.dat") + " " + std::to_string(EFBIG);
  EXPECT_EQ(events.lines(), std::vector<std::string>{failed});
  // The run's appends fail at once, untold; the files stay as they are.
  const Status appended = database.Append("/t/c", c, 0);
  // The append gives back the error that ended adding, not one of its own.
  EXPECT_EQ(appended.code(), EFBIG);
  database.Flush();
  EXPECT_EQ(events.lines(), std::vector<std::string>{failed});
  EXPECT_EQ(index.FindRecord(c), 0);
}

}  // namespace
}  // namespace kyt
