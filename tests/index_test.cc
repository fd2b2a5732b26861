#include "engine/index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/appended_files.h"
#include "engine/database.h"
#include "engine/record_scan.h"
#include "platform/memory.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using kyt::testing::DatabaseBytes;
using kyt::testing::TempDir;
using kyt::testing::WriteFile;


std::string Text(const ChecksumRecord& r) {
  return "(" + std::to_string(r.size) + ", " + std::to_string(r.crc) + ", " + std::to_string(r.head_sum) + ")";
}

// --- Bit addresses ---------------------------------------------------------

enum class Field { kSize, kCrc, kHead };

BitAddress AddressOf(Field field, uint32_t value) {
  switch (field) {
    case Field::kSize:
      return SizeBitAddress(static_cast<int32_t>(value));
    case Field::kCrc:
      return CrcBitAddress(value);
    case Field::kHead:
      break;
  }
  return HeadBitAddress(static_cast<int32_t>(value));
}

TEST(IndexAddress, EveryRuleOfTheAddressTable) {
  struct Case {
    const char* name;
    Field field;
    uint32_t value;
    BitAddress expected;
  };
  const Case cases[] = {
      // Size: byte (size shr 4) and 0x7FFFF, bit size and 7.
      {"size 0", Field::kSize, 0, {0, 0, 0}},
      {"size 7: the last bit of byte 0", Field::kSize, 7, {0, 0, 7}},
      {"size 8: bit 3 takes no part", Field::kSize, 8, {0, 0, 0}},
      {"size 16", Field::kSize, 16, {0, 1, 0}},
      {"size 17", Field::kSize, 17, {0, 1, 1}},
      {"size 24 shares the bit of 16", Field::kSize, 24, {0, 1, 0}},
      {"size 31", Field::kSize, 31, {0, 1, 7}},
      {"size 0x7FFFE0: the last byte", Field::kSize, 0x7FFFE0, {0, 0x7FFFE, 0}},
      {"size 0x7FFFF0: one past the last byte gives 0", Field::kSize, 0x7FFFF0, {0, 0, 0}},
      {"size 0x7FFFF5: one past the last byte gives 0", Field::kSize, 0x7FFFF5, {0, 0, 5}},
      {"size 0x800000 wraps to byte 0", Field::kSize, 0x800000, {0, 0, 0}},
      {"size 0x812345", Field::kSize, 0x812345, {0, 0x1234, 5}},
      {"size -1", Field::kSize, 0xFFFFFFFF, {0, 0, 7}},
      {"size -17", Field::kSize, 0xFFFFFFEF, {0, 0x7FFFE, 7}},
      // Checksum: array crc and 3, byte (crc shr 6) and 0x3FFFF, bit (crc shr 2) and 7.
      {"crc 0", Field::kCrc, 0, {0, 0, 0}},
      {"crc 1", Field::kCrc, 1, {1, 0, 0}},
      {"crc 2", Field::kCrc, 2, {2, 0, 0}},
      {"crc 3", Field::kCrc, 3, {3, 0, 0}},
      {"crc 4", Field::kCrc, 4, {0, 0, 1}},
      {"crc 0x1C", Field::kCrc, 0x1C, {0, 0, 7}},
      {"crc 0x20: bit 5 takes no part", Field::kCrc, 0x20, {0, 0, 0}},
      {"crc 0x40", Field::kCrc, 0x40, {0, 1, 0}},
      {"crc 0x0000ABCD", Field::kCrc, 0xABCD, {1, 0x2AF, 3}},
      {"crc 0x01000000: bits above 23 take no part", Field::kCrc, 0x01000000, {0, 0, 0}},
      {"crc 0xFFFFFFFF", Field::kCrc, 0xFFFFFFFF, {3, 0x3FFFF, 7}},
      {"crc 0xFFFFFFDF: bit 5 takes no part", Field::kCrc, 0xFFFFFFDF, {3, 0x3FFFF, 7}},
      // Head sum: array (h and 3) + ((h shr 9) and 1), byte and bit as the checksum.
      {"head 0", Field::kHead, 0, {0, 0, 0}},
      {"head 1", Field::kHead, 1, {1, 0, 0}},
      {"head 2", Field::kHead, 2, {2, 0, 0}},
      {"head 3", Field::kHead, 3, {3, 0, 0}},
      {"head 0x200: bit 9 chooses array 1", Field::kHead, 0x200, {1, 8, 0}},
      {"head 0x201", Field::kHead, 0x201, {2, 8, 0}},
      {"head 0x202", Field::kHead, 0x202, {3, 8, 0}},
      {"head 0x203: array 4", Field::kHead, 0x203, {4, 8, 0}},
      {"head 0x1C", Field::kHead, 0x1C, {0, 0, 7}},
      {"head 0x20: bit 5 takes no part", Field::kHead, 0x20, {0, 0, 0}},
      {"head 0x40", Field::kHead, 0x40, {0, 1, 0}},
      {"head -1", Field::kHead, 0xFFFFFFFF, {4, 0x3FFFF, 7}},
      {"head -513: bit 9 clear", Field::kHead, 0xFFFFFDFF, {3, 0x3FFF7, 7}},
      {"head -33: bit 5 takes no part", Field::kHead, 0xFFFFFFDF, {4, 0x3FFFF, 7}},
  };
  for (const Case& c : cases) {
    BitAddress got = AddressOf(c.field, c.value);
    EXPECT_EQ(got.array, c.expected.array) << c.name;
    EXPECT_EQ(got.byte, c.expected.byte) << c.name;
    EXPECT_EQ(got.bit, c.expected.bit) << c.name;
  }
}

