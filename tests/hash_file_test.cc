// The hash file beside the file pair: written in step with the appends,
// read by record number, trimmed only by a run that adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/file_pair_database.h"
#include "engine/hash_entries.h"
#include "engine/index.h"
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

}  // namespace
}  // namespace kyt
