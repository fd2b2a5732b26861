/*
 * These tests check the database that the program keeps as two files in step: fixed-size records
 * in one and a text line with the name of each in the other, where record n belongs to line n. The
 * first part covers the byte and text formats and their way back. The fixture then loads both
 * files into an index, appends to them and compares the files, the index, the counters and the
 * printed messages. An append is known to the index at once but reaches the disk only on a flush
 * or when the lock is let go, so the order of these calls matters. The last part reads single name
 * lines by their number.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/format.h"
#include "console/output.h"
#include "engine/file_pair_database.h"
#include "engine/database.h"
#include "engine/index.h"
#include "engine/name_lines.h"
#include "engine/record_scan.h"
#include "console/printers.h"
#include "engine/run_events.h"
#include "platform/clock.h"
#include "support/file_size_limit.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using kyt::testing::Lines;
using kyt::testing::Exists;
using kyt::testing::ReadFile;
using kyt::testing::DatabaseBytes;
using kyt::testing::TempDir;
using kyt::testing::WriteFile;

// The UTF-8 bytes of the black square and a blank, with which the database's own messages begin.
const std::string kBullet = "\xE2\x96\xA0 ";


// --- Record and line formats -----------------------------------------------

TEST(DatabaseFormat, RecordsAreTwelveLittleEndianBytes) {
  struct Case {
    const char* name;
    ChecksumRecord record;
    std::vector<uint8_t> bytes;
  };
  // Each field is stored with its lowest byte first and negative numbers in two's complement:
  // 0x01020304 becomes 04 03 02 01, and a head sum of -2 becomes FE FF FF FF. The order in the
  // record is size, checksum, head sum.
  const Case cases[] = {
      {"negative head sum",
       {0x01020304, 0xA1B2C3D4, -2},
       {0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"negative size", {-1234567, 0x0000ABCD, -1}, {0x79, 0x29, 0xED, 0xFF, 0xCD, 0xAB, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"the creation record", {0, 0, 0}, std::vector<uint8_t>(12, 0)},
      {"extremes", {INT32_MIN, 0x80000000, INT32_MAX}, {0, 0, 0, 0x80, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    uint8_t bytes[kRecordSize];
    // Both directions are checked against fixed bytes. A test that only decoded what it had
    // encoded would pass even if both had the same wrong byte order, and existing files could then
    // no longer be read.
    EncodeRecord(c.record, bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kRecordSize), c.bytes) << c.name;
    EXPECT_EQ(DecodeRecord(c.bytes.data()), c.record) << c.name;
  }
}

// A record keeps the low 32 bits of a file's size, as a signed number: a
// file of 2 GiB or more is negative there, one of 4 GiB or more wraps. The
// file's line carries the record's size, in its signed form.
TEST(DatabaseFormat, RecordSizeIsTheLow32BitsOfTheFileSize) {
  struct Case {
    const char* name;
    uint64_t file_size;
    int32_t record_size;
    std::string line;
  };
  // For 3 GiB the record holds 3221225472 - 4294967296 = -1073741824. Two files whose sizes differ
  // by a multiple of 4 GiB get the same record size, so at 4 GiB the size is that of the empty
  // file and only the sums can tell them apart.
  const Case cases[] = {
      {"small", 5, 5, "/a,   5, CRC=00000001/00000002"},
      {"just under 2 GiB", 2147483647, INT32_MAX, "/a, 2.147.483.647, CRC=00000001/00000002"},
      {"2 GiB", 2147483648, INT32_MIN, "/a, -2147483648, CRC=00000001/00000002"},
      {"3 GiB", 3221225472, -1073741824, "/a, -1073741824, CRC=00000001/00000002"},
      {"4 GiB: the empty file's size", 4294967296, 0, "/a,   0, CRC=00000001/00000002"},
      {"4 GiB and 1,000,005 bytes", 4295967301, 1000005, "/a, 1.000.005, CRC=00000001/00000002"},
      {"5 GiB", 5368709120, 1073741824, "/a, 1.073.741.824, CRC=00000001/00000002"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordSizeOf(c.file_size), c.record_size) << c.name;
    EXPECT_EQ(FormatNameLine("/a", {RecordSizeOf(c.file_size), 1, 2}), c.line) << c.name;
    // What a record stands for when the file's size is not known.
    EXPECT_EQ(SizeOfRecord({c.record_size, 1, 2}), c.file_size % 4294967296) << c.name;
  }
}

// A size from 0 up is grouped with dots and padded to at least three characters; a negative one is
// written plain. In the name only '%', CR and LF are encoded, because a line break would split the
// line and a bare '%' could not be told from an encoded one when read back.
TEST(DatabaseFormat, NameLines) {
  struct Case {
    const char* name;
    std::string file_name;
    ChecksumRecord record;
    std::string expected;
  };
  const Case cases[] = {
      {"grouped size, negative head sum", "name", {1234567, 0xABCD, -1}, "name, 1.234.567, CRC=0000ABCD/FFFFFFFF"},
      {"size below 1000 right-aligned in three", "name", {5, 0x12, 0x7FFFFFFF}, "name,   5, CRC=00000012/7FFFFFFF"},
      {"size 0", "name", {0, 0, 0}, "name,   0, CRC=00000000/00000000"},
      {"size 1000", "/a/b", {1000, 0xFFFFFFFF, 1}, "/a/b, 1.000, CRC=FFFFFFFF/00000001"},
      {"negative size plain", "name", {-1234567, 0xABCD, -1}, "name, -1234567, CRC=0000ABCD/FFFFFFFF"},
      {"smallest size", "name", {INT32_MIN, 1, 2}, "name, -2147483648, CRC=00000001/00000002"},
      {"', ' in the name stays", "/a/x, y", {5, 1, 2}, "/a/x, y,   5, CRC=00000001/00000002"},
      {"'%' in the name", "/a/100% sure", {5, 1, 2}, "/a/100%25 sure,   5, CRC=00000001/00000002"},
      {"line breaks in the name", "/a/x\r\ny\n", {5, 1, 2}, "/a/x%0D%0Ay%0A,   5, CRC=00000001/00000002"},
      {"UTF-8 passes", "/a/M\xC3\xA4rz \xE2\x96\xA0", {5, 1, 2}, "/a/M\xC3\xA4rz \xE2\x96\xA0,   5, CRC=00000001/00000002"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNameLine(c.file_name, c.record), c.expected) << c.name;
}

// ParseNameLine first looks for the exact tail that FormatNameLine writes, at the end of the line.
// Only if that is missing does it split at the first ', '. Looking from the end is what allows a
// name to hold ', ' or even a whole tail.
TEST(DatabaseFormat, ParseNameLine) {
  struct Case {
    const char* name;
    std::string line;
    int64_t line_number;
    std::string expected_name;
    std::string expected_details;
  };
  const std::string creation = CreationLine("Mo  3. M\xC3\xA4rz 2025");
  // The strict tail needs two sums of exactly eight upper-case digits and nothing after them. "a,
  // b,   5, CRC=ABCD/FFFFFFFF" fails on the short sum and falls back to the first ', ', which
  // gives the name "a" and leaves "b" in the details.
  const Case cases[] = {
      {"line 1 is the creation line", creation, 1, creation, ""},
      {"line 1 in the append form is still whole", "/a/b, 1.000, CRC=00000001/00000002", 1,
       "/a/b, 1.000, CRC=00000001/00000002", ""},
      {"append form", "/data/x.exe, 1.234.567, CRC=0000ABCD/FFFFFFFF", 2, "/data/x.exe",
       "1.234.567, CRC=0000ABCD/FFFFFFFF"},
      {"small size", "/data/x,   5, CRC=00000001/00000002", 7, "/data/x", "5, CRC=00000001/00000002"},
      {"negative size", "/data/big, -5, CRC=00000001/00000002", 7, "/data/big", "-5, CRC=00000001/00000002"},
      {"name holding ', '", "/data/a, b.exe,   5, CRC=00000001/00000002", 2, "/data/a, b.exe",
       "5, CRC=00000001/00000002"},
      {"name holding ', ' and digits", "/data/a, 12,  12, CRC=00000001/00000002", 2, "/data/a, 12",
       "12, CRC=00000001/00000002"},
      {"name holding a whole tail", "/a, 1.000, CRC=00000001/00000002,   5, CRC=00000003/00000004", 2,
       "/a, 1.000, CRC=00000001/00000002", "5, CRC=00000003/00000004"},
      {"name encoded", "/d/100%25%0D%0Ax,   5, CRC=00000001/00000002", 2, "/d/100%\r\nx",
       "5, CRC=00000001/00000002"},
      {"other form splits at the first ', '", "foo, bar, baz", 2, "foo", "bar, baz"},
      {"lower-case digits are another form", "a, b,   5, CRC=0000abcd/FFFFFFFF", 2, "a",
       "b,   5, CRC=0000abcd/FFFFFFFF"},
      {"short checksum is another form", "a, b,   5, CRC=ABCD/FFFFFFFF", 2, "a", "b,   5, CRC=ABCD/FFFFFFFF"},
      {"text after the sums is another form", "a, b,   5, CRC=00000001/00000002 ", 2, "a",
       "b,   5, CRC=00000001/00000002 "},
      {"long checksum is another form", "a, b,   5, CRC=000000001/00000002", 2, "a",
       "b,   5, CRC=000000001/00000002"},
      {"details trimmed of blanks and 0xFF", "x, \xFF  y", 3, "x", "y"},
      {"no ', ': empty name, details trimmed", "   just text", 3, "", "just text"},
      {"comma without blank is no split", "a,b", 3, "", "a,b"},
      {"empty line", "", 3, "", ""},
  };
  for (const Case& c : cases) {
    NameLine parsed = ParseNameLine(c.line, c.line_number);
    EXPECT_EQ(parsed.name, c.expected_name) << c.name;
    EXPECT_EQ(parsed.details, c.expected_details) << c.name;
  }
}

// Whatever the name, it comes back whole from its line.
TEST(DatabaseFormat, NamesRoundTrip) {
  // The names hold what could mislead the parser: line breaks, text that looks encoded already,
  // and text that looks like a tail. "/a/%0A literal" must be written as "/a/%250A literal", or it
  // would come back with a real line break.
  const std::string names[] = {
      "/a/b",
      "/a/line\nbreak",
      "/a/cr\r\nlf\r",
      "\n",
      "/a/100%",
      "/a/%0A literal",
      "/a/%250D literal",
      "/a/50%2",
      "%",
      "/a/x, y, z",
      "/a/ends with comma, ",
      "/a/x, 1.234, CRC=00000000/00000000",
      "/a/x,   5",
      "/a/M\xC3\xA4rz \xE2\x96\xA0",
      ", ",
  };
  // The records cover a padded, a grouped, a negative and a zero size, since each gives the tail
  // another shape.
  const ChecksumRecord records[] = {{5, 1, 2}, {1234567, 0xABCD, -1}, {-7, 0, 0}, {0, 0xFFFFFFFF, INT32_MIN}};
  for (const std::string& name : names) {
    for (const ChecksumRecord& record : records) {
      const std::string line = FormatNameLine(name, record);
      // A line break left in the line would make one record take two lines, and each later line
      // would be off by one from its record.
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      NameLine parsed = ParseNameLine(line, 2);
      EXPECT_EQ(parsed.name, name) << line;
      // The details hold the size without its padding, hence the TrimLeft: a size of 5 is written
      // as "  5" but read back as "5".
      EXPECT_EQ(parsed.details, TrimLeft(GroupThousands(record.size)) + ", CRC=" + HexDigits(record.crc, 8) + "/" +
                                    HexDigits(static_cast<uint32_t>(record.head_sum), 8))
          << line;
    }
  }
}

// --- Loading and appending -------------------------------------------------

// A run context over a temporary directory, whose console output is kept.
class DatabaseFiles : public ::testing::Test {
 protected:
  // Console output goes to a memory stream. The tally and the printer both listen to events_, so
  // what the database reports is counted and printed as in a run.
  void SetUp() override {
    stream_ = open_memstream(&buffer_, &length_);
    ASSERT_NE(stream_, nullptr);
    out_ = std::make_unique<Output>(stream_, false, false, 80);
    printer_ = std::make_unique<ConsolePrinter>(*out_, settings_);
    events_.Listen(&tally_);
    events_.Listen(printer_.get());
    settings_.database_name = dir_ / "kyt.dat";
    settings_.list_name = dir_ / "kyt.lst";
  }
  // The Output goes first, while its stream is still open. The buffer of open_memstream belongs to
  // the caller and may be freed only after fclose.
  void TearDown() override {
    out_.reset();
    std::fclose(stream_);
    std::free(buffer_);
  }
  // The buffer and its length are up to date only after a flush, and later output may move the
  // buffer, so the text is returned as a copy.
  std::string Printed() {
    out_->Flush();
    return std::string(buffer_, length_);
  }
  const std::string& database() const { return settings_.database_name; }
  const std::string& list() const { return settings_.list_name; }
  int64_t files_added() const { return tally_.counters().files_added; }

  // Tests must set settings_.add before calling this, since it decides whether missing files are
  // made and repaired. Each call replaces the database object but keeps the same index; the empty
  // LoadControl sets no limit and asks for no break.
  int64_t LoadDatabase() {
    database_ = std::make_unique<FilePairDatabase>(database(), list(), index_);
    database_->ReportTo(&events_);
    return database_->Load(settings_.add, {}).records;
  }
  // Appends, writes and lets go of the lock at once, as a run does once
  // its while is over; the run's counters count what the events tell.
  bool AppendRecord(const std::string& name, const ChecksumRecord& record, std::string* reason) {
    // The reason is set only on failure. The lock is let go in both cases, and with a hold of 0
    // that writes the waiting record, so the files can be read right after a successful call.
    const Status added = database_->Append(name, record, 0);
    if (!added.ok()) *reason = "Code=" + std::to_string(added.code());
    database_->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
    return added.ok();
  }

  TempDir dir_;
  char* buffer_ = nullptr;
  size_t length_ = 0;
  std::FILE* stream_ = nullptr;
  std::unique_ptr<Output> out_;
  ChecksumIndex index_;
  RunSettings settings_;
  RunTally tally_;
  std::unique_ptr<ConsolePrinter> printer_;
  EventFanOut events_;
  // Declared last and so destroyed first, while the index and the events it was given still exist.
  std::unique_ptr<FilePairDatabase> database_;
};

// An empty database is not one of zero bytes: it has the all-zero record and the creation line, so
// that record n and line n agree from the start.
TEST_F(DatabaseFiles, AddCreatesAnEmptyDatabase) {
  settings_.add = true;
  // The expected line is made before and after the load, because the date may change in between.
  const std::string before = CreationLine(LongDateText(LocalNow())) + "\r\n";
  const int64_t count = LoadDatabase();
  const std::string after = CreationLine(LongDateText(LocalNow())) + "\r\n";

  EXPECT_EQ(Printed(), kBullet + "Database does not exists: Creating an empty database for adding new files!\n");
  EXPECT_EQ(ReadFile(database()), std::string(12, '\0'));
  const std::string lines = ReadFile(list());
  EXPECT_TRUE(lines == before || lines == after) << lines;  // a run across midnight has two candidates
  EXPECT_EQ(count, 1);
  // The creation record equals the record of an empty file, so empty files are known from the
  // start, at position 1.
  EXPECT_EQ(index_.FindRecord({0, 0, 0}), 1);
  EXPECT_EQ(FindRecordByScan(database(), index_, {0, 0, 0}), 1);
  EXPECT_TRUE(index_.SizeMaybeKnown(0));
  // The creation record is no file, so it is not counted as added.
  EXPECT_EQ(files_added(), 0);
}

TEST_F(DatabaseFiles, AddRebuildsAMissingDatabaseFromItsList) {
  settings_.add = true;
  const std::string lines = CreationLine("Mo 1. Jan. 2024") + "\r\n" + FormatNameLine("/a/x", {5, 1, 2}) + "\r\n";
  WriteFile(list(), lines);
  // The creation line gives the zero record back and the second line gives {5, 1, 2}, so two
  // records are loaded although the checksum database did not exist.
  EXPECT_EQ(LoadDatabase(), 2);
  EXPECT_EQ(Printed(), kBullet + "Database repaired: 0 records and 2 name lines, 2 records given back!\n");
  EXPECT_EQ(ReadFile(list()), lines);
  EXPECT_EQ(ReadFile(database()), DatabaseBytes({{0, 0, 0}, {5, 1, 2}}));
  EXPECT_EQ(index_.FindRecord({5, 1, 2}), 2);
}

// Without add the load must not create anything; it warns, and leaves the index empty.
TEST_F(DatabaseFiles, WithoutAddAMissingDatabaseStaysMissing) {
  const int64_t count = LoadDatabase();
  // The 2 in the warnings is ENOENT, the error for a file that does not exist.
  EXPECT_EQ(Printed(),
            "WARNING (FOPEN): Sharing violation = 2\n"
            "WARNING (FOPEN): Sharing violation = 2\n" +
                kBullet + "DATABASE FOPEN ERROR!\n");
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Exists(database()));
  EXPECT_FALSE(Exists(list()));
  EXPECT_FALSE(index_.SizeMaybeKnown(0));
  // The two lookups tell "not there" in different ways: FirstPosition with kNoRecord and
  // FindRecord with 0, which is free because positions count from 1.
  EXPECT_EQ(index_.FirstPosition(0), kNoRecord);
  EXPECT_EQ(index_.FindRecord({0, 0, 0}), 0);
}

// A database of more records than the run may index is refused by its size
// before either file is written, even with Add (which would otherwise give
// the missing filename database back).
TEST_F(DatabaseFiles, ADatabaseOverTheLimitIsRefusedUntouched) {
  const std::string records = DatabaseBytes({{0, 0, 0}, {5, 1, 2}, {6, 3, 4}});
  WriteFile(database(), records);
  FilePairDatabase database_files(database(), list(), index_);
  database_files.ReportTo(&events_);
  LoadControl control;
  // The file holds 3 records, one more than allowed.
  control.max_records = 2;
  const LoadResult loaded = database_files.Load(/*add=*/true, control);
  EXPECT_EQ(loaded.outcome, LoadResult::Outcome::kTooLarge);
  // On a refusal the count is that of the records in the file, not of those loaded, so a caller
  // can tell how large it is.
  EXPECT_EQ(loaded.records, 3);
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(ReadFile(database()), records);
  EXPECT_FALSE(Exists(list()));

  // The limit itself is still allowed: 3 records with a maximum of 3 are loaded. The same object
  // can load again after a refusal.
  control.max_records = 3;
  EXPECT_EQ(database_files.Load(/*add=*/true, control).outcome, LoadResult::Outcome::kLoaded);
  EXPECT_EQ(index_.FindRecord({6, 3, 4}), 3);
}