TEST(IndexAddress, SizeKeyIsTheLowEighteenBits) {
  struct Case {
    int32_t size;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0},        {5, 5},           {262149, 5},      {524293, 5},  {262143, 262143},
      {262144, 0},   {-1, 0x3FFFF},    {-262139, 5},     {0x7FFFFFFF, 0x3FFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(SizeKey(c.size), c.expected) << c.size;
}

// Marking one value sets the bit of every value with the same address and
// of no value with another.
TEST(IndexFilters, ValuesShareABitExactlyWhenTheirAddressesAgree) {
  struct Case {
    const char* name;
    Field field;
    uint32_t marked;
    uint32_t shares;
    uint32_t differs;
  };
  const Case cases[] = {
      {"sizes 16 and 24 share, 17 does not", Field::kSize, 16, 24, 17},
      {"sizes 5 and 13 share, 6 does not", Field::kSize, 5, 13, 6},
      {"size 0x7FFFF0 shares byte 0 with size 0", Field::kSize, 0x7FFFF0, 0, 16},
      {"crc bit 5 takes no part", Field::kCrc, 0x12345678, 0x12345678 ^ 0x20, 0x12345678 ^ 0x10},
      {"crc bits 24 to 31 take no part", Field::kCrc, 0, 0xFF000000, 4},
      {"crc arrays by the low two bits", Field::kCrc, 0x100, 0x120, 0x101},
      {"head bit 5 takes no part", Field::kHead, 0x1234, 0x1234 ^ 0x20, 0x1234 ^ 0x10},
      {"head bit 9 counts", Field::kHead, 0xFFFFFFFF, 0xFFFFFFDF, 0xFFFFFDFF},
      {"head array 4 and array 0 differ", Field::kHead, 0x203, 0x223, 0x200},
  };
  for (const Case& c : cases) {
    ChecksumIndex index;
    index.Reset();
    ChecksumRecord record;
    if (c.field == Field::kSize) record.size = static_cast<int32_t>(c.marked);
    if (c.field == Field::kCrc) record.crc = c.marked;
    if (c.field == Field::kHead) record.head_sum = static_cast<int32_t>(c.marked);
    index.IndexRecord(record, 0);
    auto known = [&](uint32_t value) {
      switch (c.field) {
        case Field::kSize:
          return index.SizeMaybeKnown(static_cast<int32_t>(value));
        case Field::kCrc:
          return index.CrcMaybeKnown(value);
        case Field::kHead:
          break;
      }
      return index.HeadMaybeKnown(static_cast<int32_t>(value));
    };
    EXPECT_TRUE(known(c.marked)) << c.name;
    EXPECT_TRUE(known(c.shares)) << c.name;
    EXPECT_FALSE(known(c.differs)) << c.name;
  }
}

TEST(IndexFilters, SizeOfIndexIsFixed) { EXPECT_EQ(kIndexBytes, 3932159); }

// --- Lookups ---------------------------------------------------------------

// `loaded` records are indexed before FinishLoad, `appended` after it; both
// lie in the database in that order, from position 0.
struct LookupCase {
  std::string name;
  std::vector<ChecksumRecord> loaded;
  std::vector<ChecksumRecord> appended;
  ChecksumRecord query;
  int32_t expected_first_position;
  int32_t expected_record;
};

void BuildIndex(const LookupCase& c, ChecksumIndex* index) {
  index->Reset();
  int32_t position = 0;
  for (const ChecksumRecord& record : c.loaded) index->IndexRecord(record, position++);
  index->FinishLoad();
  for (const ChecksumRecord& record : c.appended) index->IndexRecord(record, position++);
}

std::vector<LookupCase> LookupCases() {
  const ChecksumRecord a{100, 0xAAAA0001, 7};
  const ChecksumRecord b{100, 0xAAAA0001, 8};
  const ChecksumRecord c{200, 0xBBBB0002, -1};
  std::vector<LookupCase> cases = {
      {"empty index", {}, {}, {0, 0, 0}, kNoRecord, 0},
      {"the creation record (0, 0, 0)", {{0, 0, 0}}, {}, {0, 0, 0}, 0, 1},
      {"two equal records: the first", {c, a, b, c, a, b}, {}, a, 1, 2},
      {"fields compared each: head sum differs", {a, c}, {}, {100, 0xAAAA0001, 9}, 0, 0},
      {"fields compared each: checksum differs", {a, c}, {}, {100, 0xAAAA0002, 7}, 0, 0},
      {"fields compared each: size differs", {a, c}, {}, {262244, 0xAAAA0001, 7}, 0, 0},
      {"sizes 5 and 262149 share the size key",
       {{7, 1, 1}, {262149, 9, 9}, {5, 9, 9}},
       {},
       {5, 9, 9},
       1,
       3},
      {"negative size", {a, {-5, 3, 3}}, {}, {-5, 3, 3}, 1, 2},
      {"appended after the load", {{0, 0, 0}}, {c}, c, 1, 2},
      {"appended after the load, empty load", {}, {a, c}, c, 1, 2},
      {"appended copy of a loaded record: the loaded one", {a, c}, {b, a}, a, 0, 1},
      {"two equal appended records: the first", {c}, {b, a, b, a}, a, 1, 3},
      {"appended with the size key of a loaded record", {{262149, 1, 1}}, {{5, 1, 1}}, {5, 1, 1}, 0, 2},
  };

  // The first record of the key at position 1000, a match at 1200.
  LookupCase far{"first position 1000, match at 1200", {}, {}, {4096, 0xC0C0C0C0, 12}, 1000, 1201};
  for (int32_t i = 0; i < 1000; ++i) far.loaded.push_back({4096 + 1 + i % 50, 0xC0C0C0C0, 12});
  for (int32_t i = 1000; i < 1200; ++i) far.loaded.push_back({4096, 0xC0C0C0C0, 12 + 1 + i});
  far.loaded.push_back(far.query);
  far.loaded.push_back(far.query);
  cases.push_back(far);
  return cases;
}

TEST(IndexLookup, EdgeCases) {
  TempDir dir;
  for (const LookupCase& c : LookupCases()) {
    ChecksumIndex index;
    BuildIndex(c, &index);
    EXPECT_EQ(index.FirstPosition(c.query.size), c.expected_first_position) << c.name;
    EXPECT_EQ(index.FindRecord(c.query), c.expected_record) << c.name;

    std::vector<ChecksumRecord> all = c.loaded;
    all.insert(all.end(), c.appended.begin(), c.appended.end());
    const std::string database = dir / "edge.dat";
    WriteFile(database, DatabaseBytes(all));
    EXPECT_EQ(FindRecordByScan(database, index, c.query), c.expected_record) << c.name;

    // Every indexed record sets its three bits.
    for (const ChecksumRecord& record : all) {
      EXPECT_TRUE(index.SizeMaybeKnown(record.size)) << c.name << Text(record);
      EXPECT_TRUE(index.CrcMaybeKnown(record.crc)) << c.name << Text(record);
      EXPECT_TRUE(index.HeadMaybeKnown(record.head_sum)) << c.name << Text(record);
    }
  }
}

TEST(IndexLookup, EmptyIndexAnswersNo) {
  ChecksumIndex never_allocated;
  ChecksumIndex empty;
  empty.Reset();
  empty.FinishLoad();
  const int32_t sizes[] = {0, 5, 16, 262149, -1, 0x7FFFFFFF, INT32_MIN};
  const uint32_t sums[] = {0, 1, 0x20, 0xABCD, 0xFFFFFFFF};
  for (const ChecksumIndex* index : {&never_allocated, &empty}) {
    for (int32_t size : sizes) {
      EXPECT_FALSE(index->SizeMaybeKnown(size)) << size;
      EXPECT_EQ(index->FirstPosition(size), kNoRecord) << size;
      for (uint32_t sum : sums) EXPECT_EQ(index->FindRecord({size, sum, static_cast<int32_t>(sum)}), 0);
    }
    for (uint32_t sum : sums) {
      EXPECT_FALSE(index->CrcMaybeKnown(sum)) << sum;
      EXPECT_FALSE(index->HeadMaybeKnown(static_cast<int32_t>(sum))) << sum;
    }
  }
}

TEST(IndexLookup, FreeMakesEveryTestAnswerNo) {
  const ChecksumRecord loaded{16, 0xABCD, -1};
  const ChecksumRecord appended{5, 0x1234, 3};
  ChecksumIndex index;
  index.Reset();
  index.IndexRecord(loaded, 0);
  index.FinishLoad();
  index.IndexRecord(appended, 1);
  ASSERT_EQ(index.FindRecord(loaded), 1);
  ASSERT_EQ(index.FindRecord(appended), 2);

  index.Free();
  EXPECT_FALSE(index.allocated());
  for (const ChecksumRecord& r : {loaded, appended}) {
    EXPECT_FALSE(index.SizeMaybeKnown(r.size)) << Text(r);
    EXPECT_FALSE(index.CrcMaybeKnown(r.crc)) << Text(r);
    EXPECT_FALSE(index.HeadMaybeKnown(r.head_sum)) << Text(r);
    EXPECT_EQ(index.FirstPosition(r.size), kNoRecord) << Text(r);
    EXPECT_EQ(index.FindRecord(r), 0) << Text(r);
  }
  // Indexing into a freed index records nothing.
  index.IndexRecord(loaded, 2);
  EXPECT_FALSE(index.SizeMaybeKnown(loaded.size));
  EXPECT_EQ(index.FindRecord(loaded), 0);
}

TEST(IndexLookup, ResetForgetsThePreviousRun) {
  const ChecksumRecord record{16, 0xABCD, -1};
  ChecksumIndex index;
  index.Reset();
  index.IndexRecord(record, 0);
  index.FinishLoad();
  index.IndexRecord({17, 1, 1}, 1);
  index.Reset();
  index.FinishLoad();
  EXPECT_FALSE(index.SizeMaybeKnown(record.size));
  EXPECT_EQ(index.FirstPosition(record.size), kNoRecord);
  EXPECT_EQ(index.FindRecord(record), 0);
  EXPECT_EQ(index.FindRecord({17, 1, 1}), 0);
}

// An index reset and loaded again answers exactly as a fresh index loaded
// with the second records only, however many the first load marked (the
// clearing takes the remembered records one by one, or the whole blocks).
TEST(IndexLookup, ResetIndexAnswersAsAFreshOne) {
  const size_t counts[] = {1, 100, PresenceFilters::kRememberedMarks, PresenceFilters::kRememberedMarks + 1, 20000};
  std::mt19937 random(7);
  auto draw = [&random] {
    return ChecksumRecord{static_cast<int32_t>(random()), static_cast<uint32_t>(random()),
                          static_cast<int32_t>(random())};
  };
  for (size_t count : counts) {
    SCOPED_TRACE(std::to_string(count) + " records first");
    std::vector<ChecksumRecord> first(count);
    for (ChecksumRecord& record : first) record = draw();
    const std::vector<ChecksumRecord> second = {draw(), draw(), first[0]};
    ChecksumIndex reset;
    reset.Reset();
    for (size_t i = 0; i < first.size(); ++i) reset.IndexRecord(first[i], static_cast<int32_t>(i));
    reset.FinishLoad();
    reset.Reset();
    ChecksumIndex fresh;
    fresh.Reset();
    for (ChecksumIndex* index : {&reset, &fresh}) {
      for (size_t i = 0; i < second.size(); ++i) index->IndexRecord(second[i], static_cast<int32_t>(i + 5));
      index->FinishLoad();
    }
    std::vector<ChecksumRecord> queries = first;
    queries.insert(queries.end(), second.begin(), second.end());
    for (int i = 0; i < 1000; ++i) queries.push_back(draw());
    for (const ChecksumRecord& q : queries) {
      ASSERT_EQ(reset.SizeMaybeKnown(q.size), fresh.SizeMaybeKnown(q.size)) << Text(q);
      ASSERT_EQ(reset.CrcMaybeKnown(q.crc), fresh.CrcMaybeKnown(q.crc)) << Text(q);
      ASSERT_EQ(reset.HeadMaybeKnown(q.head_sum), fresh.HeadMaybeKnown(q.head_sum)) << Text(q);
      ASSERT_EQ(reset.FirstPosition(q.size), fresh.FirstPosition(q.size)) << Text(q);
      ASSERT_EQ(reset.FindRecord(q), fresh.FindRecord(q)) << Text(q);
    }
    EXPECT_EQ(reset.FindRecord(first[0]), 8);
    EXPECT_EQ(reset.FirstPosition(second[0].size), 5);
  }
}

TEST(IndexLookup, ForgetFromTakesBackLaterAppendsOnly) {
  // 3000 appends: more than one tail, so forgotten records lie in the
  // ordered part and in the tail.
  for (int32_t forget_from : {2, 1500, 2999, 3001}) {
    SCOPED_TRACE("forget from " + std::to_string(forget_from));
    ChecksumIndex index;
    AppendedFiles files;
    index.Reset();
    index.IndexRecord({0, 0, 0}, 0);
    index.FinishLoad();
    auto appended = [](int32_t position) {
      return ChecksumRecord{position, static_cast<uint32_t>(position) * 2654435761u, -position};
    };
    for (int32_t position = 1; position <= 3000; ++position) {
      index.IndexRecord(appended(position), position);
      files.Note(position, 1000 + static_cast<uint64_t>(position));
    }
    index.ForgetFrom(forget_from);
    files.ForgetFrom(forget_from);
    EXPECT_EQ(index.FindRecord({0, 0, 0}), 1);
    for (int32_t position = 1; position <= 3000; ++position) {
      const bool kept = position < forget_from;
      ASSERT_EQ(index.FindRecord(appended(position)), kept ? position + 1 : 0) << position;
      ASSERT_EQ(files.Holds(position, 1000 + static_cast<uint64_t>(position)), kept) << position;
    }
    EXPECT_FALSE(files.Holds(1, 999));  // another file
    EXPECT_FALSE(files.Holds(1, 0));    // no file
    // The positions are free again for what comes next.
    index.IndexRecord(appended(4000), forget_from);
    EXPECT_EQ(index.FindRecord(appended(4000)), forget_from + 1);
  }
}

// Records of one key after the first are kept apart: found in order, after
// a load and after appends, and taken back with the appends.
TEST(IndexLookup, LaterRecordsOfAKeyAreFoundInOrder) {
  const ChecksumRecord key{4096, 0x27D62BEF, 77};
  const ChecksumRecord neighbour{4096, 0x27D62BEF, 78};  // same checksum, another head sum
  ChecksumIndex index;
  index.Reset();
  index.IndexRecord({0, 0, 0}, 0);
  index.IndexRecord(key, 1);
  index.IndexRecord(neighbour, 2);
  index.IndexRecord(key, 3);
  index.IndexRecord(key, 5);
  index.FinishLoad();
  EXPECT_EQ(index.FindRecord(key), 2);
  EXPECT_EQ(index.FindLaterRecords(key), (std::vector<int32_t>{4, 6}));
  EXPECT_EQ(index.FindLaterRecords(neighbour), std::vector<int32_t>{});
  index.IndexRecord(key, 6);
  index.IndexRecord(neighbour, 7);
  EXPECT_EQ(index.FindLaterRecords(key), (std::vector<int32_t>{4, 6, 7}));
  EXPECT_EQ(index.FindLaterRecords(neighbour), std::vector<int32_t>{8});
  index.ForgetFrom(5);
  EXPECT_EQ(index.FindLaterRecords(key), std::vector<int32_t>{4});
  EXPECT_EQ(index.FindLaterRecords(neighbour), std::vector<int32_t>{});
  EXPECT_EQ(index.FindRecord(neighbour), 3);
}

// A record another run stored first is moved to that run's number, in the
// ordered part and in the tail alike, and nothing else moves with it.
TEST(IndexLookup, RenumberMovesOneRecord) {
  for (int32_t moved : {3, 2500, 2999}) {
    SCOPED_TRACE("moved " + std::to_string(moved));
    ChecksumIndex index;
    index.Reset();
    index.IndexRecord({0, 0, 0}, 0);
    index.FinishLoad();
    // The same checksum for neighbours: the move must keep their order.
    auto appended = [](int32_t position) {
      return ChecksumRecord{position, static_cast<uint32_t>(position / 4), -position};
    };
    for (int32_t position = 1; position <= 3000; ++position) index.IndexRecord(appended(position), position);
    const ChecksumRecord record = appended(moved);
    index.Renumber(record, moved, 7000);
    EXPECT_EQ(index.FindRecord(record), 7001);
    for (int32_t position = 1; position <= 3000; ++position) {
      if (position != moved) {
        ASSERT_EQ(index.FindRecord(appended(position)), position + 1) << position;
      }
    }
    // A record it does not know yet is added.
    index.Renumber({300000, 99, 99}, 7999, 8000);
    EXPECT_EQ(index.FindRecord({300000, 99, 99}), 8001);
    EXPECT_EQ(index.FirstPosition(300000), 8000);
  }
}

// A record appended for a content whose key the index holds already, with
// another content's record, lost its race to another run: only this run's
// record moves to the winner's number; the other content's stays, and the
// key's earliest position is the one FindRecord answers.
TEST(IndexLookup, RenumberKeepsTheOtherContentsOfTheKey) {
  const ChecksumRecord key{4096, 0xC0FFEEu, 77};
  struct Case {
    std::string name;
    std::vector<int32_t> loaded;  // the key's records before the run (positions)
    int32_t appended;             // this run's record of the key
    int32_t winner;               // where the other run stored the content
    int32_t first;                // FindRecord's answer afterwards
    std::vector<int32_t> later;   // FindLaterRecords' answer afterwards
  };
  const std::vector<Case> cases = {
      {"winner after the earlier content", {10}, 500, 600, 11, {601}},
      {"winner before the earlier content", {10}, 500, 4, 5, {11}},
      {"between two earlier contents", {10, 300}, 500, 200, 11, {201, 301}},
      {"the key's only record", {}, 500, 450, 451, {}},
      {"appended record unknown: the winner is added", {10}, -1, 700, 11, {701}},
  };
  for (const bool in_tail : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (in_tail ? ", appended after the load" : ", loaded"));
      ChecksumIndex index;
      index.Reset();
      // Neighbours of the same checksum in the ordered part, which must keep their order.
      index.IndexRecord({1, key.crc, 1}, 0);
      index.IndexRecord({2, key.crc, 2}, 2000);
      if (in_tail) index.FinishLoad();
      for (const int32_t position : c.loaded) index.IndexRecord(key, position);
      if (c.appended >= 0) index.IndexRecord(key, c.appended);
      if (!in_tail) index.FinishLoad();
      index.Renumber(key, c.appended, c.winner);
      EXPECT_EQ(index.FindRecord(key), c.first);
      EXPECT_EQ(index.FindLaterRecords(key), c.later);
      EXPECT_EQ(index.FindRecord({1, key.crc, 1}), 1);
      EXPECT_EQ(index.FindRecord({2, key.crc, 2}), 2001);
    }
  }
}

