/*
 * Checks the block of statistics that closes a run, from the number formatting up to the finished
 * output. The tests fill a RunCounters, pass it with the run's flags to StatisticsLines and
 * compare the text of the returned lines with the expected output, character by character. PadTen
 * and Percent, which give the number formats seen in those lines, have tables of their own. The
 * last test sends the same example block through StatisticsReport and an Output, to show which
 * lines reach the console and which the log.
 */
#include "console/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "console/output.h"
#include "support/capture.h"

namespace kyt {
namespace {

// Empty lines stay as empty strings, so positions match those of the report's lines. A last line
// without a newline still counts, which kExampleBlock needs: it ends right after its closing
// header and gives 12 lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Keeps only the text of each line; whether a line is logged is checked separately, in Lines and
// in ReportWritesConsoleAndLog.
std::vector<std::string> Texts(const std::vector<ReportLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.text);
  return texts;
}

// 1,234 files seen with 52,428,800 bytes, 1,200 checked, 30 duplicates of
// 4,096 bytes all deleted, nothing added or renamed, 75.43 seconds, 80
// columns.
const char kExampleBlock[] = R"(----=[ Statistics ]=----------------------------------------------------------

■ Files total ..............................      1.234   51 MB
■ Files checked ............................      1.200
■ Duplicate files ..........................         30         (2.5%)
■ Files deleted ............................         30         (100.0%)
■ Bytes in duplicate files .................    122.880
■ Bytes deleted ............................    122.880
■ Files outside the file sets ..............         34  (-All checks every file)
■ Weeding time needed ......................   01:15.43

----=[ Weeding finished! Have a virus free time! ]=---------------------------)";

// BytesTotal starts at 1024, so the files' 52,428,800 bytes make a total of
// 52,429,824; 52,429,824 div 1,048,576 is 50, and 50 + 1 gives "51 MB".
RunCounters ExampleCounters() {
  // Files total less files checked gives the line of files outside the file sets: 1,234 - 1,200 =
  // 34.
  RunCounters counters;
  counters.files_total = 1234;
  counters.bytes_total = 1024 + 52428800;
  counters.files_checked = 1200;
  counters.duplicate_files = 30;
  counters.files_deleted = 30;
  // 30 * 4,096 = 122,880, shown as "122.880" in both byte lines. The three counts agree because in
  // this example every duplicate is deleted.
  counters.duplicate_bytes = counters.deleted_bytes = counters.deletable_bytes = 30 * 4096;
  return counters;
}

// The two percentages have different bases: duplicates are a share of the files checked (30 of
// 1,200 is 2.5%), deletions a share of the duplicates (30 of 30 is 100.0%). The 75.43 seconds
// become one minute and 15.43 seconds, "01:15.43".
TEST(Statistics, ExampleToTheCharacter) {
  std::vector<std::string> expected = SplitLines(kExampleBlock);
  std::vector<std::string> actual =
      Texts(StatisticsLines(ExampleCounters(), 75.43, 80, false, false, /*moving=*/false, /*restoring=*/false,
                            /*deleting=*/true));
  // Stops here when the counts differ, since the loop below indexes both vectors by the size of
  // one.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "line " << i + 1;
  }
}

