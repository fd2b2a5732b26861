// The index cache: what a load wrote comes back whole, every way a cache
// can be wrong is refused or found out, and a cache that is wrong never
// changes an answer.
#include "engine/index_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/index.h"
#include "platform/file.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using kyt::testing::DatabaseBytes;
using kyt::testing::ReadFile;
using kyt::testing::TempDir;
using kyt::testing::WriteFile;

// Records with many shared keys: some stored twice or more (later records
// of a key), some sharing a checksum with another size.
std::vector<ChecksumRecord> SampleRecords(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<ChecksumRecord> records;
  for (size_t i = 0; i < count; ++i) {
    if (i > 10 && random() % 7 == 0) {
      records.push_back(records[random() % records.size()]);  // stored again
    } else if (i > 10 && random() % 11 == 0) {
      ChecksumRecord same_crc = records[random() % records.size()];
      same_crc.size += 1;
      records.push_back(same_crc);
    } else {
      records.push_back({static_cast<int32_t>(random() % 5000), static_cast<uint32_t>(random()),
                         static_cast<int32_t>(random())});
    }
  }
  return records;
}

// Every record, and as many keys that are in none.
std::vector<ChecksumRecord> Probes(const std::vector<ChecksumRecord>& records) {
  std::vector<ChecksumRecord> probes = records;
  for (const ChecksumRecord& r : records) probes.push_back({r.size + 8, r.crc ^ 0x100, r.head_sum});
  return probes;
}

void LoadInto(ChecksumIndex& index, const std::vector<ChecksumRecord>& records, size_t first = 0) {
  if (first == 0) index.Reset();
  for (size_t i = first; i < records.size(); ++i) index.IndexRecord(records[i], static_cast<int32_t>(i));
  index.FinishLoad();
}

DatabaseTie TieOfFile(const std::string& path) {
  FileStat stat;
  EXPECT_EQ(KindOf(path, &stat), PathKind::kRegular) << path;
  return TieOf(stat);
}

FileHandle OpenForLookups(const std::string& path) {
  StatusOr<FileHandle> opened = OpenDatabaseFileForReading(path);
  EXPECT_TRUE(opened.ok()) << path;
  return opened.ok() ? std::move(opened).value() : FileHandle();
}

// Every answer of `cached` is that of `loaded`.
void ExpectSameAnswers(const ChecksumIndex& loaded, const ChecksumIndex& cached,
                       const std::vector<ChecksumRecord>& probes, const std::string& label) {
  for (const ChecksumRecord& p : probes) {
    const std::string key = label + " key (" + std::to_string(p.size) + ", " + std::to_string(p.crc) + ")";
    ASSERT_EQ(cached.FindRecord(p), loaded.FindRecord(p)) << key;
    ASSERT_EQ(cached.FindLaterRecords(p), loaded.FindLaterRecords(p)) << key;
    ASSERT_EQ(cached.SizeMaybeKnown(p.size), loaded.SizeMaybeKnown(p.size)) << key;
    ASSERT_EQ(cached.CrcMaybeKnown(p.crc), loaded.CrcMaybeKnown(p.crc)) << key;
    ASSERT_EQ(cached.HeadMaybeKnown(p.head_sum), loaded.HeadMaybeKnown(p.head_sum)) << key;
    ASSERT_EQ(cached.FirstPosition(p.size), loaded.FirstPosition(p.size)) << key;
  }
}

class IndexCacheTest : public ::testing::Test {
 protected:
  // A database of `records` and its cache, written from a load of it.
  void Build(const std::vector<ChecksumRecord>& records) {
    records_ = records;
    WriteFile(database_, DatabaseBytes(records));
    LoadInto(loaded_, records);
    const Status written = loaded_.WriteCache(cache_, TieOfFile(database_), static_cast<int64_t>(records.size()));
    ASSERT_TRUE(written.ok()) << written.code();
  }
  // The cache taken for the database as it stands; the reason when refused.
  std::string Use(ChecksumIndex& index) { return UseWithTie(index, TieOfFile(database_)); }
  std::string UseWithTie(ChecksumIndex& index, const DatabaseTie& tie) {
    std::string refusal;
    if (!index.UseCache(cache_, OpenForLookups(database_), tie, &refusal)) return refusal;
    return "";
  }
  void Corrupt(const std::function<void(std::string&)>& change) {
    std::string bytes = ReadFile(cache_);
    change(bytes);
    WriteFile(cache_, bytes);
  }