// The load asks for a break before each block of 16,384 records and stops
// at once when there is one.
TEST_F(DatabaseFiles, ABreakEndsTheLoadBetweenBlocks) {
  std::vector<ChecksumRecord> records;
  // 40,000 records make two full blocks of 16,384 and a last one of 7,232, so there are three
  // polls.
  for (int32_t i = 0; i < 40000; ++i) records.push_back({i, static_cast<uint32_t>(i), 0});
  // There is no filename database here; a load without add manages without it.
  WriteFile(database(), DatabaseBytes(records));
  struct Case {
    int break_at_poll;
    LoadResult::Outcome outcome;
    int64_t records;
  };
  // A break at poll 3 comes before the third block, so 2 * 16,384 = 32,768 records are in. There
  // is no fourth block, so the break set for poll 4 never comes and the load ends normally.
  const Case cases[] = {
      {1, LoadResult::Outcome::kBroken, 0},
      {2, LoadResult::Outcome::kBroken, 16384},
      {3, LoadResult::Outcome::kBroken, 32768},
      {4, LoadResult::Outcome::kLoaded, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.break_at_poll);
    // The cases share one index, so each load also has to start it afresh after a broken one.
    FilePairDatabase database_files(database(), list(), index_);
    int polls = 0;
    LoadControl control;
    control.break_requested = [&] { return ++polls == c.break_at_poll; };
    const LoadResult loaded = database_files.Load(/*add=*/false, control);
    EXPECT_EQ(loaded.outcome, c.outcome);
    EXPECT_EQ(loaded.records, c.records);
  }
}