// Numbers are set flush right in ten characters, with a dot between thousands. 99,999,999 fills
// the ten exactly; a longer number is not cut but runs over, as 2,147,483,647 does with 13
// characters.
TEST(Statistics, PadTen) {
  struct Case {
    int64_t value;
    std::string expected;
  };
  const Case cases[] = {
      {0, "         0"},         {30, "        30"},         {999, "       999"},
      {1000, "     1.000"},      {1234, "     1.234"},      {999999, "   999.999"},
      {1000000, " 1.000.000"},   {99999999, "99.999.999"},  {2147483647, "2.147.483.647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadTen(c.value), c.expected) << c.value;
  }
}

// One decimal, rounded: 2 of 3 is 66.67 and gives "66.7", while 1 of 3,000 is 0.03 and gives
// "0.0". A whole of zero or less gives "0.0" instead of a division, which a run that checked no
// file or found no duplicate relies on.
TEST(Statistics, Percent) {
  struct Case {
    int64_t part;
    int64_t whole;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "0.0"},    {5, 0, "0.0"},    {5, -1, "0.0"},    {0, 7, "0.0"},   {1, 3, "33.3"},
      {2, 3, "66.7"},   {3, 3, "100.0"},  {30, 1200, "2.5"}, {30, 30, "100.0"}, {1, 8, "12.5"},
      {1, 1000, "0.1"}, {1, 3000, "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Percent(c.part, c.whole), c.expected) << c.part << " of " << c.whole;
  }
}

// Each case compares all bullet lines in order, so a line that appears when it should not fails as
// surely as one that is missing. The total, checked, duplicate, deleted and time lines are
// expected in every case; the others depend on the counters or on the scan flag.
TEST(Statistics, Lines) {
  struct Case {
    const char* name;
    RunCounters counters;
    double seconds;
    bool scanned;  // -Scan: the findings line
    // Only the bullet lines, without the two headers and the empty lines.
    std::vector<std::string> expected;
  };
  // Even untouched counters show "1 MB": bytes_total starts at 1,024, which is 0 whole MiB, and
  // the display adds 1.
  RunCounters empty;
  // This case and the next lie one byte apart, on either side of the step in the megabyte display.
  // 1,048,575 div 1,048,576 is 0, plus 1 gives "1 MB"; the next byte makes it 1 + 1, "2 MB".
  RunCounters just_below_two;
  just_below_two.files_total = 1;
  just_below_two.bytes_total = 1024 + 1047551;  // 1,048,575
  RunCounters two;
  two.files_total = 1;
  two.bytes_total = 1024 + 1047552;  // 1,048,576
  // Files total equals files checked, so no line for files outside the file sets is expected. The
  // duplicate's bytes are left unset, so the byte lines stay away too.
  RunCounters not_deleted;
  not_deleted.files_total = 3;
  not_deleted.files_checked = 3;
  not_deleted.duplicate_files = 1;
  // Tells the two percentage bases apart: 2 duplicates of 3 checked files are 66.7%, but 1
  // deletion of 2 duplicates is 50.0%, not a third.
  RunCounters two_of_three = not_deleted;
  two_of_three.duplicate_files = 2;
  two_of_three.files_deleted = 1;
  // Renamed files are a share of the files checked, 2 of 8 or 25.0%; added files show a bare
  // number. The case's 6,000.25 seconds also show that minutes do not carry over into hours:
  // 100:00.25.
  RunCounters added_and_renamed;
  added_and_renamed.files_total = 8;
  added_and_renamed.files_checked = 8;
  added_and_renamed.files_added = 1000;
  added_and_renamed.renamed_files = 2;
  // The same counters as two_of_three plus one finding, run with the scan flag set, so the
  // findings line is the only bullet line that is new besides the changed time.
  RunCounters scanned = two_of_three;
  scanned.files_with_findings = 1;
  // A byte total beyond 32 bits, which must not wrap on its way to "5.121 MB". No file counts as
  // checked, so all 3,000,000 stand in the line for files outside the file sets.
  RunCounters large;
  large.files_total = 3000000;
  large.bytes_total = 1024 + 5368709120;  // 5 GiB: 5,120 MiB + 1

  const Case cases[] = {
      {"empty run",
       empty,
       0, false,
       {"■ Files total ..............................          0    1 MB",
        "■ Files checked ............................          0",
        "■ Duplicate files ..........................          0         (0.0%)",
        "■ Files deleted ............................          0         (0.0%)",
        "■ Weeding time needed ......................   00:00.00"}},
      {"1,048,575 bytes",
       just_below_two,
       0, false,
       {"■ Files total ..............................          1    1 MB",
        "■ Files checked ............................          0",
        "■ Duplicate files ..........................          0         (0.0%)",
        "■ Files deleted ............................          0         (0.0%)",
        "■ Files outside the file sets ..............          1  (-All checks every file)",
        "■ Weeding time needed ......................   00:00.00"}},
      {"1,048,576 bytes",
       two,
       0, false,
       {"■ Files total ..............................          1    2 MB",
        "■ Files checked ............................          0",
        "■ Duplicate files ..........................          0         (0.0%)",
        "■ Files deleted ............................          0         (0.0%)",
        "■ Files outside the file sets ..............          1  (-All checks every file)",
        "■ Weeding time needed ......................   00:00.00"}},
      {"duplicate kept",
       not_deleted,
       7.5, false,
       {"■ Files total ..............................          3    1 MB",
        "■ Files checked ............................          3",
        "■ Duplicate files ..........................          1         (33.3%)",
        "■ Files deleted ............................          0         (0.0%)",
        "■ Weeding time needed ......................   00:07.50"}},
      {"two of three",
       two_of_three,
       60, false,
       {"■ Files total ..............................          3    1 MB",
        "■ Files checked ............................          3",
        "■ Duplicate files ..........................          2         (66.7%)",
        "■ Files deleted ............................          1         (50.0%)",
        "■ Weeding time needed ......................   01:00.00"}},
      {"added and renamed lines",
       added_and_renamed,
       6000.25, false,
       {"■ Files total ..............................          8    1 MB",
        "■ Files checked ............................          8",
        "■ Duplicate files ..........................          0         (0.0%)",
        "■ Files added to the database ..............      1.000",
        "■ Renamed files ............................          2         (25.0%)",
        "■ Files deleted ............................          0         (0.0%)",
        "■ Weeding time needed ......................   100:00.25"}},
      {"past 2 GiB",
       large,
       0, false,
       {"■ Files total ..............................  3.000.000  5.121 MB",
        "■ Files checked ............................          0",
        "■ Duplicate files ..........................          0         (0.0%)",
        "■ Files deleted ............................          0         (0.0%)",
        "■ Files outside the file sets ..............  3.000.000  (-All checks every file)",
        "■ Weeding time needed ......................   00:00.00"}},
      {"scanned: the findings line after the duplicates",
       scanned,
       0, true,
       {"■ Files total ..............................          3    1 MB",
        "■ Files checked ............................          3",
        "■ Duplicate files ..........................          2         (66.7%)",
        "■ Files with findings ......................          1         (33.3%)",
        "■ Files deleted ............................          1         (50.0%)",
        "■ Weeding time needed ......................   00:00.00"}},
  };
  for (const auto& c : cases) {
    // The flags after the scan flag are left at their defaults, so these cases cover a run without
    // known lists, moving, restoring or deleting.
    std::vector<ReportLine> lines = StatisticsLines(c.counters, c.seconds, 80, c.scanned);
    // The 4 are the two headers and the two empty lines that frame the bullets. The check must
    // come before the indexed reads below, which rely on this size.
    ASSERT_EQ(lines.size(), c.expected.size() + 4) << c.name;
    EXPECT_EQ(lines.front().text, "----=[ Statistics ]=----------------------------------------------------------")
        << c.name;
    EXPECT_EQ(lines[1].text, "") << c.name;
    EXPECT_EQ(lines[lines.size() - 2].text, "") << c.name;
    EXPECT_EQ(lines.back().text, "----=[ Weeding finished! Have a virus free time! ]=---------------------------")
        << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // The first bullet has index 2, after the header and an empty line; the message counts lines
      // from 1, hence i + 3.
      EXPECT_EQ(lines[i + 2].text, c.expected[i]) << c.name << ", line " << i + 3;
    }
    // The headers and bullet lines go to the log; the empty lines do not.
    for (size_t i = 2; i + 2 < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].logged) << c.name << ", line " << i + 1;
    }
    EXPECT_FALSE(lines[1].logged) << c.name;
    EXPECT_FALSE(lines[lines.size() - 2].logged) << c.name;
    EXPECT_TRUE(lines.front().logged && lines.back().logged) << c.name;
  }
}

