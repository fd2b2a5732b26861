// Deleting a duplicate: only the file that was read, unchanged since.
#include "engine/deletion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "engine/checksum.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "support/forged_content.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::Exists;
using testing::RecordOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Waits until a file changed now counts as changed long enough ago.
void WaitPastTheChangeTime(const std::string& path) {
  FileStat stat;
  do {
    SleepNanoseconds(2000000);
    ASSERT_TRUE(KindOfEntry(path, &stat).ok());
    stat.seen_ns = RealTimeNanoseconds();
  } while (ChangedTooRecently(stat));
}

TEST(Deletion, ChecksThatTheEntryIsStillTheFileRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // changes tree/x.exe after it was read
    bool still;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"grown", [](const std::string& path) { WriteFile(path, "content and more"); }, false},
      {"replaced by a file of the same size",
       [](const std::string& path) {
         WriteFile(path + ".new", "CONTENT");
         std::rename((path + ".new").c_str(), path.c_str());
       },
       false},
      {"removed", [](const std::string& path) { std::remove(path.c_str()); }, false},
      {"replaced by a link to itself",
       [](const std::string& path) {
         std::rename(path.c_str(), (path + ".moved").c_str());
         ASSERT_EQ(::symlink((path + ".moved").c_str(), path.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "tree/x.exe";
    WriteFile(path, "content");
    FileHandle directory = OpenDirectory(dir / "tree").value_or(FileHandle());
    const OpenedFile read = OpenRegularFileAt(directory.fd(), "x.exe");
    ASSERT_TRUE(read.handle.IsOpen());
    c.change(path);
    EXPECT_EQ(IsStillTheFileRead(directory.fd(), "x.exe", read.stat), c.still);
  }
}

// The file is read (opened, its sums known), something happens to it, and
// then the walk deletes it: as with one reader, where the deletion follows
// the read at once, and as with many, where it may follow much later.
TEST(Deletion, DeletesOnlyTheContentThatWasRead) {
  const std::string content = "the content that the database knows, long enough for a head sum";
  const std::string other = "THE CONTENT THAT NO DATABASE KNOWS, LONG ENOUGH FOR A HEAD SUM!";
  ASSERT_EQ(content.size(), other.size());
  struct Case {
    const char* name;
    bool written_long_before;                         // the file's change time is clearly older than its read
    std::function<void(const std::string&)> change;  // after the read
    DeletionResult::State state;
    const char* left;  // what the entry holds afterwards, when it is there
  };
  const auto rewrite = [&](const std::string& path) { WriteFile(path, other); };
  // Another content of the same size and sums: only its SHA-256 tells.
  const std::string forged = testing::ForgeSameChecksum(content, 36, 48, 8);
  const Case cases[] = {
      {"untouched, written long before", true, [](const std::string&) {}, DeletionResult::State::kDeleted, nullptr},
      {"untouched, written just before its read (read a second time)", false, [](const std::string&) {},
       DeletionResult::State::kDeleted, nullptr},
      {"rewritten in place at once, same size", false, rewrite, DeletionResult::State::kChanged, other.c_str()},
      {"rewritten in place at once, written long before", true, rewrite, DeletionResult::State::kChanged,
       other.c_str()},
      {"rewritten in place later, same size", true,
       [&](const std::string& path) {
         WaitPastTheChangeTime(path);
         WriteFile(path, other);
       },
       DeletionResult::State::kChanged, other.c_str()},
      {"rewritten in place at once with a forged content of the same sums", false,
       [&](const std::string& path) { WriteFile(path, forged); }, DeletionResult::State::kChanged, forged.c_str()},
      {"removed", true, [](const std::string& path) { std::remove(path.c_str()); },
       DeletionResult::State::kChanged, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "tree/x.exe";
    WriteFile(path, content);
    if (c.written_long_before) WaitPastTheChangeTime(path);
    FileHandle directory = OpenDirectory(dir / "tree").value_or(FileHandle());
    FileChecksummer reader;
    OpenedFile opened = OpenRegularFileAt(directory.fd(), "x.exe");
    ASSERT_TRUE(opened.handle.IsOpen());
    const FileStat read_as = opened.stat;
    ASSERT_TRUE(reader.Begin(std::move(opened.handle), content.size(), ReadPlan::kWhole).ok());
    const StatusOr<uint32_t> finished = reader.FinishCrc();
    ASSERT_TRUE(finished.ok());
    const uint32_t crc = finished.value_or(0);
    ASSERT_EQ(crc, RecordOf(content).crc);
    c.change(path);
    const Sha256Digest sha256 = reader.sha256();
    ASSERT_EQ(sha256, Sha256Of(content));
    const DeletionResult result =
        DeleteUnchanged(directory.fd(), "x.exe", read_as, RecordOf(content), &sha256, reader);
    EXPECT_EQ(result.state, c.state);
    if (c.left == nullptr) {
      EXPECT_FALSE(Exists(path));
    } else {
      EXPECT_EQ(ReadFile(path), c.left);
    }
  }
}

TEST(Deletion, AChangeTimeInTheSameTickAsTheReadIsTooRecent) {
  FileStat stat;
  stat.modified_ns = stat.changed_ns = 1765000000123456789;
  struct Case {
    const char* name;
    int64_t seen_after;  // nanoseconds from the change time to the read
    bool too_recent;
  };
  const Case cases[] = {
      {"the same moment", 0, true},
      {"within the tick", FileTimeTickNanoseconds() / 2, true},
      {"a second later", 1000000000, false},
      {"before the change (a clock set back)", -1000000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stat.seen_ns = stat.changed_ns + c.seen_after;
    EXPECT_EQ(ChangedTooRecently(stat), c.too_recent);
  }
  // A file system that keeps whole seconds keeps the file too recent for longer.
  stat.modified_ns = stat.changed_ns = 1765000000000000000;
  stat.seen_ns = stat.changed_ns + 1000000000;
  EXPECT_TRUE(ChangedTooRecently(stat));
  stat.seen_ns = stat.changed_ns + 3000000000;
  EXPECT_FALSE(ChangedTooRecently(stat));
}

}  // namespace
}  // namespace kyt
