// The walk's progress line: the amounts, the rate, the name shortened to
// the width, and how often the line is due.
#include "console/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "console/format.h"
#include "engine/text_format.h"

namespace kyt {
namespace {

TEST(Progress, AmountsInTheLargestUnitBelowTenThousand) {
  struct Case {
    uint64_t bytes;
    const char* expected;
  };
  // The dot groups thousands and is no decimal point, and what a unit leaves over is dropped, not
  // rounded: 10000 B is 9.77 KB and reads "9 KB". 10238976 is exactly 9999 KB and keeps its unit,
  // while 10485760 would be 10240 KB and so moves up to "10 MB".
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {9999, "9.999 B"},
      {10000, "9 KB"},
      {10238976, "9.999 KB"},
      {10485760, "10 MB"},
      {1293942784, "1.234 MB"},
      {4295967301, "4.096 MB"},
      {10737418240, "10 GB"},
      {UINT64_MAX, "15 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(AmountText(c.bytes), c.expected) << c.bytes;
}

TEST(Progress, LineFitsTheWidth) {
  const std::string name = "/coll/" + std::string(100, 'd') + "/a.exe";
  std::string han;  // U+6F22, two columns each
  for (int i = 0; i < 60; ++i) han += "\xE6\xBC\xA2";
  const std::string wide_name = "/coll/" + han;
  struct Case {
    const char* name;
    int64_t files;
    uint64_t bytes;
    double seconds;
    std::string shown_name;
    int width;
    std::string expected;
  };
  // Amounts and rate come first and the name gets what is left of width - 1 columns. At width 40
  // that is 39 - 25 = 14: "/co.." and the last 9 characters. At width 81 it is 55, so 50 columns
  // hold 25 wide characters; at 80 the 49 hold 24 and one column stays empty.
  const Case cases[] = {
      {"a short name whole", 12345, 1293942784, 2, "/coll/a.exe", 80, "12.345 files  1.234 MB  617 MB/s  /coll/a.exe"},
      {"one file, no time yet", 1, 5, 0, "/coll/a.exe", 80, "1 file  5 B  0 B/s  /coll/a.exe"},
      {"a long name shortened to the last column but one", 2, 20000, 1, name, 40,
       "2 files  19 KB  19 KB/s  /co.." + name.substr(name.size() - 9)},
      {"room for less than a shortened name: its first characters", 2, 20000, 1, name, 32,
       "2 files  19 KB  19 KB/s  /coll/"},
      {"no room for a name", 2, 20000, 1, name, 20, "2 files  19 KB  19 "},
      {"a rate past 64 bits", 1, 5368709120, 1e-10, "/a", 80, "1 file  5.120 MB  15 EB/s  /a"},
      // Wide characters take two columns each, and none is halved.
      {"a name of wide characters shortened by columns", 2, 20000, 1, wide_name, 81,
       "2 files  19 KB  19 KB/s  /co.." + han.substr(0, 25 * 3)},
      {"a name of wide characters, a column short", 2, 20000, 1, wide_name, 80,
       "2 files  19 KB  19 KB/s  /co.." + han.substr(0, 24 * 3)},
      {"room for less than a shortened name of wide characters", 2, 20000, 1, wide_name, 33,
       "2 files  19 KB  19 KB/s  /coll/"},
      {"an escape is never halved", 2, 20000, 1, "/a\\u202eb", 32, "2 files  19 KB  19 KB/s  /a"},
  };
  for (const Case& c : cases) {
    const std::string line = ProgressLine(c.files, c.bytes, c.seconds, c.shown_name, c.width);
    EXPECT_EQ(line, c.expected) << c.name;
    // Measured in columns, because a wide character here is three bytes but two columns.
    EXPECT_LE(DisplayColumns(line), static_cast<size_t>(c.width - 1)) << c.name;
  }
}

TEST(Progress, DueForTheFirstFileAndThenAtMostTenTimesASecond) {
  struct Step {
    double now;
    bool due;
  };
  // The steps share one Progress, so their order matters: 10.05 and 10.09 fall within a tenth of a
  // second of the line due at 10.0.
  const Step steps[] = {{10.0, true}, {10.05, false}, {10.09, false}, {10.2, true}, {10.25, false}, {11.0, true}};
  Progress progress;
  // Starting a second before the first file makes the rate 6 * 1024 bytes over 2 seconds, 3.072
  // B/s.
  progress.Start(9.0);
  for (const Step& step : steps) EXPECT_EQ(progress.Count(1024, step.now), step.due) << step.now;
  // Every file counts, shown or not; the rate counts from the start.
  EXPECT_EQ(progress.Line("/a", 11.0, 80), "6 files  6.144 B  3.072 B/s  /a");
}

}  // namespace
}  // namespace kyt
