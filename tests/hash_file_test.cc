// The hash file beside the file pair: written in step with the appends,
// read by record number, trimmed only by a run that adds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/content_lookup.h"
#include "engine/database.h"
#include "engine/file_pair_database.h"
#include "engine/hash_entries.h"
#include "engine/index.h"
#include "engine/merge.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::DatabaseBytes;
using testing::ReadFile;
using testing::RecordOf;
using testing::TempDir;
using testing::WriteFile;

class HashFile : public ::testing::Test {
 protected:
  std::unique_ptr<FilePairDatabase> Open() {
    return std::make_unique<FilePairDatabase>(dir_ / "kyt.dat", dir_ / "kyt.lst", index_, dir_ / "kyt.sha");
  }
  // Appends the file `name` holding `content`, with its hash when `hashed`,
  // and stores it.
  void Add(FilePairDatabase& database, const std::string& name, const std::string& content, bool hashed = true) {
    const Sha256Digest digest = Sha256Of(content);
    ASSERT_TRUE(database.Append(name, RecordOf(content), 0, hashed ? &digest : nullptr).ok()) << name;
    database.Flush();
  }

  TempDir dir_;
  ChecksumIndex index_;
};

TEST_F(HashFile, AppendsWriteTheirHashesInStep) {
  auto database = Open();
  database->Load(/*add=*/true, {});
  Add(*database, "/a/one", "one");
  Add(*database, "/a/two", "two", /*hashed=*/false);
  Add(*database, "/a/three", "three");
  database->ReleaseLock(0, /*hold=*/0);
  EXPECT_EQ(database->ReadHash(2, RecordOf("one")), Sha256Of("one"));
  EXPECT_EQ(database->ReadHash(3, RecordOf("two")), std::nullopt);
  EXPECT_EQ(database->ReadHash(4, RecordOf("three")), Sha256Of("three"));
  EXPECT_EQ(database->ReadHash(1, ChecksumRecord{}), std::nullopt);  // the empty file's record
  EXPECT_EQ(database->ReadHash(5, RecordOf("four")), std::nullopt);  // no such record
  // An entry read for another key is no hash: never another file's.
  EXPECT_EQ(database->ReadHash(2, RecordOf("two")), std::nullopt);
  EXPECT_EQ(ReadFile(dir_ / "kyt.sha").size(), 4 * kHashEntrySize);
}

// A database written before hashes (the two files alone) keeps its records
// without a hash; what is added after gets its own.
TEST_F(HashFile, ADatabaseWithoutHashesGainsThemForWhatIsAdded) {
  WriteFile(dir_ / "kyt.dat", DatabaseBytes({{}, RecordOf("old")}));
  WriteFile(dir_ / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/a/old", RecordOf("old")) + "\r\n");
  auto database = Open();
  database->Load(/*add=*/true, {});
  Add(*database, "/a/new", "new");
  database->ReleaseLock(0, /*hold=*/0);
  EXPECT_EQ(database->ReadHash(2, RecordOf("old")), std::nullopt);
  EXPECT_EQ(database->ReadHash(3, RecordOf("new")), Sha256Of("new"));
  EXPECT_EQ(ReadFile(dir_ / "kyt.sha").size(), 3 * kHashEntrySize);
}

// A run that adds cuts a last entry cut off, and entries past the last
// record; a run without Add leaves the hash file as it is.
TEST_F(HashFile, OnlyARunThatAddsTrimsTheHashFile) {
  const std::vector<ChecksumRecord> records = {{}, RecordOf("a"), RecordOf("b")};
  WriteFile(dir_ / "kyt.dat", DatabaseBytes(records));
  WriteFile(dir_ / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/a/a", records[1]) + "\r\n" +
                                  FormatNameLine("/a/b", records[2]) + "\r\n");
  std::string entries(2 * kHashEntrySize, '\0');
  EncodeHashEntry(2, records[1], Sha256Of("a"), reinterpret_cast<uint8_t*>(entries.data() + kHashEntrySize));
  struct Case {
    const char* name;
    std::string hash_file;
    size_t trimmed_size;
  };
  const Case cases[] = {
      {"in step", entries, 2 * kHashEntrySize},
      {"a last entry cut off", entries + std::string(20, '\x55'), 2 * kHashEntrySize},
      {"entries past the last record", entries + std::string(3 * kHashEntrySize, '\x55'), 3 * kHashEntrySize},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "kyt.sha", c.hash_file);
    Open()->Load(/*add=*/false, {});
    EXPECT_EQ(ReadFile(dir_ / "kyt.sha"), c.hash_file) << c.name;
    auto database = Open();
    database->Load(/*add=*/true, {});
    EXPECT_EQ(ReadFile(dir_ / "kyt.sha").size(), c.trimmed_size) << c.name;
    EXPECT_EQ(database->ReadHash(2, records[1]), Sha256Of("a")) << c.name;
    EXPECT_EQ(database->ReadHash(3, records[2]), std::nullopt) << c.name;
  }
}