  TempDir dir_;
  const std::string database_ = dir_ / "kyt.dat";
  const std::string cache_ = dir_ / "kyt.idx";
  std::vector<ChecksumRecord> records_;
  ChecksumIndex loaded_;
};

TEST_F(IndexCacheTest, WhatTheLoadIndexedComesBackWhole) {
  Build(SampleRecords(20000, 7));
  ChecksumIndex cached;
  ASSERT_EQ(Use(cached), "");
  LoadInto(cached, records_, records_.size());
  EXPECT_EQ(cached.cached_records(), static_cast<int64_t>(records_.size()));
  ExpectSameAnswers(loaded_, cached, Probes(records_), "cached");
  EXPECT_FALSE(cached.cache_distrusted());
}

// Records added after the cache was written are read into memory and found
// after the cached ones, as a later record of a cached key or as a new key.
TEST_F(IndexCacheTest, RecordsAfterTheCachedOnesAreFoundAfterThem) {
  Build(SampleRecords(5000, 11));
  std::vector<ChecksumRecord> grown = records_;
  const std::vector<ChecksumRecord> more = SampleRecords(300, 12);
  grown.insert(grown.end(), more.begin(), more.end());
  grown.push_back(records_[17]);  // a cached key stored again
  grown.push_back(grown[grown.size() - 5]);
  const DatabaseTie before = TieOfFile(database_);
  WriteFile(database_, DatabaseBytes(grown));
  ASSERT_TRUE(RetieIndexCache(cache_, before, TieOfFile(database_)).ok());

  ChecksumIndex cached;
  ASSERT_EQ(Use(cached), "");
  LoadInto(cached, grown, records_.size());
  ChecksumIndex whole;
  LoadInto(whole, grown);
  ExpectSameAnswers(whole, cached, Probes(grown), "grown");
  // And an append in the run, then taken back.
  const ChecksumRecord appended{4242, 0xABCDEF01, 99};
  cached.IndexRecord(appended, static_cast<int32_t>(grown.size()));
  EXPECT_EQ(cached.FindRecord(appended), static_cast<int32_t>(grown.size() + 1));
  cached.ForgetFrom(static_cast<int32_t>(grown.size()));
  EXPECT_EQ(cached.FindRecord(appended), 0);
}