// --- The exact table against the scan --------------------------------------

// Keys from a small space, so that sizes share size keys and filter bits,
// checksums and head sums repeat, and many records are exact copies.
struct KeySpace {
  std::vector<int32_t> sizes;
  std::vector<uint32_t> crcs;
  std::vector<int32_t> head_sums;

  ChecksumRecord Draw(std::mt19937& random) const {
    return {sizes[random() % sizes.size()], crcs[random() % crcs.size()],
            head_sums[random() % head_sums.size()]};
  }
};

const KeySpace kStored = {
    // 5, 262149, 524293 and -262139 share one size key; 16 and 24 one size bit.
    {0, 5, 262149, 524293, -262139, 16, 24, 17, 0x7FFFF0, -1},
    // Pairs that differ in bit 5 only, and in the top bucket bits only.
    {0, 0xABCD, 0xABED, 0x8000ABCD, 0xFFFFFFFF},
    {0, -1, 0x200, 0x220, 3},
};
// Queries also draw values that were never stored.
const KeySpace kQueried = {
    {0, 5, 262149, 524293, -262139, 16, 24, 17, 0x7FFFF0, -1, 786437, 8, 25},
    {0, 0xABCD, 0xABED, 0x8000ABCD, 0xFFFFFFFF, 0xABCC, 0x4000ABCD},
    {0, -1, 0x200, 0x220, 3, 0x203, -33},
};