// An entry that cannot be trusted reads as no hash, never as a wrong one.
TEST_F(HashFile, EntriesThatCannotBeTrustedReadAsNoHash) {
  const std::vector<ChecksumRecord> records = {{}, RecordOf("a"), RecordOf("b"), RecordOf("c")};
  WriteFile(dir_ / "kyt.dat", DatabaseBytes(records));
  WriteFile(dir_ / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/a/a", records[1]) + "\r\n" +
                                  FormatNameLine("/a/b", records[2]) + "\r\n" + FormatNameLine("/a/c", records[3]) +
                                  "\r\n");
  auto entry = [](int64_t number, const ChecksumRecord& record, const std::string& content) {
    std::string bytes(kHashEntrySize, '\0');
    EncodeHashEntry(number, record, Sha256Of(content), reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  };
  const std::string good = entry(3, records[2], "b");
  std::string torn = good;
  torn.replace(10, 16, std::string(16, '\0'));  // half of a write that was cut off
  std::string flipped = good;
  flipped[33] = static_cast<char>(flipped[33] ^ 1);
  struct Case {
    const char* name;
    std::string entry_of_b;
    bool trusted;
  };
  const Case cases[] = {
      {"whole", good, true},
      {"torn", torn, false},
      {"a bit flipped in its check value", flipped, false},
      {"another record's entry at its place", entry(4, records[3], "c"), false},
      {"an entry of the same number for another key", entry(3, records[1], "b"), false},
      {"never written", std::string(kHashEntrySize, '\0'), false},
  };
  for (const Case& c : cases) {
    const std::string before(2 * kHashEntrySize, '\0');
    WriteFile(dir_ / "kyt.sha", before + c.entry_of_b + entry(4, records[3], "c"));
    auto database = Open();
    database->Load(/*add=*/false, {});
    EXPECT_EQ(database->ReadHash(3, records[2]).has_value(), c.trusted) << c.name;
    EXPECT_EQ(database->ReadHash(4, records[3]), Sha256Of("c")) << c.name;  // its neighbour stays
  }
}

// A record without a hash gets one once; a record that has one keeps it,
// and a record of another key is refused.
TEST_F(HashFile, StoreHashFillsARecordWithoutOneOnce) {
  WriteFile(dir_ / "kyt.dat", DatabaseBytes({{}, RecordOf("old"), RecordOf("other")}));
  WriteFile(dir_ / "kyt.lst", CreationLine("x") + "\r\n" + FormatNameLine("/a/old", RecordOf("old")) + "\r\n" +
                                  FormatNameLine("/a/other", RecordOf("other")) + "\r\n");
  auto database = Open();
  database->Load(/*add=*/true, {});
  EXPECT_TRUE(database->StoreHash(3, RecordOf("other"), Sha256Of("other")).ok());
  EXPECT_TRUE(database->StoreHash(3, RecordOf("other"), Sha256Of("forged")).ok());
  EXPECT_FALSE(database->StoreHash(2, RecordOf("other"), Sha256Of("other")).ok());
  EXPECT_FALSE(database->StoreHash(4, RecordOf("other"), Sha256Of("other")).ok());
  database->ReleaseLock(0, /*hold=*/0);
  EXPECT_EQ(database->ReadHash(3, RecordOf("other")), Sha256Of("other"));
  EXPECT_EQ(database->ReadHash(2, RecordOf("old")), std::nullopt);
  // The entries before it stay holes: no hash.
  EXPECT_EQ(ReadFile(dir_ / "kyt.sha").size(), 3 * kHashEntrySize);
  EXPECT_EQ(ReadFile(dir_ / "kyt.dat"), DatabaseBytes({{}, RecordOf("old"), RecordOf("other")}));
}

// Of the records of one key, a look-up finds the one whose hash is the
// file's; failing that the first without a hash; failing that none, and
// names the first of the key.
TEST_F(HashFile, FindContentPicksTheRecordOfTheSameContent) {
  const ChecksumRecord key = RecordOf("key");
  {
    auto database = Open();
    database->Load(/*add=*/true, {});
    const Sha256Digest first = Sha256Of("first"), second = Sha256Of("second");
    ASSERT_TRUE(database->Append("/a/first", key, 0, &first).ok());
    ASSERT_TRUE(database->Append("/a/second", key, 0, &second).ok());
    ASSERT_TRUE(database->Append("/a/unhashed", key, 0, nullptr).ok());
    database->ReleaseLock(0, /*hold=*/0);
  }
  // Later records of a key are found both after a load and after appends.
  for (const bool reload : {true, false}) {
    ChecksumIndex index;
    FilePairDatabase database(dir_ / "kyt.dat", dir_ / "kyt.lst", index, dir_ / "kyt.sha");
    database.Load(/*add=*/!reload, {});
    if (!reload) {
      const Sha256Digest third = Sha256Of("third");
      ASSERT_TRUE(database.Append("/a/third", key, 0, &third).ok());
    }
    struct Case {
      const char* content;
      int32_t number;
      bool hashed;
    };
    const Case cases[] = {{"first", 2, true}, {"second", 3, true}, {"forged", 4, false}};
    for (const Case& c : cases) {
      const Sha256Digest digest = Sha256Of(c.content);
      const ContentMatch match = FindContent(database, index, key, &digest);
      EXPECT_EQ(match.number, c.number) << c.content;
      EXPECT_EQ(match.hashed, c.hashed) << c.content;
      EXPECT_EQ(match.shares_key_with, 0) << c.content;
    }
    if (!reload) {
      const Sha256Digest third = Sha256Of("third");
      EXPECT_EQ(FindContent(database, index, key, &third).number, 5);
    }
    EXPECT_EQ(FindContent(database, index, key, nullptr).number, 2);  // without a hash: the first of the key
    EXPECT_EQ(FindContent(database, index, RecordOf("unknown"), nullptr).number, 0);
    database.ReleaseLock(0, /*hold=*/0);
  }
  // Without the record that has no hash, a forged content is no record's.
  ChecksumIndex index;
  index.Reset();
  index.IndexRecord({}, 0);
  index.IndexRecord(key, 1);
  index.IndexRecord(key, 2);
  index.FinishLoad();
  FilePairDatabase database(dir_ / "kyt.dat", dir_ / "kyt.lst", index, dir_ / "kyt.sha");
  const Sha256Digest forged = Sha256Of("forged");
  const ContentMatch match = FindContent(database, index, key, &forged);
  EXPECT_EQ(match.number, 0);
  EXPECT_EQ(match.shares_key_with, 2);
}

// Every record is handed out with its hash, or without one.
TEST_F(HashFile, ForEachRecordHandsTheHashesOut) {
  auto database = Open();
  database->Load(/*add=*/true, {});
  Add(*database, "/a/one", "one");
  Add(*database, "/a/two", "two", /*hashed=*/false);
  database->ReleaseLock(0, /*hold=*/0);
  std::vector<std::string> handed;
  ASSERT_TRUE(database
                  ->ForEachRecord([&](const ChecksumRecord& record, std::string_view name, const Sha256Digest* sha256) {
                    handed.push_back(std::string(name) + (sha256 == nullptr ? " -" : " " + HexOfDigest(*sha256)));
                    (void)record;
                  })
                  .ok());
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[1], "/a/one " + HexOfDigest(Sha256Of("one")));
  EXPECT_EQ(handed[2], "/a/two -");
}

