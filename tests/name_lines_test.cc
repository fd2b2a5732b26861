#include "engine/name_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console/output.h"
#include "engine/file_pair_database.h"
#include "engine/database.h"
#include "engine/index.h"
#include "platform/terminal.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using kyt::testing::ReadFile;
using kyt::testing::TempDir;
using kyt::testing::WriteFile;

// What reading the file from its start finds for line n: nullopt content
// stands for a file that cannot be opened.
NameLineResult ReferenceLine(const std::optional<std::string>& content, int64_t n) {
  NameLineResult result;
  if (!content) {
    result.reached = n == 1;
    return result;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    std::string line = content->substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  const auto count = static_cast<int64_t>(lines.size());
  if (n >= 1 && n <= count) {
    result.text = lines[static_cast<size_t>(n - 1)];
    result.lines_read = n;
    result.reached = true;
  } else if (n == 1 && count == 0) {
    result.reached = true;
  } else {
    result.lines_read = std::max<int64_t>(count, 1);
  }
  return result;
}

void ExpectSame(const NameLineResult& got, const NameLineResult& expected, const std::string& what) {
  EXPECT_EQ(got.reached, expected.reached) << what;
  EXPECT_EQ(got.lines_read, expected.lines_read) << what;
  EXPECT_EQ(got.text, expected.text) << what;
}

void Append(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(std::fclose(file), 0);
}

// Every line number from before the first to beyond the last, read by a
// fresh index, by one index going up and by one going down, matches the
// reference.
TEST(NameLineIndex, MatchesReadingFromTheStart) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"CR LF", "a\r\nbb\r\nccc\r\n"},
      {"LF", "a\nbb\nccc\n"},
      {"mixed line ends", "a\r\nb\nc\r\n"},
      {"unfinished last line", "a\r\nb\r\nlast"},
      {"unfinished last line ending in CR", "a\r\nb\r"},
      {"one line without a line end", "only"},
      {"empty lines", "\r\n\n\r\nx\r\n"},
      {"CR inside a line", "a\rb\r\nc\r\n"},
      {"a lone CR", "\r"},
      {"empty file", ""},
      {"missing file", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string list = dir / "kyt.lst";
    std::remove(list.c_str());
    if (c.content) WriteFile(list, *c.content);
    const int64_t last = static_cast<int64_t>(c.content.value_or("").size()) + 2;
    NameLineIndex upward;
    NameLineIndex downward;
    for (int64_t n = -1; n <= last; ++n) {
      const std::string what = std::string(c.name) + ", line " + std::to_string(n);
      ExpectSame(NameLineIndex().Read(list, n), ReferenceLine(c.content, n), what + " (fresh)");
      ExpectSame(upward.Read(list, n), ReferenceLine(c.content, n), what + " (upward)");
      ExpectSame(downward.Read(list, last - 1 - n), ReferenceLine(c.content, last - 1 - n),
                 std::string(c.name) + ", line " + std::to_string(last - 1 - n) + " (downward)");
    }
  }
}

// Lines appended after the first lookup are found, and only the new bytes
// are read to find them; an unfinished last line that gets finished comes
// back whole.
TEST(NameLineIndex, FollowsAppendsByReadingOnlyTheNewBytes) {
  TempDir dir;
  const std::string list = dir / "kyt.lst";
  std::string content = "first\r\nsecond\r\nthi";
  WriteFile(list, content);
  NameLineIndex index;
  ExpectSame(index.Read(list, 2), ReferenceLine(content, 2), "before");
  ExpectSame(index.Read(list, 3), ReferenceLine(content, 3), "unfinished");
  EXPECT_EQ(index.bytes_scanned(), content.size());

  const std::string appended = "rd\r\nfourth\n";
  Append(list, appended);
  content += appended;
  ExpectSame(index.Read(list, 2), ReferenceLine(content, 2), "indexed line after the append");
  EXPECT_EQ(index.bytes_scanned(), content.size() - appended.size()) << "an indexed line needs no scan";
  ExpectSame(index.Read(list, 3), ReferenceLine(content, 3), "finished line");
  ExpectSame(index.Read(list, 4), ReferenceLine(content, 4), "new line");
  ExpectSame(index.Read(list, 5), ReferenceLine(content, 5), "beyond");
  EXPECT_EQ(index.bytes_scanned(), content.size());
}

