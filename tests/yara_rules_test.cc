// The YARA seam (platform/yara_rules) and the scan that rides on the
// checksum reader: rules load from source or compiled form, errors name
// file and line, and a file read in blocks is scanned as a whole.
#include "platform/yara_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/checksum.h"
#include "platform/file.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The tests expect findings in the order the rules stand here, and RuleCount() to be 6, so adding
// or moving a rule changes both. The bound in large is tied to the block size: the cases below
// need kBlock + 5000 to stay at or under 300000 and 2 * kBlock to exceed it. head_word matches
// contents that start with "KYT!", last_byte those that end in "Z"; on an empty file neither
// holds.
const char kTestRules[] = R"(
rule marker { strings: $m = "KYT-SCAN-MARKER-0123456789" condition: $m }
rule pair_far_apart {
  strings: $a = "FIRST-OF-THE-PAIR" $b = "SECOND-OF-THE-PAIR"
  condition: $a and $b
}
rule seen_once { strings: $o = "SEEN-ONCE-IN-THE-FILE" condition: #o == 1 }
rule large { condition: filesize > 300000 }
rule head_word { condition: uint32be(0) == 0x4B595421 }
rule last_byte { condition: uint8(filesize - 1) == 0x5A }
)";

// Reports a failed load with its status text but lets the test go on, since a fatal ASSERT can't
// be used in a function that returns a value. Callers therefore check the result for nullptr
// before using it.
std::unique_ptr<ScanRules> LoadOrFail(const std::string& path) {
  StatusOr<std::unique_ptr<ScanRules>> rules = ScanRules::Load(path);
  EXPECT_TRUE(rules.ok()) << rules.status().text();
  return std::move(rules).value_or(nullptr);
}

TEST(ScanRulesLoad, RefusesWhatDoesNotCompileWithFileAndLine) {
  TempDir dir;
  WriteFile(dir / "include.yar", "rule included {\n  condition: nothing_here\n}\n");
  struct Case {
    const char* name;
    std::string file;     // written to dir/name unless empty
    std::string message;  // expected, with DIR for the directory
  } cases[] = {
      {"syntax.yar", "rule a { condition: true }\n\nrule b { strings: $x = \"x\" condition: }\n",
       "DIR/syntax.yar, line 3: syntax error"},
      {"undefined.yar", "rule a {\n condition: no_such_thing\n}\n",
       "DIR/undefined.yar, line 2: undefined identifier \"no_such_thing\""},
      {"includes.yar", "include \"include.yar\"\n", "DIR/include.yar, line 2: undefined identifier \"nothing_here\""},
      {"missing.yar", "", "DIR/missing.yar: can not open (code 2)"},
  };
  for (const Case& c : cases) {
    if (!c.file.empty()) WriteFile(dir / c.name, c.file);
    const StatusOr<std::unique_ptr<ScanRules>> rules = ScanRules::Load(dir / c.name);
    EXPECT_FALSE(rules.ok()) << c.name;
    std::string expected = c.message;
    // The directory is a temporary one, so its path is put in at run time. Each message must
    // contain DIR: without it find returns npos and replace throws.
    expected.replace(expected.find("DIR"), 3, dir.path());
    EXPECT_EQ(rules.status().text(), expected) << c.name;
  }
  EXPECT_FALSE(ScanRules::Load(dir.path()).ok()) << "a directory is no rules file";
}

TEST(ScanRulesLoad, SourceAndCompiledRulesFindTheSame) {
  TempDir dir;
  WriteFile(dir / "rules.yar", kTestRules);
  // Compiles the same source with the external yarac tool, which must be on the PATH. The
  // assertion is fatal because the second round of the loop needs rules.yarc.
  ASSERT_EQ(std::system(("yarac " + (dir / "rules.yar") + " " + (dir / "rules.yarc")).c_str()), 0)
      << "yarac (Debian package yara) is needed";
  // Holds one marker and one SEEN-ONCE string in 51 bytes. The other four rules stay silent: half
  // of no pair is present, the size is far below 300000, and the text neither starts with "KYT!"
  // nor ends in "Z".
  const std::string text = "..KYT-SCAN-MARKER-0123456789..SEEN-ONCE-IN-THE-FILE";
  for (const char* name : {"rules.yar", "rules.yarc"}) {
    auto rules = LoadOrFail(dir / name);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->RuleCount(), 6) << name;
    RuleScanner scanner(*rules);
    const StatusOr<std::vector<std::string>> matches =
        scanner.ScanMemory(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(matches.ok());
    EXPECT_EQ(*matches, (std::vector<std::string>{"marker", "seen_once"})) << name;
  }
}