TEST_F(DatabaseFiles, IncompleteLastRecordIsIgnoredAndOverwritten) {
  const ChecksumRecord first{0, 0, 0};
  const ChecksumRecord second{1234567, 0xABCD, -1};
  const ChecksumRecord third{5, 0x1234, 77};
  // Two whole records take 24 bytes; the 25th is the start of a record that was never finished.
  WriteFile(database(), DatabaseBytes({first, second}) + "\x01");
  // The first line need not be a creation line: the load takes any text there and reports nothing.
  WriteFile(list(), "line one\r\n/a/second, 1.234.567, CRC=0000ABCD/FFFFFFFF\r\n");

  EXPECT_EQ(LoadDatabase(), 2);
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(index_.FindRecord(second), 2);
  EXPECT_EQ(index_.FindRecord(third), 0);

  std::string reason;
  ASSERT_TRUE(AppendRecord("/a/third", third, &reason)) << reason;
  // The new record starts at byte 24, over the stray byte. Written at byte 25 instead, it and each
  // record after it would be read one byte off.
  EXPECT_EQ(ReadFile(database()), DatabaseBytes({first, second, third}));
  EXPECT_EQ(ReadFile(list()),
            "line one\r\n/a/second, 1.234.567, CRC=0000ABCD/FFFFFFFF\r\n/a/third,   5, CRC=00001234/0000004D\r\n");
  EXPECT_EQ(index_.FindRecord(third), 3);
  EXPECT_EQ(FindRecordByScan(database(), index_, third), 3);
  EXPECT_EQ(files_added(), 1);
  EXPECT_EQ(Printed(), "");  // an append prints nothing
}