// A file cut shorter, rewritten in place, replaced by another file or by a
// link to one is indexed anew; what cannot be opened reads as missing.
// (The name's file is asked for at every lookup here.)
TEST(NameLineIndex, IndexesAnewWhenTheFileChanged) {
  TempDir dir;
  const std::string list = dir / "kyt.lst";
  struct Step {
    const char* name;
    enum { kWrite, kTruncate, kReplace, kLink, kFifo, kDirectory } how;
    std::string content;  // for kTruncate: the length is what counts
  };
  const Step steps[] = {
      {"first content", Step::kWrite, "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n"},
      {"cut shorter", Step::kTruncate, "one\r\ntwo\r\nth"},
      {"cut shorter, then longer again", Step::kWrite, "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n"},
      {"rewritten in place, same size", Step::kWrite, "11\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n1\r\n"},
      {"rewritten in place, lines moved", Step::kWrite, "1\r\n\n\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n"},
      {"replaced by another file", Step::kReplace, "other\nfile\nwith\nmore\nlines\nthan\nbefore\n\n\n\n\n\n"},
      {"replaced by a link", Step::kLink, "linked\r\nfile\r\n"},
      {"replaced by a FIFO", Step::kFifo, ""},
      {"replaced by a directory", Step::kDirectory, ""},
      {"there again", Step::kReplace, "back\r\n"},
  };
  NameLineIndex index(/*identity_check_seconds=*/0);
  std::optional<std::string> content;
  for (const Step& step : steps) {
    const std::string fresh = dir / "fresh";
    switch (step.how) {
      case Step::kWrite: {
        std::FILE* file = std::fopen(list.c_str(), "r+b");
        if (file == nullptr) file = std::fopen(list.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(step.content.data(), 1, step.content.size(), file);
        std::fclose(file);
        content = ReadFile(list);
        break;
      }
      case Step::kTruncate:
        ASSERT_EQ(::truncate(list.c_str(), static_cast<off_t>(step.content.size())), 0);
        content = ReadFile(list);
        break;
      case Step::kReplace:
      case Step::kLink:
        std::filesystem::remove_all(list);
        WriteFile(fresh, step.content);
        if (step.how == Step::kLink) {
          ASSERT_EQ(::symlink(fresh.c_str(), list.c_str()), 0);
        } else {
          ASSERT_EQ(std::rename(fresh.c_str(), list.c_str()), 0);
        }
        content = step.content;
        break;
      case Step::kFifo:
        std::filesystem::remove_all(list);
        ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
        content = std::nullopt;
        break;
      case Step::kDirectory:
        std::filesystem::remove_all(list);
        ASSERT_EQ(::mkdir(list.c_str(), 0700), 0);
        content = std::nullopt;
        break;
    }
    // Line 0 last: a rewrite in place shows in the read of a line.
    for (int64_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}) {
      ExpectSame(index.Read(list, n), ReferenceLine(content, n), std::string(step.name) + ", line " + std::to_string(n));
    }
  }
}

// With the run's setting, another file under the name is found at once for
// a line beyond the index, and for any line once the check interval has
// passed.
TEST(NameLineIndex, FindsAnotherFileUnderTheName) {
  TempDir dir;
  const std::string list = dir / "kyt.lst";
  const std::string fresh = dir / "fresh";
  WriteFile(list, "old one\r\nold two\r\n");
  NameLineIndex index;
  ASSERT_EQ(index.Read(list, 1).text, "old one");

  const std::string replaced = "new one\r\nnew two\r\nnew three\r\n";
  WriteFile(fresh, replaced);
  ASSERT_EQ(std::rename(fresh.c_str(), list.c_str()), 0);
  ExpectSame(index.Read(list, 3), ReferenceLine(replaced, 3), "beyond the index");

  const std::string again = "third one\n";
  WriteFile(fresh, again);
  ASSERT_EQ(std::rename(fresh.c_str(), list.c_str()), 0);
  SleepMilliseconds(static_cast<int>(NameLineIndex::kIdentityCheckSeconds * 1000) + 5);
  ExpectSame(index.Read(list, 1), ReferenceLine(again, 1), "indexed line after the interval");
}

