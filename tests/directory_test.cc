/*
 * Runs directory listings over a real temporary folder that holds a five-byte file, a subfolder, a
 * symbolic link and a FIFO. The fixture builds the folder anew for each test and removes it
 * afterwards. Two tests drain a listing into a map keyed by name, so the order in which the file
 * system returns entries does not matter. The last one steps through a listing itself and swaps
 * the file on disk between calls to Examine().
 */
#include "platform/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kyt {
namespace {

class DirectoryListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kyt_directory_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp() replaces the X's in pattern itself, so the path is usable only after that call.
    directory_ = pattern;
    std::ofstream(directory_ + "/file.exe", std::ios::binary) << "12345";
    std::filesystem::create_directory(directory_ + "/sub");
    // The target is relative to the link's own folder, so the link leads to the five-byte file
    // beside it.
    std::filesystem::create_symlink("file.exe", directory_ + "/link.exe");
    ASSERT_EQ(::mkfifo((directory_ + "/pipe.exe").c_str(), 0644), 0);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::map<std::string, DirectoryEntry> List(bool listed) {
    std::map<std::string, DirectoryEntry> entries;
    DirectoryListing listing(OpenDirectory(directory_).value_or(FileHandle()));
    DirectoryEntry entry;
    while (listed ? listing.NextListed(&entry) : listing.Next(&entry)) entries[entry.name] = entry;
    return entries;
  }

  std::string directory_;
};

TEST_F(DirectoryListingTest, NextExaminesEveryEntry) {
  const struct {
    const char* name;
    EntryType type;
    // Expected to be 0 for all but the regular file: the link shows neither its target's 5 bytes
    // nor the 8 of its target's name.
    uint64_t size;
  } cases[] = {
      {"file.exe", EntryType::kFile, 5},
      {"sub", EntryType::kDirectory, 0},
      {"link.exe", EntryType::kOther, 0},
      {"pipe.exe", EntryType::kOther, 0},
  };
  std::map<std::string, DirectoryEntry> entries = List(/*listed=*/false);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectoryEntry& entry = entries.at(c.name);
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_TRUE(entry.examined);
  }
}

TEST_F(DirectoryListingTest, NextListedLeavesOnlyRegularFilesUnexamined) {
  std::map<std::string, DirectoryEntry> entries = List(/*listed=*/true);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.at("file.exe").type, EntryType::kFile);
  EXPECT_FALSE(entries.at("file.exe").examined);
  EXPECT_EQ(entries.at("sub").type, EntryType::kDirectory);
  EXPECT_EQ(entries.at("link.exe").type, EntryType::kOther);
  EXPECT_EQ(entries.at("pipe.exe").type, EntryType::kOther);
}

TEST_F(DirectoryListingTest, ExamineConfirmsOrCorrectsTheListing) {
  DirectoryListing listing(OpenDirectory(directory_).value_or(FileHandle()));
  DirectoryEntry entry;
  // Counted so that the test fails if file.exe is never listed and the checks in the loop never
  // run.
  int files = 0;
  while (listing.NextListed(&entry)) {
    if (entry.name != "file.exe") continue;
    ++files;
    listing.Examine(&entry);
    EXPECT_EQ(entry.type, EntryType::kFile);
    EXPECT_EQ(entry.size, 5u);
    EXPECT_TRUE(entry.examined);
    // Replaced by a FIFO since the listing: no longer a file.
    ASSERT_EQ(::unlink((directory_ + "/file.exe").c_str()), 0);
    ASSERT_EQ(::mkfifo((directory_ + "/file.exe").c_str(), 0644), 0);
    // The entry still says kFile from the first call, so this passes only if the name is looked up
    // again.
    listing.Examine(&entry);
    EXPECT_EQ(entry.type, EntryType::kOther);
    // Gone: left out as it is not a directory.
    ASSERT_EQ(::unlink((directory_ + "/file.exe").c_str()), 0);
    listing.Examine(&entry);
    EXPECT_EQ(entry.type, EntryType::kOther);
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace kyt