// Each append is checked through the index, by a scan of the file and through its name line, which
// must agree on the number of the record.
TEST_F(DatabaseFiles, AppendedRecordsAreFoundAndTheirNamesReadBack) {
  settings_.add = true;
  ASSERT_EQ(LoadDatabase(), 1);
  struct Case {
    std::string name;
    ChecksumRecord record;
    int32_t expected_record;  // the earliest equal record
  };
  // The copy of a.exe is stored as record 6 but found as 2, because the earliest equal record
  // wins; likewise the empty file is found as the creation record at 1. The third record differs
  // from the second only in its size and must not be taken for it.
  const Case cases[] = {
      {"/data/a.exe", {1234567, 0xABCD, -1}, 2},
      {"/data/with, comma", {5, 1, 2}, 3},
      {"/data/line\nbreak", {262149, 1, 2}, 4},
      {"/data/100%", {-5, 0xFFFFFFFF, 0}, 5},
      {"/data/copy of a.exe", {1234567, 0xABCD, -1}, 2},
      {"/data/empty", {0, 0, 0}, 1},
  };
  int64_t line_number = 1;
  for (const Case& c : cases) {
    std::string reason;
    ASSERT_TRUE(AppendRecord(c.name, c.record, &reason)) << c.name << ": " << reason;
    ++line_number;
    EXPECT_EQ(files_added(), line_number - 1) << c.name;
    // The three "maybe" questions must answer yes for a stored record; a no would let a lookup
    // skip a file that is known.
    EXPECT_TRUE(index_.SizeMaybeKnown(c.record.size)) << c.name;
    EXPECT_TRUE(index_.CrcMaybeKnown(c.record.crc)) << c.name;
    EXPECT_TRUE(index_.HeadMaybeKnown(c.record.head_sum)) << c.name;
    EXPECT_EQ(index_.FindRecord(c.record), c.expected_record) << c.name;
    EXPECT_EQ(FindRecordByScan(database(), index_, c.record), c.expected_record) << c.name;

    NameLineResult line = ReadNameLine(list(), line_number);
    ASSERT_TRUE(line.reached) << c.name;
    EXPECT_EQ(line.lines_read, line_number) << c.name;
    EXPECT_EQ(ParseNameLine(line.text, line_number).name, c.name);
  }
  // At 12 bytes a record, the creation record and six files make 84 bytes. The duplicate has its
  // own record too.
  EXPECT_EQ(ReadFile(database()).size(), 12u * (line_number));
  // Reading past the end reports how many lines there are, which must equal the number of records.
  EXPECT_EQ(ReadNameLine(list(), line_number + 1).lines_read, line_number);
}