TEST_F(IndexCacheTest, EveryWayACacheIsWrongIsRefused) {
  Build(SampleRecords(3000, 3));
  const DatabaseTie tie = TieOfFile(database_);
  const size_t filters_at = 4096;
  const size_t directory_at = filters_at + (kIndexBytes + 4095) / 4096 * 4096;
  // 3,000 records: a directory of 2^9 + 1 buckets, one page.
  const size_t chunk_table_at = directory_at + 4096;
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    std::function<void(DatabaseTie&)> retie;
    const char* refusal;
  };
  auto flip = [](size_t at) { return [at](std::string& b) { b[at] = static_cast<char>(b[at] ^ 0x10); }; };
  auto none = [](std::string&) {};
  auto same = [](DatabaseTie&) {};
  const Case cases[] = {
      {"cut to its header", [](std::string& b) { b.resize(200); }, same, "truncated"},
      {"cut in its entries", [](std::string& b) { b.resize(b.size() - 100); }, same, "truncated"},
      {"shorter than a header", [](std::string& b) { b.resize(50); }, same, "truncated"},
      {"empty", [](std::string& b) { b.clear(); }, same, "truncated"},
      {"another magic", flip(0), same, "not an index cache"},
      {"another version", flip(8), same, "another format"},
      {"another byte order", flip(12), same, "another format"},
      {"another inode", none, [](DatabaseTie& t) { t.inode += 1; }, "another database's"},
      {"another device", none, [](DatabaseTie& t) { t.device += 1; }, "another database's"},
      {"a database grown since", none, [](DatabaseTie& t) { t.size += 12; }, "stale"},
      {"a database cut since", none, [](DatabaseTie& t) { t.size -= 12; }, "stale"},
      {"a database written since", none, [](DatabaseTie& t) { t.modified_ns += 1; }, "stale"},
      {"a database changed since", none, [](DatabaseTie& t) { t.changed_ns += 1; }, "stale"},
      {"a flipped byte in the tie", flip(16), same, "damaged header"},
      {"a flipped byte in the record count", flip(56), same, "damaged header"},
      {"a flipped byte in the header's checksum", flip(100), same, "damaged header"},
      {"a flipped byte in the first-record table", flip(filters_at + 10), same, "damaged filters"},
      {"a flipped byte in the head bits", flip(filters_at + kIndexBytes - 1), same, "damaged filters"},
      {"a flipped byte in the bucket directory", flip(directory_at + 5), same, "damaged directory"},
      {"a flipped byte in the chunk checksums", flip(chunk_table_at + 2), same, "damaged chunk table"},
  };
  const std::string good = ReadFile(cache_);
  for (const Case& c : cases) {
    WriteFile(cache_, good);
    Corrupt(c.change);
    DatabaseTie claimed = tie;
    c.retie(claimed);
    ChecksumIndex index;
    EXPECT_EQ(UseWithTie(index, claimed), c.refusal) << c.name;
    // A refused cache leaves nothing behind: the load starts from nothing.
    EXPECT_EQ(index.cached_records(), 0) << c.name;
    EXPECT_FALSE(index.SizeMaybeKnown(records_[0].size)) << c.name;
    EXPECT_EQ(index.FindRecord(records_[0]), 0) << c.name;
  }
  WriteFile(cache_, good);
  ChecksumIndex index;
  EXPECT_EQ(Use(index), "") << "the cache itself";
  ChecksumIndex missing;
  EXPECT_EQ(UseWithTie(missing, tie), "") << "still there";
  ASSERT_TRUE(RemoveFile(cache_).ok());
  EXPECT_EQ(UseWithTie(missing, tie), "missing");
}

// A damaged chunk of entries is found when a look-up first touches it;
// from then on the answers come from the database itself.
TEST_F(IndexCacheTest, ADamagedChunkOfEntriesIsFoundAndAnsweredAround) {
  Build(SampleRecords(6000, 5));
  const std::vector<ChecksumRecord> probes = Probes(records_);
  for (const size_t from_end : {size_t{1}, size_t{16 * 700}, size_t{16 * 3000 + 7}}) {
    Build(records_);
    Corrupt([from_end](std::string& b) { b[b.size() - from_end] = static_cast<char>(b[b.size() - from_end] ^ 0x5A); });
    ChecksumIndex cached;
    ASSERT_EQ(Use(cached), "") << from_end;
    LoadInto(cached, records_, records_.size());
    ExpectSameAnswers(loaded_, cached, probes, "damaged " + std::to_string(from_end));
    EXPECT_TRUE(cached.cache_distrusted()) << from_end;
    // Marked, so that the next load writes it anew instead of trying it again.
    ChecksumIndex next;
    EXPECT_EQ(Use(next), "not an index cache") << from_end;
  }
}

