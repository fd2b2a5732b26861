// The export of a database as a sha256sum list: the lines as sha256sum
// writes them, every record with a hash and a file's name, and a file
// that is written whole or not at all.
#include "engine/export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/database.h"
#include "engine/file_pair_database.h"
#include "engine/index.h"
#include "support/file_size_limit.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::ReadFile;
using testing::RecordOf;
using testing::TempDir;
using testing::WriteFile;

// What coreutils 9.1's sha256sum writes for such names.
TEST(Sha256sumLine, EscapesAsSha256sumDoes) {
  const Sha256Digest digest = Sha256Of("abc");
  const std::string hex = HexOfDigest(digest);
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"/plain/a.exe", hex + "  /plain/a.exe"},
      {"/with blank/a b.exe", hex + "  /with blank/a b.exe"},
      {"/star/*a.exe", hex + "  /star/*a.exe"},
      {"/back\\slash", "\\" + hex + "  /back\\\\slash"},
      {"/line\nfeed", "\\" + hex + "  /line\\nfeed"},
      {"/carriage\rreturn", "\\" + hex + "  /carriage\\rreturn"},
      {"/all\\of\nthem\r", "\\" + hex + "  /all\\\\of\\nthem\\r"},
      {"/bytes \xff\xfe", hex + "  /bytes \xff\xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256sumLine(digest, c.name), c.expected) << c.name;
}

class Export : public ::testing::Test {
 protected:
  Export() {
    database_ = std::make_unique<FilePairDatabase>(dir_ / "kyt.dat", dir_ / "kyt.lst", index_, dir_ / "kyt.sha");
    database_->Load(/*add=*/true, {});
  }
  void Add(const std::string& name, const std::string& content, bool hashed = true) {
    const Sha256Digest digest = Sha256Of(content);
    ASSERT_TRUE(database_->Append(name, RecordOf(content), 0, hashed ? &digest : nullptr).ok()) << name;
    database_->Flush();
  }

  TempDir dir_;
  ChecksumIndex index_;
  std::unique_ptr<FilePairDatabase> database_;
};

TEST_F(Export, WritesEveryRecordWithAHashInTheDatabasesOrder) {
  Add("/c/one.exe", "one");
  Add("/c/no hash.exe", "two", /*hashed=*/false);
  Add("/c/back\\slash\nfeed.exe", "three");
  Add("/c/four.exe", "four");
  WriteFile(dir_ / "out.sha256", "an older export\n");
  const ExportOutcome exported = ExportDatabase(*database_, dir_ / "out.sha256");
  ASSERT_TRUE(exported.status.ok()) << exported.status.text();
  EXPECT_EQ(ReadFile(dir_ / "out.sha256"), HexOfDigest(Sha256Of("one")) + "  /c/one.exe\n" + "\\" +
                                              HexOfDigest(Sha256Of("three")) + "  /c/back\\\\slash\\nfeed.exe\n" +
                                              HexOfDigest(Sha256Of("four")) + "  /c/four.exe\n");
  EXPECT_EQ(exported.written, 3);
  EXPECT_EQ(exported.without_hash, 2);  // the empty file's record and "no hash.exe"
  EXPECT_EQ(exported.without_name, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.sha256.tmp"));
}

// A name line that was lost leaves its record a stand-in name: no line
// names a file that is not the record's.
TEST_F(Export, ARecordWithoutItsNameIsCountedNotWritten) {
  Add("/c/one.exe", "one");
  Add("/c/two.exe", "two");
  database_.reset();
  std::string list = ReadFile(dir_ / "kyt.lst");
  const std::string line_two = FormatNameLine("/c/one.exe", RecordOf("one")) + "\r\n";
  list.erase(list.find(line_two), line_two.size());
  WriteFile(dir_ / "kyt.lst", list);
  FilePairDatabase reopened(dir_ / "kyt.dat", dir_ / "kyt.lst", index_, dir_ / "kyt.sha");
  const ExportOutcome exported = ExportDatabase(reopened, dir_ / "out.sha256");
  ASSERT_TRUE(exported.status.ok()) << exported.status.text();
  EXPECT_EQ(ReadFile(dir_ / "out.sha256"), HexOfDigest(Sha256Of("two")) + "  /c/two.exe\n");
  EXPECT_EQ(exported.written, 1);
  EXPECT_EQ(exported.without_name, 1);
}

// A database that cannot be read, or a file that cannot be written,
// leaves the export file as it was and nothing beside it.
TEST_F(Export, AFailureLeavesTheFileAsItWas) {
  Add("/c/one.exe", "one");
  WriteFile(dir_ / "out.sha256", "an older export\n");
  ChecksumIndex unused;
  FilePairDatabase missing(dir_ / "none.dat", dir_ / "none.lst", unused, dir_ / "none.sha");
  const ExportOutcome unread = ExportDatabase(missing, dir_ / "out.sha256");
  EXPECT_FALSE(unread.status.ok());
  EXPECT_TRUE(unread.database_failed);
  EXPECT_EQ(unread.written, 0);

  std::filesystem::create_directory(dir_ / "a directory");
  const ExportOutcome onto_directory = ExportDatabase(*database_, dir_ / "a directory");
  EXPECT_FALSE(onto_directory.status.ok());
  EXPECT_FALSE(onto_directory.database_failed);

  const ExportOutcome nowhere = ExportDatabase(*database_, dir_ / "no such directory/out.sha256");
  EXPECT_FALSE(nowhere.status.ok());
  EXPECT_FALSE(nowhere.database_failed);
  EXPECT_NE(nowhere.status.text().find("Code=2"), std::string::npos) << nowhere.status.text();

  {
    // The disk fills after 100 bytes: the lines do not all fit.
    for (int n = 0; n < 10; ++n) Add("/c/more-" + std::to_string(n), "more " + std::to_string(n));
    testing::FileSizeLimit limit(100);
    ASSERT_TRUE(limit.set());
    const ExportOutcome full = ExportDatabase(*database_, dir_ / "out.sha256");
    EXPECT_FALSE(full.status.ok());
    EXPECT_FALSE(full.database_failed);
    EXPECT_NE(full.status.text().find("Can not write"), std::string::npos) << full.status.text();
  }

  EXPECT_EQ(ReadFile(dir_ / "out.sha256"), "an older export\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace kyt