TEST_F(DatabaseFiles, AppendCreatesAMissingList) {
  settings_.add = true;
  ASSERT_EQ(LoadDatabase(), 1);
  // The filename database goes missing after the load, so the repair has to happen in the append.
  ASSERT_TRUE(std::remove(list().c_str()) == 0);
  std::string reason;
  ASSERT_TRUE(AppendRecord("/a/b", {5, 1, 2}, &reason)) << reason;
  // The empty file's record gets its creation line back before the append.
  const std::vector<std::string> lines = Lines(ReadFile(list()));
  ASSERT_EQ(lines.size(), 2u);
  // The date is not known here, so only the fixed text before it is compared.
  EXPECT_TRUE(lines[0].starts_with(CreationLine(""))) << lines[0];
  // The lines are split at LF, so the CR of the line end is still there.
  EXPECT_EQ(lines[1], "/a/b,   5, CRC=00000001/00000002\r");
  EXPECT_EQ(ReadFile(database()).size(), 24u);
  EXPECT_EQ(index_.FindRecord({5, 1, 2}), 2);
}

// If only one of the two files can be opened, the other must not be written either, or a record
// would be left without its line.
TEST_F(DatabaseFiles, AFailedAppendCountsNothingAndMarksNothing) {
  settings_.add = true;
  ASSERT_EQ(LoadDatabase(), 1);
  const std::string good_database = database();
  const std::string good_list = list();
  const std::string list_before = ReadFile(good_list);
  struct Case {
    const char* name;
    std::string database_name;
    std::string list_name;
  };
  const Case cases[] = {
      {"database in a missing directory", dir_ / "missing/kyt.dat", good_list},
      {"list in a missing directory", good_database, dir_ / "missing/kyt.lst"},
      {"both in a missing directory", dir_ / "missing/kyt.dat", dir_ / "missing/kyt.lst"},
  };
  const ChecksumRecord record{4711, 0xDEADBEEF, 0x1234};
  for (const Case& c : cases) {
    // This object shares the fixture's index but is not connected to its events, so its failures
    // are not printed and the output checked at the end is that of the load alone.
    FilePairDatabase elsewhere(c.database_name, c.list_name, index_);
    const Status appended = elsewhere.Append("/a/lost", record, 0);
    EXPECT_FALSE(appended.ok()) << c.name;
    // Error 2 is ENOENT, here for the missing directory.
    EXPECT_EQ(appended.code(), 2) << c.name;
    EXPECT_EQ(files_added(), 0) << c.name;
    // A mark left behind would not give a wrong match, but the index would claim to know a file
    // that is in neither database.
    EXPECT_FALSE(index_.SizeMaybeKnown(record.size)) << c.name;
    EXPECT_FALSE(index_.CrcMaybeKnown(record.crc)) << c.name;
    EXPECT_FALSE(index_.HeadMaybeKnown(record.head_sum)) << c.name;
    EXPECT_EQ(index_.FirstPosition(record.size), kNoRecord) << c.name;
    EXPECT_EQ(index_.FindRecord(record), 0) << c.name;
    // The two files stay in step: neither got a piece of the append.
    EXPECT_EQ(ReadFile(good_database), std::string(12, '\0')) << c.name;
    EXPECT_EQ(ReadFile(good_list), list_before) << c.name;
  }
  EXPECT_EQ(Printed(), kBullet + "Database does not exists: Creating an empty database for adding new files!\n");
}