// The limit is the size above which no reported rule can match. With limits of 100 and 5000 it has
// to be 5000, as a file of 3000 bytes may still match the second rule; a single reported rule
// without a usable limit removes it for the whole set.
TEST(ScanRulesLoad, TakesTheSizeLimitFromTheRulesOwnWord) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string rules;
    uint64_t limit;
  } cases[] = {
      {"the largest of the rules' limits",
       "rule a { meta: kyt_max_filesize = 100 condition: filesize <= 100 }\n"
       "rule b { meta: kyt_max_filesize = 5000 condition: filesize <= 5000 }\n",
       5000},
      {"a rule without a limit lifts it", "rule a { meta: kyt_max_filesize = 100 condition: filesize <= 100 }\n"
                                           "rule b { condition: true }\n",
       ScanRules::kNoSizeLimit},
      {"a private rule is never reported: its limit does not count",
       "private rule p { condition: true }\n"
       "rule a { meta: kyt_max_filesize = 10 condition: p and filesize <= 10 }\n",
       10},
      {"a limit that is not a number is none", "rule a { meta: kyt_max_filesize = \"100\" condition: true }\n",
       ScanRules::kNoSizeLimit},
      {"a negative limit is none", "rule a { meta: kyt_max_filesize = -1 condition: true }\n",
       ScanRules::kNoSizeLimit},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file and loads it anew, so no limit carries over from the case
    // before.
    WriteFile(dir / "rules.yar", c.rules);
    auto rules = LoadOrFail(dir / "rules.yar");
    ASSERT_NE(rules, nullptr) << c.name;
    EXPECT_EQ(rules->SizeLimit(), c.limit) << c.name;
  }
}

// --- The scan that rides on the checksum reader --------------------------

constexpr size_t kBlock = FileChecksummer::kBufferSize;
// With ReadPlan::kHeadFirst a block of this size comes before the large ones, so the boundaries
// fall at kPage and kPage + kBlock. With ReadPlan::kWhole the first falls at kBlock. The offsets
// in the cases are chosen around these places.
constexpr size_t kPage = FileChecksummer::kFirstBlockSize;

// Repeats an 11-byte line of lowercase letters, so filler of any size matches none of the string
// rules, nor head_word or last_byte. Only large can match it, through its length.
std::string Filler(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = "abcdefghij\n"[i % 11];
  return text;
}

// `size` bytes of filler with the pieces put in at their offsets.
std::string Layout(size_t size, const std::vector<std::pair<size_t, std::string>>& pieces) {
  std::string text = Filler(size);
  // Overwrites in place, so a piece that fits leaves the length alone: "Z" at 999 replaces the
  // last of 1000 bytes. A piece that runs past the end makes the text longer, and the substr below
  // cuts it back to size. An offset beyond the end throws.
  for (const auto& [offset, piece] : pieces) text.replace(offset, piece.size(), piece);
  return text.substr(0, size);
}