// --- What the index can take ----------------------------------------------

TEST(IndexLimit, RecordsThatFitTheMemoryAvailable) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const auto reserve = static_cast<uint64_t>(kRunReserveBytes);
  struct Case {
    const char* name;
    uint64_t memory;
    int64_t records;
  };
  const Case cases[] = {
      {"none", 0, 0},
      {"less than the run's reserve", reserve - 1, 0},
      {"one record past the reserve", reserve + kIndexBytesPerRecord, 1},
      {"24 GiB", 24 * kGiB, static_cast<int64_t>((24 * kGiB - reserve) / kIndexBytesPerRecord)},
      {"more than the index can number", UINT64_MAX, kMaxIndexRecords},
  };
  for (const Case& c : cases) EXPECT_EQ(IndexRecordLimit(c.memory), c.records) << c.name;
  // 100 million records need about 3.1 GB: a machine of 24 GiB with an
  // eighth of its memory free still takes them.
  EXPECT_GE(IndexRecordLimit(24 * kGiB / 8), 100'000'000);
}

// Under a limit the exact table cannot grow past, the records that fit are
// kept, the rest are left out, and the memory is asked for once, not once
// a record (a failing request costs a system call each time).
TEST(IndexLimit, MemoryThatCannotBeHadIsAskedForOnce) {
  RecordTable table;
  const int64_t failed_before = FailBlocksOverForTesting(size_t{1} << 20);
  constexpr int32_t kRecords = 200000;
  for (int32_t i = 0; i < kRecords; ++i) table.Add({i, static_cast<uint32_t>(i), 0}, i);
  const int64_t failed = FailBlocksOverForTesting(SIZE_MAX) - failed_before;
  EXPECT_TRUE(table.memory_short());
  EXPECT_EQ(failed, 1);
  table.FinishLoad();
  EXPECT_EQ(table.Find({0, 0, 0}), 1);
  EXPECT_EQ(table.Find({kRecords - 1, kRecords - 1, 0}), 0);
}

