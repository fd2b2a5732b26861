// Pairing name lines with records by the sums each line carries: a line
// never names a record whose size, checksum and head sum it does not carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/name_alignment.h"

namespace kyt {
namespace {

// A record with the name it was handed; the defaulted comparison lets whole lists be compared in
// one step.
struct Named {
  ChecksumRecord record;
  std::string name;
  bool operator==(const Named&) const = default;
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of Named.
// Without it a failed comparison would not show sums and names readably.
void PrintTo(const Named& named, std::ostream* out) {
  *out << "{" << named.record.size << "/" << named.record.crc << "/" << named.record.head_sum << " " << named.name
       << "}";
}

// After a refusal the counts are those of the counting pass and handed stays empty.
struct Aligned {
  bool accepted = false;
  AlignmentCounts counts;
  std::vector<Named> handed;
};

// As a reader of another database does it: a counting pass, the refusal,
// then the handing pass.
Aligned Align(const std::vector<ChecksumRecord>& records, const std::vector<std::string>& lines) {
  // Returns how many records it copied: fewer than asked for at the end of the list, and 0 beyond
  // it.
  const RecordReader read = [&records](int64_t first, int64_t count, ChecksumRecord* out) -> int64_t {
    const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(records.size()) - first);
    const int64_t n = std::min(count, available);
    std::copy_n(records.begin() + first, n, out);
    return n;
  };
  // Each call starts again at the first line, so both passes see the same lines.
  auto pass = [&](int64_t last_matched_line, const AlignedSink& sink) {
    size_t next = 0;
    return AlignNames(
        read,
        [&](std::string* line) {
          // False tells the aligner that there are no more lines.
          if (next == lines.size()) return false;
          *line = lines[next++];
          return true;
        },
        last_matched_line, sink);
  };
  Aligned aligned;
  // The counting pass gets an empty sink, since it hands nothing over.
  const AlignmentCounts counted = pass(kCountingPass, {});
  aligned.accepted = NamesEnoughRecords(counted);
  if (!aligned.accepted) {
    aligned.counts = counted;
    return aligned;
  }
  // The second pass needs the last matched line, which is known only once the first has read
  // everything. It separates two kinds of unmatched line: with records A and B, a line for C
  // between theirs is stray, but after the last match it gives its record back.
  aligned.counts = pass(counted.last_matched_line,
                        [&](const ChecksumRecord& record, int64_t number, std::string_view name) {
                          // A record's number names that very record; a given-back one has none.
                          if (number != 0) {
                            // Record numbers count from 1, hence the minus one; at() throws if a
                            // number lies outside the list.
                            EXPECT_EQ(records.at(static_cast<size_t>(number - 1)), record);
                          } else {
                            EXPECT_NE(name, kStandInName);  // it comes from its line
                          }
                          // The name arrives as a view, so it is copied to outlast the call.
                          aligned.handed.push_back({record, std::string(name)});
                        });
  // Both passes decide alike.
  EXPECT_EQ(aligned.counts.matched, counted.matched);
  EXPECT_EQ(aligned.counts.stand_ins, counted.stand_ins);
  EXPECT_EQ(aligned.counts.given_back, counted.given_back);
  EXPECT_EQ(aligned.counts.stray_lines, counted.stray_lines);
  return aligned;
}

// The first record of a database in these cases: all zero, and paired with the creation line
// instead of a file's name.
const ChecksumRecord kEmpty{};
const ChecksumRecord kA{100, 0xAAAAAAAA, 1};
const ChecksumRecord kB{200, 0xBBBBBBBB, 2};
const ChecksumRecord kC{300, 0xCCCCCCCC, 3};
const ChecksumRecord kD{400, 0xDDDDDDDD, 4};
const std::string kCreation = CreationLine("Mo 1. Jan. 2024");
const std::string kUnknown(kStandInName);

std::string LineOf(const char* name, const ChecksumRecord& record) { return FormatNameLine(name, record); }

TEST(NameAlignment, EachRecordIsNamedOnlyByALineCarryingItsSums) {
  const std::string line_a = LineOf("coll/A.exe", kA);
  const std::string line_b = LineOf("coll/B.exe", kB);
  const std::string line_c = LineOf("coll/C.exe", kC);
  const std::string line_d = LineOf("coll/D.exe", kD);
  struct Case {
    const char* name;
    std::vector<ChecksumRecord> records;
    std::vector<std::string> lines;
    std::vector<Named> expected;
    // Records left without a line, records made from lines past the last match, and lines that
    // name nothing.
    int64_t stand_ins, given_back, stray_lines;
  };
  const Case cases[] = {
      {"in step", {kEmpty, kA, kB, kC}, {kCreation, line_a, line_b, line_c},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kB, "coll/B.exe"}, {kC, "coll/C.exe"}}, 0, 0, 0},
      {"line 2 removed: A gets a stand-in, the later lines realign", {kEmpty, kA, kB, kC},
       {kCreation, line_b, line_c},
       {{kEmpty, kCreation}, {kA, kUnknown}, {kB, "coll/B.exe"}, {kC, "coll/C.exe"}}, 1, 0, 0},
      {"two lines removed apart", {kEmpty, kA, kB, kC, kD}, {kCreation, line_b, line_d},
       {{kEmpty, kCreation}, {kA, kUnknown}, {kB, "coll/B.exe"}, {kC, kUnknown}, {kD, "coll/D.exe"}}, 2, 0, 0},
      {"the creation line removed", {kEmpty, kA, kB}, {line_a, line_b},
       {{kEmpty, kUnknown}, {kA, "coll/A.exe"}, {kB, "coll/B.exe"}}, 1, 0, 0},
      {"lines past the last record give their records back", {kEmpty, kA}, {kCreation, line_a, line_b, line_c},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kB, "coll/B.exe"}, {kC, "coll/C.exe"}}, 0, 2, 0},
      {"the last record's line lost, a line past it", {kEmpty, kA, kB}, {kCreation, line_a, line_c},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kB, kUnknown}, {kC, "coll/C.exe"}}, 1, 1, 0},
      {"a line without sums names nothing", {kEmpty, kA, kB}, {kCreation, "coll/X.exe", line_a, "", line_b},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kB, "coll/B.exe"}}, 0, 0, 2},
      {"a line of another database's sums names nothing", {kEmpty, kA, kB},
       {kCreation, line_a, LineOf("coll/C.exe", kC), line_b},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kB, "coll/B.exe"}}, 0, 0, 1},
      {"a line whose sums are one digit off names nothing", {kEmpty, kA, kB},
       {kCreation, LineOf("coll/A.exe", {kA.size, kA.crc, kA.head_sum + 1}), line_b},
       {{kEmpty, kCreation}, {kA, kUnknown}, {kB, "coll/B.exe"}}, 1, 0, 1},
      {"equal contents keep their own lines", {kEmpty, kA, kA, kB},
       {kCreation, line_a, LineOf("coll/A2.exe", kA), line_b},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kA, "coll/A2.exe"}, {kB, "coll/B.exe"}}, 0, 0, 0},
      {"an equal content later on does not take a lost line's place", {kEmpty, kA, kB, kA},
       {kCreation, line_b, LineOf("coll/A2.exe", kA)},
       {{kEmpty, kCreation}, {kA, kUnknown}, {kB, "coll/B.exe"}, {kA, "coll/A2.exe"}}, 1, 0, 0},
      {"names holding \", \", line breaks and %", {kEmpty, kA},
       {kCreation, LineOf("coll/a, b\n%.exe", kA)}, {{kEmpty, kCreation}, {kA, "coll/a, b\n%.exe"}}, 0, 0, 0},
      {"no records: the lines give them back", {}, {kCreation, line_a},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}}, 0, 2, 0},
      {"half of the records named is enough", {kEmpty, kA, kB, kC}, {kCreation, line_a},
       {{kEmpty, kCreation}, {kA, "coll/A.exe"}, {kB, kUnknown}, {kC, kUnknown}}, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Aligned aligned = Align(c.records, c.lines);
    ASSERT_TRUE(aligned.accepted);
    // Order counts here too: the records come in their own order, with the given-back ones after
    // them.
    EXPECT_EQ(aligned.handed, c.expected);
    EXPECT_EQ(aligned.counts.records, static_cast<int64_t>(c.records.size()));
    EXPECT_EQ(aligned.counts.stand_ins, c.stand_ins);
    EXPECT_EQ(aligned.counts.given_back, c.given_back);
    EXPECT_EQ(aligned.counts.stray_lines, c.stray_lines);
    EXPECT_EQ(aligned.counts.matched + aligned.counts.stand_ins, aligned.counts.records);
  }
}