// Writing several appends together needs the lock to be held between them, since the positions
// already given out are right only while no other process adds records.
TEST_F(DatabaseFiles, AppendsUnderTheRunsLockWaitAndAreWrittenTogether) {
  settings_.add = true;
  ASSERT_EQ(LoadDatabase(), 1);
  const std::string list_before = ReadFile(list());
  // The third record repeats the first, to show that a duplicate is written as well and does not
  // move the position found for the first.
  const ChecksumRecord records[] = {{5, 1, 2}, {6, 3, 4}, {5, 1, 2}};
  for (const ChecksumRecord& record : records) {
    ASSERT_TRUE(database_->Append("/a/" + std::to_string(record.size), record, 0).ok());
  }
  // Known at once; on disk once the lock is let go.
  EXPECT_EQ(index_.FindRecord({5, 1, 2}), 2);
  EXPECT_EQ(index_.FindRecord({6, 3, 4}), 3);
  EXPECT_TRUE(database_->locked());
  EXPECT_EQ(ReadFile(database()).size(), 12u);
  // Passing the time of locking as the present time makes the lock look just taken, so it is kept
  // whatever the clock says.
  database_->ReleaseLock(database_->locked_since());  // held for less than its while: kept
  EXPECT_TRUE(database_->locked());
  database_->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  EXPECT_FALSE(database_->locked());
  // Letting the lock go writes the waiting records in the order of their appends, which is the
  // order of the positions already in the index.
  EXPECT_EQ(ReadFile(database()),
            std::string(12, '\0') + DatabaseBytes({records[0], records[1], records[2]}));
  EXPECT_EQ(ReadFile(list()), list_before +
                                  "/a/5,   5, CRC=00000001/00000002\r\n"
                                  "/a/6,   6, CRC=00000003/00000004\r\n"
                                  "/a/5,   5, CRC=00000001/00000002\r\n");
  EXPECT_EQ(Printed(), kBullet + "Database does not exists: Creating an empty database for adding new files!\n");
}