// The bytes of the duplicates, the bytes deleted (or, in a preview, that
// -Del would delete) and the files outside the file sets stand after the
// deletions, in that order, each only when it is not 0.
TEST(Statistics, BytesAndFilesPassedOver) {
  struct Case {
    const char* name;
    RunCounters counters;
    bool deleting;
    std::vector<std::string> after_deletions;  // up to the time
  };
  // The duplicates hold 3,345 bytes, of which only 2,300 could go, so the two byte lines must
  // differ. The entry in kept is expected to add no line between the deletions and the time.
  const RunCounters preview{.files_total = 5, .files_checked = 5, .duplicate_files = 3, .duplicate_bytes = 3345,
                            .deletable_bytes = 2300, .kept = {{1, 1}}};
  RunCounters deleted = preview;
  deleted.files_deleted = 2;
  deleted.deleted_bytes = 2300;
  // Nothing can be deleted and nothing was, so even with the deleting flag set only the line with
  // the duplicates' bytes remains.
  RunCounters all_kept = preview;
  all_kept.deletable_bytes = 0;
  // 9 files seen less 2 checked leave 7 outside the file sets.
  const RunCounters passed_over{.files_total = 9, .files_checked = 2};
  const Case cases[] = {
      {"a preview", preview, false,
       {"■ Bytes in duplicate files .................      3.345",
        "■ Bytes -Del would delete ..................      2.300"}},
      {"a run that deletes", deleted, true,
       {"■ Bytes in duplicate files .................      3.345",
        "■ Bytes deleted ............................      2.300"}},
      {"every duplicate kept", all_kept, true, {"■ Bytes in duplicate files .................      3.345"}},
      {"files outside the file sets", passed_over, false,
       {"■ Files outside the file sets ..............          7  (-All checks every file)"}},
      {"nothing to add", RunCounters{.files_total = 2, .files_checked = 2}, false, {}},
  };
  for (const Case& c : cases) {
    // The last flag picks the wording of the second byte line: "Bytes deleted" when set, "Bytes
    // -Del would delete" for a preview.
    const std::vector<std::string> texts = Texts(StatisticsLines(c.counters, 0, 80, false, false, false, false, c.deleting));
    // The deletions and the time are found by their text, not by position, and whatever stands
    // between them is compared as a whole. An empty expectation therefore demands that the two
    // lines be neighbours.
    const auto deleted_line = std::find_if(texts.begin(), texts.end(),
                                           [](const std::string& t) { return t.find("Files deleted") != std::string::npos; });
    const auto time_line = std::find_if(texts.begin(), texts.end(),
                                        [](const std::string& t) { return t.find("Weeding time") != std::string::npos; });
    ASSERT_TRUE(deleted_line != texts.end() && time_line != texts.end()) << c.name;
    EXPECT_EQ(std::vector<std::string>(deleted_line + 1, time_line), c.after_deletions) << c.name;
  }
}

