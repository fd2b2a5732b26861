#include "console/notices.h"

#include <gtest/gtest.h>

#include "support/capture.h"

namespace kyt {
namespace {

using testing::MemoryStream;

// A file this run added, stored first by another run as record 7.
DatabaseNotice LostRace(const std::string& file, const std::string& original, const std::string& machine) {
  DatabaseNotice notice{DatabaseNotice::Kind::kAddedElsewhere, file, 0, {}};
  Verdict& verdict = notice.verdict;
  verdict.kind = Verdict::Kind::kDuplicate;
  verdict.record = {5, 0x1A2B3C4D, 9};
  verdict.number = 7;
  verdict.original.state = OriginalLine::State::kFound;
  verdict.original.name = original;
  verdict.original.details = "5, CRC=1A2B3C4D/00000009";
  verdict.original.machine = machine;
  return notice;
}

// A lost race is taken back from the added files and reported as the
// other run's duplicate, never as deletable; File's same-path rule holds on
// this machine only, and FC, which cannot compare here, withdraws it.
TEST(NoticesTest, LostRaceIsReportedAsTheWinnersDuplicate) {
  struct Case {
    const char* name;
    bool file, fc, del;
    std::string original, machine;
    std::string output;  // "" when not reported
  };
  const std::string column = "/b/x.exe" + std::string(33, ' ');
  const Case cases[] = {
      {"plain", false, false, false, "/b/x.exe", "", "/a/x.exe" + std::string(38, ' ') + "DUP:  7, 5, CRC=1A2B3C4D\n"},
      {"Del", false, false, true, "/b/x.exe", "",
       "/a/x.exe" + std::string(38, ' ') + "DUP:  7, 5, CRC=1A2B3C4D (kept: added by another run meanwhile)\n"},
      {"File", true, false, false, "/b/x.exe", "beta",
       "/a/x.exe" + std::string(38, ' ') + "5, CRC=1A2B3C4D, DUP:  7\n ->  " + column +
           "5, CRC=1A2B3C4D/00000009 (on beta)\n"},
      {"File, same path here", true, false, false, "/a/x.exe", "", ""},
      {"File, same path elsewhere", true, false, false, "/a/x.exe", "beta",
       "/a/x.exe" + std::string(38, ' ') + "5, CRC=1A2B3C4D, DUP:  7\n ->  /a/x.exe" + std::string(33, ' ') +
           "5, CRC=1A2B3C4D/00000009 (on beta)\n"},
      {"FC", false, true, false, "/b/x.exe", "", ""},
  };
  for (const Case& c : cases) {
    MemoryStream capture;
    NoticeCounts counts;
    {
      Output out(capture.stream(), false, false, 80);
      RunSettings settings;
      settings.file = c.file;
      settings.fc = c.fc;
      settings.del = c.del;
      counts = ShowNotices(out, {LostRace("/a/x.exe", c.original, c.machine)}, settings);
      out.Flush();
    }
    EXPECT_EQ(capture.Text(), c.output) << c.name;
    EXPECT_EQ(counts.taken_back, 1) << c.name;
    EXPECT_EQ(counts.duplicates, c.output.empty() ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace kyt