TEST(NameAlignment, AListThatNamesTooFewRecordsIsRefused) {
  std::vector<ChecksumRecord> random;
  // The head sum is -1 throughout, while the foreign lines below carry 5. So even number 0, whose
  // size and checksum are 0 in both lists, does not match.
  for (uint32_t i = 0; i < 1000; ++i) random.push_back({static_cast<int32_t>(i * 7919), i * 2654435761u, -1});
  std::vector<std::string> foreign;
  for (uint32_t i = 0; i < 1000; ++i) foreign.push_back(LineOf("x.exe", {static_cast<int32_t>(i), i, 5}));
  std::vector<std::string> cut;  // this database's own list, cut short
  // 499 of 1000 is one short of half.
  for (uint32_t i = 0; i < 499; ++i) cut.push_back(LineOf("x.exe", random[i]));
  struct Case {
    const char* name;
    std::vector<ChecksumRecord> records;
    std::vector<std::string> lines;
    int64_t matched;
  };
  // The lone record has 0 of 1 matched and is refused, unlike the empty database above, which has
  // no records to name and is accepted.
  const Case cases[] = {
      {"no list", random, {}, 0},
      {"another database's list", random, foreign, 0},
      {"its list cut to less than half", random, cut, 499},
      {"a lone record without its line", {kA}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Aligned aligned = Align(c.records, c.lines);
    EXPECT_FALSE(aligned.accepted);
    // A refused list must not hand over a single name, not even the 499 that matched.
    EXPECT_TRUE(aligned.handed.empty());
    EXPECT_EQ(aligned.counts.matched, c.matched);
    EXPECT_EQ(aligned.counts.records, static_cast<int64_t>(c.records.size()));
  }
}

// Lines lost in a long run, and records spread over several windows: the
// lines after the gap still find their records.
TEST(NameAlignment, LinesRealignAcrossWindows) {
  // The 17 extra records leave the last window only partly filled.
  const int64_t total = 3 * kAlignmentWindow + 17;
  std::vector<ChecksumRecord> records;
  std::vector<std::string> lines;
  // The gap begins 100 records before the end of the first window and is half a window long, so it
  // reaches into the second. From there on each line stands half a window ahead of its record's
  // position.
  const int64_t gap_start = kAlignmentWindow - 100, gap_end = gap_start + kAlignmentWindow / 2;
  for (int64_t i = 0; i < total; ++i) {
    // The size is the record's position, so no two records are alike and a line fits just one of
    // them.
    const ChecksumRecord record{static_cast<int32_t>(i), static_cast<uint32_t>(i * 2654435761u), 9};
    records.push_back(record);
    if (i < gap_start || i >= gap_end) lines.push_back(LineOf(("f" + std::to_string(i)).c_str(), record));
  }
  const Aligned aligned = Align(records, lines);
  // Only about a sixth of the records lack their line, well within the half that is allowed.
  ASSERT_TRUE(aligned.accepted);
  // Stops the test on a wrong count, as the loop below indexes handed by record position.
  ASSERT_EQ(aligned.handed.size(), records.size());
  for (int64_t i = 0; i < total; ++i) {
    const Named& named = aligned.handed[static_cast<size_t>(i)];
    ASSERT_EQ(named.record, records[static_cast<size_t>(i)]) << i;
    ASSERT_EQ(named.name, i >= gap_start && i < gap_end ? kUnknown : "f" + std::to_string(i)) << i;
  }
  EXPECT_EQ(aligned.counts.stand_ins, gap_end - gap_start);
}

}  // namespace
}  // namespace kyt