// The report on a stream that is no terminal, with a log: the console gets
// every line, the log only the message lines.
// With a known list the block counts the files it holds, after the
// findings, as a share of the files checked.
TEST(Statistics, KnownListsLine) {
  // Both files_with_findings and files_known are above 0 in every case, so the "neither" case
  // proves that the flags, not the counts, bring these lines in. Of 4 files checked, 1 is 25.0%
  // and 3 are 75.0%.
  RunCounters counters{.files_total = 4, .files_checked = 4, .duplicate_files = 1, .files_deleted = 1,
                       .files_with_findings = 1, .files_known = 3};
  struct Case {
    const char* name;
    bool scanned;
    bool known_lists;
    std::vector<std::string> between;  // the lines between the duplicates and the deletions
  };
  const Case cases[] = {
      {"neither", false, false, {}},
      {"known lists", false, true, {"■ Files in known lists .....................          3         (75.0%)"}},
      {"both",
       true,
       true,
       {"■ Files with findings ......................          1         (25.0%)",
        "■ Files in known lists .....................          3         (75.0%)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const ReportLine& line : StatisticsLines(counters, 0, 80, c.scanned, c.known_lists)) texts.push_back(line.text);
    std::vector<std::string> expected = {"■ Duplicate files ..........................          1         (25.0%)"};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    expected.push_back("■ Files deleted ............................          1         (100.0%)");
    // Keeps the range taken below within the vector. Its start, index 4, is the duplicates line,
    // after the header, an empty line, the total and the checked files.
    ASSERT_GE(texts.size(), 4 + expected.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.begin() + 4 + static_cast<long>(expected.size())),
              expected)
        << c.name;
  }
}

// The errors show between the deletions and the time, and only when there were any.
TEST(Statistics, ErrorsLine) {
  // An empty text stands for "no line expected".
  const std::pair<int64_t, std::string> cases[] = {
      {0, ""},
      {1, "■ Errors ...................................          1"},
      {12345, "■ Errors ...................................     12.345"},
  };
  for (const auto& [errors, line] : cases) {
    SCOPED_TRACE(errors);
    // With total equal to checked and no duplicate bytes, no other optional line can come between
    // the deletions and the time, so the line right after the deletions is either the errors or
    // the time.
    const RunCounters counters{.files_total = 2, .files_checked = 2, .errors = errors};
    std::vector<std::string> texts;
    for (const ReportLine& report_line : StatisticsLines(counters, 0, 80, false, false))
      texts.push_back(report_line.text);
    const auto deleted = std::find_if(texts.begin(), texts.end(),
                                      [](const std::string& text) { return text.find("Files deleted") != std::string::npos; });
    ASSERT_NE(deleted, texts.end());
    if (line.empty()) {
      EXPECT_NE((deleted + 1)->find("Weeding time needed"), std::string::npos);
    } else {
      EXPECT_EQ(*(deleted + 1), line);
    }
  }
}

// Here the width of 80 reaches the report through the Output, as StatisticsReport takes none
// itself.
TEST(Statistics, ReportWritesConsoleAndLog) {
  testing::ScratchDir dir;
  testing::MemoryStream console;
  {
    // The Output lives in an inner block, so it is gone before its results are read, while the
    // console stream declared outside outlives it.
    Output out(console.stream(), false, false, 80);
    int error = 0;
    ASSERT_TRUE(out.OpenLog(dir / "run.log", &error));
    StatisticsReport(out, ExampleCounters(), 75.43, false, false, /*moving=*/false, /*restoring=*/false,
                     /*deleting=*/true);
    // The log is closed before the test reads the file back.
    out.CloseLog();
  }
  // The progress line is ended first (clearing writes nothing into a pipe).
  EXPECT_EQ(console.Text(), "\n" + std::string(kExampleBlock) + "\n");
  // The log expects the example without its two empty lines, each remaining line ended by a
  // newline.
  std::string expected_log;
  for (const auto& line : SplitLines(kExampleBlock))
    if (!line.empty()) expected_log += line + "\n";
  EXPECT_EQ(testing::ReadWhole(dir / "run.log"), expected_log);
}

}  // namespace
}  // namespace kyt