// A merge carries the hashes over: a content the target holds under its
// key is skipped, another content of that key is merged as its own.
TEST_F(HashFile, MergeCarriesTheHashes) {
  TempDir source_dir;
  ChecksumIndex source_index;
  FilePairDatabase source(source_dir / "src.dat", source_dir / "src.lst", source_index, source_dir / "src.sha");
  source.Load(/*add=*/true, {});
  const ChecksumRecord key = RecordOf("key");
  const Sha256Digest same = Sha256Of("same"), other = Sha256Of("other"), fresh = Sha256Of("fresh");
  ASSERT_TRUE(source.Append("/s/same", key, 0, &same).ok());
  ASSERT_TRUE(source.Append("/s/other", key, 0, &other).ok());
  ASSERT_TRUE(source.Append("/s/fresh", RecordOf("fresh"), 0, &fresh).ok());
  ASSERT_TRUE(source.Append("/s/unhashed", RecordOf("unhashed"), 0, nullptr).ok());
  source.ReleaseLock(0, /*hold=*/0);

  auto target = Open();
  target->Load(/*add=*/true, {});
  ASSERT_TRUE(target->Append("/t/same", key, 0, &same).ok());
  target->Flush();
  RunEvents nobody;
  MergeCounts counts;
  ASSERT_TRUE(MergeDatabase(source, *target, index_, nobody, &counts).ok());
  target->ReleaseLock(0, /*hold=*/0);
  EXPECT_EQ(counts.read, 5);
  EXPECT_EQ(counts.known, 2);  // the empty file and the same content
  EXPECT_EQ(counts.added, 3);
  EXPECT_EQ(target->ReadHash(3, key), other);
  EXPECT_EQ(target->ReadHash(4, RecordOf("fresh")), fresh);
  EXPECT_EQ(target->ReadHash(5, RecordOf("unhashed")), std::nullopt);
  EXPECT_EQ(index_.FindLaterRecords(key), std::vector<int32_t>{3});
}

}  // namespace
}  // namespace kyt