TEST(ScanWhileReading, FindsWhatTheWholeFileHoldsAcrossBlockBoundaries) {
  TempDir dir;
  WriteFile(dir / "rules.yar", kTestRules);
  auto rules = LoadOrFail(dir / "rules.yar");
  ASSERT_NE(rules, nullptr);
  const std::string marker = "KYT-SCAN-MARKER-0123456789";
  struct Case {
    const char* name;
    std::string content;
    // Compared as a list, so the names must stand in the order of kTestRules, not in the order of
    // their offsets in the content.
    std::vector<std::string> expected;
  } cases[] = {
      {"empty file", "", {}},
      {"small file, no marker", Filler(1000), {}},
      {"small file, marker", Layout(1000, {{500, marker}}), {"marker"}},
      {"marker across the first page", Layout(3 * kPage, {{kPage - 10, marker}}), {"marker"}},
      {"marker across the first whole block", Layout(kBlock + 5000, {{kBlock - 7, marker}}), {"marker"}},
      {"marker across the second block after a page",
       Layout(2 * kBlock + 3 * kPage, {{kPage + kBlock - 13, marker}}), {"marker", "large"}},
      {"marker in the last bytes", Layout(kBlock + 100, {{kBlock + 100 - marker.size(), marker}}), {"marker"}},
      {"pair in blocks far apart",
       Layout(3 * kBlock, {{100, "FIRST-OF-THE-PAIR"}, {2 * kBlock + 77, "SECOND-OF-THE-PAIR"}}),
       {"pair_far_apart", "large"}},
      // A block repeats the last bytes of the one before: a string there is
      // still counted once (at kBlock - 200 with the whole first block, at
      // kPage + kBlock - 300 after a first page).
      {"a string in the repeated bytes of a whole first block",
       Layout(2 * kBlock, {{kBlock - 200, "SEEN-ONCE-IN-THE-FILE"}}), {"seen_once", "large"}},
      {"a string in the repeated bytes after a first page",
       Layout(2 * kBlock, {{kPage + kBlock - 300, "SEEN-ONCE-IN-THE-FILE"}}), {"seen_once", "large"}},
      // Functions that read data ask for the blocks again after the scan.
      {"bytes the conditions read, blocks apart", Layout(3 * kBlock, {{0, "KYT!"}, {3 * kBlock - 1, "Z"}}),
       {"large", "head_word", "last_byte"}},
      {"bytes the conditions read, one block", Layout(1000, {{0, "KYT!"}, {999, "Z"}}), {"head_word", "last_byte"}},
  };
  // One reader serves all cases and both plans, so anything left over from one file would show up
  // in the findings or byte count of the next.
  FileChecksummer reader(rules.get());
  ASSERT_TRUE(reader.Scans(ScanRules::kNoSizeLimit));
  for (const Case& c : cases) {
    WriteFile(dir / "file", c.content);
    // The same content must give the same result however it is cut. The marker at kBlock - 7, for
    // example, is split 7 and 19 bytes under kWhole, while the one at kPage + kBlock - 13 is split
    // in two halves of 13 under kHeadFirst.
    for (ReadPlan plan : {ReadPlan::kHeadFirst, ReadPlan::kWhole}) {
      const std::vector<std::string>& expected = c.expected;
      FileStat stat;
      FileHandle file = OpenRegularForReading(dir / "file", &stat).value_or(FileHandle());
      ASSERT_TRUE(file.IsOpen());
      ASSERT_TRUE(reader.Begin(std::move(file), static_cast<uint64_t>(stat.size), plan).ok()) << c.name;
      // Reads the file to its end, which the findings depend on, so it comes before TakeFindings.
      const StatusOr<uint32_t> finished = reader.FinishCrc();
      ASSERT_TRUE(finished.ok()) << c.name;
      const uint32_t crc = finished.value_or(0);
      // Bytes repeated between blocks for the scan must not enter the checksum a second time.
      EXPECT_EQ(crc, CrcOfBuffer(c.content.data(), c.content.size())) << c.name;
      // Counts each byte of the current file once: neither the repeated bytes nor the blocks that
      // conditions ask for again are added, and the count starts afresh with each Begin.
      EXPECT_EQ(reader.bytes_read(), c.content.size()) << c.name;
      EXPECT_EQ(reader.TakeFindings(), expected) << c.name << (plan == ReadPlan::kWhole ? " (whole)" : " (head first)");
      EXPECT_TRUE(reader.TakeFindings().empty()) << "taken once: " << c.name;
    }
  }
}

TEST(ScanWhileReading, AFileLargerThanTheRulesCanMatchIsReadUnscanned) {
  TempDir dir;
  // The limit is the rule's word, not its condition: a file above it is
  // not given to YARA at all, so here it has no finding.
  WriteFile(dir / "rules.yar", "rule any_file { meta: kyt_max_filesize = 300000 condition: true }\n");
  auto rules = LoadOrFail(dir / "rules.yar");
  ASSERT_NE(rules, nullptr);
  FileChecksummer reader(rules.get());
  // The limit is inclusive: 300000 bytes are still scanned, one byte more is not.
  EXPECT_TRUE(reader.Scans(300000));
  EXPECT_FALSE(reader.Scans(300001));
  for (size_t size : {size_t{300000}, size_t{300001}}) {
    const std::string content = Filler(size);
    WriteFile(dir / "file", content);
    for (ReadPlan plan : {ReadPlan::kHeadFirst, ReadPlan::kWhole}) {
      FileStat stat;
      ASSERT_TRUE(reader.Begin(OpenRegularForReading(dir / "file", &stat).value_or(FileHandle()), size, plan).ok());
      const StatusOr<uint32_t> finished = reader.FinishCrc();
      ASSERT_TRUE(finished.ok());
      const uint32_t crc = finished.value_or(0);
      // Skipping the scan must not shorten the read: checksum and byte count are complete on both
      // sides of the limit.
      EXPECT_EQ(crc, CrcOfBuffer(content.data(), content.size())) << size;
      EXPECT_EQ(reader.bytes_read(), size);
      const std::vector<std::string> expected =
          size <= 300000 ? std::vector<std::string>{"any_file"} : std::vector<std::string>{};
      EXPECT_EQ(reader.TakeFindings(), expected) << size;
    }
  }
}