TEST_F(DatabaseFiles, WaitingAppendsThatCannotBeWrittenAreReportedAndTakenBack) {
  settings_.add = true;
  ASSERT_EQ(LoadDatabase(), 1);
  std::string reason;
  // This record is on disk before the failure, so the test can tell taking back the waiting
  // appends from forgetting everything.
  ASSERT_TRUE(AppendRecord("/a/kept", {7, 7, 7}, &reason)) << reason;
  const std::string database_before = ReadFile(database());
  const std::string list_before = ReadFile(list());
  // Both appends succeed because they only wait in memory; the failure shows up later, in Flush.
  ASSERT_TRUE(database_->Append("/a/first", {5, 1, 2}, 0).ok());
  ASSERT_TRUE(database_->Append("/a/line\nbreak", {6, 3, 4}, 0).ok());
  {
    // No file of this process may grow now: every write of the two fails.
    const testing::FileSizeLimit limit(database_before.size());
    ASSERT_TRUE(limit.set());
    database_->Flush();
  }
  // One message for the first, and adding ends: the second is taken back untold.
  EXPECT_EQ(Printed(), kBullet + "Database does not exists: Creating an empty database for adding new files!\n" +
                           kBullet + "ERROR: Can not add /a/first to the database! Code=27\n" + kBullet +
                           "Adding stopped: no further file is added to the database in this run!\n");
  // Only /a/kept counts. The waiting appends are counted when they are written, not when they are
  // accepted.
  EXPECT_EQ(files_added(), 1);
  EXPECT_EQ(index_.FindRecord({7, 7, 7}), 2);
  // Both were entered in the index when they were accepted, so the failed flush has to take them
  // out again. Otherwise later copies of these files would be found at positions that do not
  // exist.
  EXPECT_EQ(index_.FindRecord({5, 1, 2}), 0);
  EXPECT_EQ(index_.FindRecord({6, 3, 4}), 0);
  EXPECT_EQ(ReadFile(database()), database_before);
  EXPECT_EQ(ReadFile(list()), list_before);
  // The run adds nothing more, even with room again.
  EXPECT_FALSE(database_->Append("/a/next", {6, 3, 4}, 0).ok());
  database_->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  EXPECT_EQ(index_.FindRecord({6, 3, 4}), 0);
  EXPECT_EQ(ReadFile(database()), database_before);
  EXPECT_EQ(ReadFile(list()), list_before);
}

