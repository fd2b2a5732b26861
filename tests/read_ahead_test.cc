// The readers that read ahead of the walk: how many read at once when the
// run chooses (the fewest for files in the page cache, more for files that
// come from the device, the number given when one is), and the read that
// tells whether its bytes were cached.
#include "engine/read_ahead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/checksum.h"
#include "engine/index.h"
#include "engine/run_files.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "support/page_cache.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::EvictFromPageCache;
using testing::TempDir;
using testing::WriteFile;

std::string Content(int i, size_t size) {
  std::string content(size, '\0');
  for (size_t at = 0; at < size; ++at) content[at] = static_cast<char>((at * 131 + static_cast<size_t>(i) * 7) % 251);
  return content;
}

TEST(CacheLook, AReadTellsWhetherItsBytesWereCached) {
  struct Case {
    const char* name;
    size_t size;
    size_t asked;
    bool evicted;
    size_t read_first;  // bytes read (and so cached) after the eviction, before the told read
    CacheLook look;
  };
  const Case cases[] = {
      {"a cached file", 100000, 262144, false, 0, CacheLook::kCached},
      {"a file from the device", 100000, 262144, true, 0, CacheLook::kWaited},
      {"only its beginning cached", 1 << 20, 1 << 20, true, 4096, CacheLook::kWaited},
      {"an empty file", 0, 4096, true, 0, CacheLook::kCached},
      {"asked for less than it holds, cached", 100000, 4096, false, 0, CacheLook::kCached},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "file";
    const std::string content = Content(1, c.size);
    WriteFile(path, content);
    if (c.evicted) {
      ASSERT_TRUE(EvictFromPageCache(path));
    }
    if (c.read_first > 0) {
      StatusOr<FileHandle> warm = OpenRegularForReading(path);
      ASSERT_TRUE(warm.ok());
      std::string first(c.read_first, '\0');
      ASSERT_TRUE(warm->ReadFull(first.data(), first.size()).ok());
    }
    StatusOr<FileHandle> file = OpenRegularForReading(path);
    ASSERT_TRUE(file.ok());
    std::string buffer(c.asked, '\0');
    CacheLook look = CacheLook::kNotTold;
    const StatusOr<size_t> got = file->ReadFullTellingCache(buffer.data(), buffer.size(), &look);
    ASSERT_TRUE(got.ok()) << got.code();
    EXPECT_EQ(look, c.look);
    // The bytes are those of the file however they came, and the file
    // position is past them.
    const size_t expected = std::min(c.size, c.asked);
    ASSERT_EQ(*got, expected);
    EXPECT_EQ(buffer.substr(0, expected), content.substr(0, expected));
    char next = 0;
    const StatusOr<size_t> after = file->ReadFull(&next, 1);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, c.size > c.asked ? 1u : 0u);
    if (*after == 1) {
      EXPECT_EQ(next, content[expected]);
    }
  }
}

// Reads every file of `names` in `directory` through readers as the walk
// does (queued in order, taken in order) and checks each read against a
// read of its own; gives the most readers that read at once.
int ReadThrough(const std::string& directory, const std::vector<std::string>& names,
                const ReadAhead::Readers& readers) {
  ChecksumIndex index;
  index.Reset();
  RunFiles run_files;
  const ReadRules rules{.add = true, .index = &index, .run_files = &run_files};
  StatusOr<FileHandle> opened = OpenDirectory(directory);
  EXPECT_TRUE(opened.ok());
  const auto handle = std::make_shared<const FileHandle>(std::move(opened).value());
  ReadAhead read_ahead(readers, rules, 64ull << 20);
  std::vector<std::shared_ptr<ReadAhead::Job>> jobs;
  for (const std::string& name : names) {
    jobs.push_back(std::make_shared<ReadAhead::Job>());
    jobs.back()->directory = handle;
    jobs.back()->name = name;
    read_ahead.Queue(jobs.back());
  }
  FileChecksummer checker;
  for (size_t i = 0; i < jobs.size(); ++i) {
    ReadAhead::Job& job = *jobs[i];
    while (!read_ahead.WaitFor(job, 1.0)) {
    }
    read_ahead.Release(job);
    EXPECT_EQ(job.read.state, FileRead::State::kSummed) << names[i];
    const StatusOr<FileSums> sums = ComputeFileSums(checker, directory + "/" + names[i]);
    EXPECT_TRUE(sums.ok());
    if (sums.ok()) {
      EXPECT_EQ(job.read.crc, sums->crc) << names[i];
    }
    EXPECT_TRUE(job.read.sha256.has_value()) << names[i];
  }
  EXPECT_EQ(read_ahead.HeldBytes(), 0u);
  return read_ahead.MostReadersAtOnce();
}

TEST(ReadAhead, TheNumberOfReadersFollowsWhetherReadsWait) {
  struct Case {
    const char* name;
    bool evicted;
    ReadAhead::Readers readers;
    int most_at_once;
  };
  const ReaderBounds bounds{2, kMostReaders};
  const Case cases[] = {
      {"chosen, files in the page cache", false, {0, bounds}, 2},
      {"chosen, files from the device", true, {0, bounds}, kMostReaders},
      {"chosen on one core, files in the page cache", false, {0, {1, kMostReaders}}, 1},
      {"three given, files from the device", true, {3, bounds}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
      names.push_back("f" + std::to_string(i) + ".exe");
      WriteFile(dir / names.back(), Content(i, 1000 + static_cast<size_t>(i) * 97));
      if (c.evicted) {
        ASSERT_TRUE(EvictFromPageCache(dir / names.back()));
      }
    }
    EXPECT_EQ(ReadThrough(dir.path(), names, c.readers), c.most_at_once);
  }
}

}  // namespace
}  // namespace kyt