TEST(IndexDifferential, ExactTableAgreesWithTheScan) {
  struct Case {
    uint32_t seed;
    int loaded;
    int appended;
  };
  const Case cases[] = {
      {1, 3000, 300}, {2, 5000, 50}, {3, 200, 2000}, {4, 0, 1500}, {5, 4000, 0}, {6, 1, 1},
  };
  TempDir dir;
  const std::string database = dir / "random.dat";
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    std::vector<ChecksumRecord> records;
    ChecksumIndex index;
    index.Reset();
    for (int i = 0; i < c.loaded; ++i) {
      // Now and then an exact copy of an earlier record.
      records.push_back(!records.empty() && random() % 4 == 0 ? records[random() % records.size()]
                                                              : kStored.Draw(random));
      index.IndexRecord(records.back(), static_cast<int32_t>(records.size() - 1));
    }
    index.FinishLoad();
    for (int i = 0; i < c.appended; ++i) {
      records.push_back(!records.empty() && random() % 4 == 0 ? records[random() % records.size()]
                                                              : kStored.Draw(random));
      index.IndexRecord(records.back(), static_cast<int32_t>(records.size() - 1));
    }
    WriteFile(database, DatabaseBytes(records));

    int found = 0;
    int absent = 0;
    for (int q = 0; q < 3000; ++q) {
      const ChecksumRecord key = q % 3 == 0 && !records.empty() ? records[random() % records.size()]
                                                                 : kQueried.Draw(random);
      const int32_t expected = FindRecordByScan(database, index, key);
      ASSERT_EQ(index.FindRecord(key), expected) << "seed " << c.seed << " key " << Text(key);
      (expected == 0 ? absent : found) += 1;
    }
    // The draw must have met both outcomes to prove anything.
    EXPECT_GT(found, 0) << "seed " << c.seed;
    EXPECT_GT(absent, 0) << "seed " << c.seed;
  }
}

}  // namespace
}  // namespace kyt