// A cache whose every checksum holds but whose entries name other records
// (written for the same records in another order, so that its filters hold
// too) never answers a wrong record, and never misses one.
TEST_F(IndexCacheTest, EntriesThatNameOtherRecordsAreNeverAnswered) {
  Build(SampleRecords(8000, 9));
  std::vector<ChecksumRecord> reordered = records_;
  std::mt19937 random(4);
  std::shuffle(reordered.begin(), reordered.end(), random);
  WriteFile(database_, DatabaseBytes(reordered));
  // The first order's index, tied to the database as it now stands.
  ASSERT_TRUE(loaded_.WriteCache(cache_, TieOfFile(database_), static_cast<int64_t>(reordered.size())).ok());

  ChecksumIndex cached;
  ASSERT_EQ(Use(cached), "");
  LoadInto(cached, reordered, reordered.size());
  ChecksumIndex truth;
  LoadInto(truth, reordered);
  for (const ChecksumRecord& p : Probes(reordered)) {
    ASSERT_EQ(cached.FindRecord(p), truth.FindRecord(p)) << p.size << " " << p.crc;
    ASSERT_EQ(cached.FindLaterRecords(p), truth.FindLaterRecords(p)) << p.size << " " << p.crc;
  }
  EXPECT_TRUE(cached.cache_distrusted());
}

TEST_F(IndexCacheTest, RetieFollowsOnlyTheDatabaseItWasTiedTo) {
  Build(SampleRecords(1000, 13));
  const DatabaseTie before = TieOfFile(database_);
  DatabaseTie grown = before;
  grown.size += 24;
  grown.changed_ns += 5;
  DatabaseTie cut = before;
  cut.size -= 12;
  DatabaseTie other = before;
  other.changed_ns += 1;
  DatabaseTie moved = grown;
  moved.inode += 1;
  EXPECT_FALSE(RetieIndexCache(cache_, other, grown).ok()) << "tied to another state";
  EXPECT_FALSE(RetieIndexCache(cache_, before, cut).ok()) << "the cached records cut";
  EXPECT_FALSE(RetieIndexCache(cache_, before, moved).ok()) << "another file";
  ChecksumIndex index;
  EXPECT_EQ(UseWithTie(index, before), "") << "the failed reties changed nothing";
  ASSERT_TRUE(RetieIndexCache(cache_, before, grown).ok());
  EXPECT_EQ(UseWithTie(index, before), "stale");
  EXPECT_EQ(UseWithTie(index, grown), "");
  EXPECT_EQ(index.cached_records(), 1000);
}

TEST_F(IndexCacheTest, NoCacheIsWrittenOverALoadThatWasNotWhole) {
  WriteFile(database_, DatabaseBytes(SampleRecords(10, 1)));
  ChecksumIndex unfinished;
  unfinished.Reset();
  unfinished.IndexRecord({1, 2, 3}, 0);  // FinishLoad never ran
  EXPECT_FALSE(unfinished.WriteCache(cache_, TieOfFile(database_), 1).ok());
  EXPECT_FALSE(kyt::testing::Exists(cache_));
  EXPECT_FALSE(kyt::testing::Exists(cache_ + ".tmp"));
}

// The names in the test's folder, in order.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(IndexCacheTest, ACacheHasNoNameUntilItIsWhole) {
  // A temporary that a run cut off under the old way of writing left
  // behind is neither taken over nor removed.
  WriteFile(cache_ + ".tmp", "left behind");
  Build(SampleRecords(100, 3));
  EXPECT_EQ(NamesIn(dir_.path()), (std::vector<std::string>{"kyt.dat", "kyt.idx", "kyt.idx.tmp"}));
  EXPECT_EQ(ReadFile(cache_ + ".tmp"), "left behind");
  ChecksumIndex cached;
  EXPECT_EQ(Use(cached), "");
  // A run cut off while it writes holds the file without a name: closed
  // unnamed, it leaves the folder as it was.
  StatusOr<FileHandle> unnamed = CreateUnnamedBeside(cache_);
  ASSERT_TRUE(unnamed.ok()) << unnamed.code();
  ASSERT_TRUE(unnamed->WriteAll("part of a cache", 15).ok());
  unnamed->Close();
  EXPECT_EQ(NamesIn(dir_.path()), (std::vector<std::string>{"kyt.dat", "kyt.idx", "kyt.idx.tmp"}));
}

}  // namespace
}  // namespace kyt