TEST(ScanWhileReading, ContentsScannedBeforeAreNotScannedAgain) {
  TempDir dir;
  WriteFile(dir / "rules.yar", kTestRules);
  auto rules = LoadOrFail(dir / "rules.yar");
  ASSERT_NE(rules, nullptr);
  ScannedContents scanned;
  // The reader is given a pointer to scanned, which is declared first and so outlives it. Entries
  // added later through Remember are seen by the same reader.
  FileChecksummer reader(rules.get(), &scanned);
  auto findings_of = [&](const std::string& content) {
    WriteFile(dir / "file", content);
    FileStat stat;
    EXPECT_TRUE(reader.Begin(OpenRegularForReading(dir / "file", &stat).value_or(FileHandle()), content.size(), ReadPlan::kWhole).ok());
    const StatusOr<uint32_t> finished = reader.FinishCrc();
    EXPECT_TRUE(finished.ok());
    const uint32_t crc = finished.value_or(0);
    EXPECT_EQ(crc, CrcOfBuffer(content.data(), content.size()));
    return reader.TakeFindings();
  };
  const std::string marked = Layout(1000, {{500, "KYT-SCAN-MARKER-0123456789"}});
  EXPECT_EQ(findings_of(marked), std::vector<std::string>{"marker"});
  // A second scan would give this answer too, so it is the planted finding below that tells a
  // remembered result from a new scan.
  EXPECT_EQ(findings_of(marked), std::vector<std::string>{"marker"}) << "the same contents again";

  // Findings planted under the key of unmarked contents come back in place
  // of a scan: the reader asked the scanned contents, not YARA.
  const std::string plain = Filler(2000);
  // The key is made of the size, the CRC of the whole contents and a sum over the first 32 bytes,
  // and must equal the one the reader forms. A scan of this filler would find nothing, so
  // "planted" can only come from the remembered entry.
  scanned.Remember({plain.size(), CrcOfBuffer(plain.data(), plain.size()), HeadSumOfBytes(reinterpret_cast<const uint8_t*>(plain.data()), 32)},
                   {"planted"});
  EXPECT_EQ(findings_of(plain), std::vector<std::string>{"planted"});
  // A file larger than the first block is scanned as it is read, each time.
  const std::string large = Layout(kBlock + 1000, {{kBlock + 10, "KYT-SCAN-MARKER-0123456789"}});
  // Planted under a matching key as before, but here the real finding must win, which shows that
  // the entry is not used for a file of this size.
  scanned.Remember({large.size(), CrcOfBuffer(large.data(), large.size()), HeadSumOfBytes(reinterpret_cast<const uint8_t*>(large.data()), 32)},
                   {"planted"});
  EXPECT_EQ(findings_of(large), std::vector<std::string>{"marker"});
}

TEST(ScanWhileReading, AFileClosedEarlyHasNoFindings) {
  TempDir dir;
  WriteFile(dir / "rules.yar", kTestRules);
  auto rules = LoadOrFail(dir / "rules.yar");
  ASSERT_NE(rules, nullptr);
  FileChecksummer reader(rules.get());
  // These 26 bytes would match marker if the read were finished, so the empty result comes from
  // closing before FinishCrc and not from the contents.
  WriteFile(dir / "file", "KYT-SCAN-MARKER-0123456789");
  FileStat stat;
  ASSERT_TRUE(reader.Begin(OpenRegularForReading(dir / "file", &stat).value_or(FileHandle()), 26, ReadPlan::kWhole).ok());
  reader.Close();
  EXPECT_TRUE(reader.TakeFindings().empty());
}

}  // namespace
}  // namespace kyt