// --- Reading a name line ---------------------------------------------------

TEST(DatabaseNameLine, ReadNameLine) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no list file
    int64_t n;
    std::string expected_text;
    int64_t expected_lines_read;
    bool expected_reached;
  };
  const Case cases[] = {
      {"CR LF, first line", "a\r\nb\r\nc\r\n", 1, "a", 1, true},
      {"CR LF, middle line", "a\r\nb\r\nc\r\n", 2, "b", 2, true},
      {"CR LF, last line", "a\r\nb\r\nc\r\n", 3, "c", 3, true},
      {"CR LF, beyond the end", "a\r\nb\r\nc\r\n", 4, "", 3, false},
      {"CR LF, far beyond the end", "a\r\nb\r\nc\r\n", 1000, "", 3, false},
      {"LF", "a\nb\nc\n", 2, "b", 2, true},
      {"LF, beyond the end", "a\nb\nc\n", 4, "", 3, false},
      {"mixed ends, last line unterminated", "a\r\nb\nc", 3, "c", 3, true},
      {"unterminated last line counts", "a\r\nb\nc", 5, "", 3, false},
      {"empty line", "a\r\n\r\nc\r\n", 2, "", 2, true},
      {"CR inside a line stays", "a\rb\r\nc\r\n", 1, "a\rb", 1, true},
      {"text is left encoded", "x\r\n/a/1%25%0A,   5, CRC=00000001/00000002\r\n", 2,
       "/a/1%25%0A,   5, CRC=00000001/00000002", 2, true},
      {"empty file, line 1", "", 1, "", 1, true},
      {"empty file, line 2", "", 2, "", 1, false},
      {"missing file, line 1", nullptr, 1, "", 1, true},
      {"missing file, line 2", nullptr, 2, "", 1, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string list = dir / "kyt.lst";
    // The file of the previous case has to go, or the cases with a missing file would read it.
    std::remove(list.c_str());
    if (c.content != nullptr) WriteFile(list, c.content);
    NameLineResult result = ReadNameLine(list, c.n);
    EXPECT_EQ(result.reached, c.expected_reached) << c.name;
    EXPECT_EQ(result.lines_read, c.expected_lines_read) << c.name;
    // The text has a meaning only when the line was reached, so it is not compared otherwise.
    if (c.expected_reached) {
      EXPECT_EQ(result.text, c.expected_text) << c.name;
    }
  }
}

// Lines longer than any read block come back whole.
TEST(DatabaseNameLine, LongLinesComeBackWhole) {
  TempDir dir;
  const std::string list = dir / "kyt.lst";
  // With 70,000 characters the name spans several reads if the block is 64 KiB or smaller, so the
  // pieces have to be joined in order.
  const std::string long_name = "/deep/" + std::string(70000, 'x');
  const std::string line = FormatNameLine(long_name, {5, 1, 2});
  WriteFile(list, "first\r\n" + line + "\r\nthird\r\n");
  NameLineResult result = ReadNameLine(list, 2);
  ASSERT_TRUE(result.reached);
  EXPECT_EQ(result.text, line);
  EXPECT_EQ(ParseNameLine(result.text, 2).name, long_name);
  // The line after the long one shows that its line end was counted once, however many reads it
  // took.
  EXPECT_EQ(ReadNameLine(list, 3).text, "third");
}

}  // namespace
}  // namespace kyt