// Appends of this run wait in memory under the held lock; once written,
// the run's index reads them back.
TEST(NameLineIndex, ReadsBackTheRunsOwnAppends) {
  TempDir dir;
  ChecksumIndex checksums;
  FilePairDatabase database(dir / "kyt.dat", dir / "kyt.lst", checksums);
  NameLineIndex lines;
  ASSERT_EQ(database.Load(/*add=*/true, {}).records, 1);

  const std::string names[] = {"/data/a.exe", "/data/with, comma", "/data/line\nbreak", "/data/b.exe"};
  int64_t n = 1;
  for (const std::string& name : names) {
    const ChecksumRecord record{static_cast<int32_t>(n), static_cast<uint32_t>(n), 7};
    ASSERT_TRUE(database.Append(name, record, 0).ok());
    ++n;
    database.Flush();
    NameLineResult line = lines.Read(dir / "kyt.lst", n);
    ASSERT_TRUE(line.reached) << name;
    EXPECT_EQ(line.lines_read, n) << name;
    EXPECT_EQ(ParseNameLine(line.text, n).name, name);
    EXPECT_TRUE(NameLineMatchesRecord(line.text, n, record)) << name;
    EXPECT_EQ(database.ReadLine(n).text, line.text) << name;
  }
  EXPECT_EQ(lines.bytes_scanned(), ReadFile(dir / "kyt.lst").size());
  database.ReleaseLock(0, /*hold=*/0);
}

// Random lines (both line ends, CRs inside, lines longer than a read
// block, an unfinished last line), appended to, cut and replaced at random
// between lookups at random line numbers.
TEST(NameLineIndex, DifferentialOnRandomContent) {
  std::mt19937 random(20240611);
  auto below = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  auto random_text = [&]() {
    std::string text;
    const uint32_t lines = below(12);
    for (uint32_t i = 0; i < lines; ++i) {
      const size_t length = below(50) == 0 ? 300000 + below(1000) : below(80);
      for (size_t k = 0; k < length; ++k) text += below(40) == 0 ? '\r' : static_cast<char>('a' + below(26));
      text += below(2) ? "\r\n" : "\n";
    }
    if (below(3) == 0) text += "tail" + std::string(below(4), '\r');
    return text;
  };
  TempDir dir;
  const std::string list = dir / "kyt.lst";
  std::string content = random_text();
  WriteFile(list, content);
  NameLineIndex index(/*identity_check_seconds=*/0);
  for (int step = 0; step < 600; ++step) {
    switch (below(10)) {
      case 0:
      case 1:
      case 2: {
        const std::string more = random_text();
        Append(list, more);
        content += more;
        break;
      }
      case 3:
        content.resize(below(static_cast<uint32_t>(content.size()) + 1));
        ASSERT_EQ(::truncate(list.c_str(), static_cast<off_t>(content.size())), 0);
        break;
      case 4: {
        content = random_text();
        WriteFile(dir / "fresh", content);
        ASSERT_EQ(std::rename((dir / "fresh").c_str(), list.c_str()), 0);
        break;
      }
      default:
        break;
    }
    const int64_t lines = ReferenceLine(content, INT32_MAX).lines_read;
    for (int lookup = 0; lookup < 4; ++lookup) {
      const int64_t n = static_cast<int64_t>(below(static_cast<uint32_t>(lines) + 3));
      ExpectSame(index.Read(list, n), ReferenceLine(content, n),
                 "step " + std::to_string(step) + ", line " + std::to_string(n));
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// The compact form gives back every end pushed, also once it has turned
// into plain offsets.
TEST(LineEnds, GivesBackEveryEnd) {
  struct Case {
    const char* name;
    uint64_t relative_limit;
    uint64_t step;  // bytes between line ends
    int64_t count;
  };
  const Case cases[] = {
      {"compact, several blocks", UINT32_MAX, 37, 5000},
      {"compact, far into the file", UINT32_MAX, uint64_t{1} << 22, 3000},
      {"widened within the first block", 100, 30, 50},
      {"widened in a later block", 1024 * 64, 63, 3000},
  };
  for (const Case& c : cases) {
    LineEnds ends(c.relative_limit);
    for (int64_t i = 0; i < c.count; ++i) ends.Push(static_cast<uint64_t>(i + 1) * c.step);
    ASSERT_EQ(ends.size(), c.count) << c.name;
    for (int64_t i = 0; i < c.count; ++i) ASSERT_EQ(ends.End(i), static_cast<uint64_t>(i + 1) * c.step) << c.name;
    ends.Clear();
    EXPECT_EQ(ends.size(), 0) << c.name;
    ends.Push(5);
    EXPECT_EQ(ends.End(0), 5u) << c.name;
  }
}

}  // namespace
}  // namespace kyt
