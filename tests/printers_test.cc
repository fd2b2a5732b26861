#include "console/printers.h"

#include "console/format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/capture.h"

namespace kyt {
namespace {

using testing::MemoryStream;
using testing::ReadWhole;
using testing::ScratchDir;

// The duplicate of record 7 that another run stored first.
Verdict LostRace(const std::string& original, const std::string& machine) {
  Verdict verdict;
  verdict.kind = Verdict::Kind::kDuplicate;
  verdict.record = {5, 0x1A2B3C4D, 9};
  verdict.stat.size = 5;
  verdict.number = 7;
  verdict.original.state = OriginalLine::State::kFound;
  verdict.original.name = original;
  verdict.original.details = "5, CRC=1A2B3C4D/00000009";
  verdict.original.machine = machine;
  return verdict;
}

// Sends events through `send` to a console printer writing into `capture`
// and a JSON printer writing the report `report_path`, both with
// `settings`, and to `tally` when given; the printers are closed after.
void ToPrinters(const RunSettings& settings, MemoryStream& capture, const std::string& report_path,
                const std::function<void(RunEvents&)>& send, RunTally* tally = nullptr) {
  Output out(capture.stream(), false, false, 80);
  ConsolePrinter console(out, settings);
  JsonReport report;
  int error = 0;
  ASSERT_TRUE(report.Open(report_path, &error)) << error;
  JsonPrinter json(report, settings);
  EventFanOut events;
  if (tally != nullptr) events.Listen(tally);
  events.Listen(&console);
  events.Listen(&json);
  send(events);
  out.Flush();
}

// A lost race is never counted as added, and is reported as the other
// run's duplicate, never as deletable; the same-path rule (File's, and
// without File the name itself) holds on this machine only, and FC, which cannot compare here, withdraws it. The JSON
// report has its duplicate object wherever the statistics count it.
TEST(PrintersTest, LostRaceIsReportedAsTheWinnersDuplicate) {
  struct Case {
    const char* name;
    bool file, fc, del;
    std::string original, machine;
    std::string output;  // "" when not reported
  };
  const std::string column = "/b/x.exe" + std::string(33, ' ');
  const Case cases[] = {
      {"plain", false, false, false, "/b/x.exe", "",
       "/a/x.exe" + std::string(38, ' ') + "DUP:  7, 5, CRC=1A2B3C4D (would be kept: added by another run meanwhile)\n"},
      {"Del", false, false, true, "/b/x.exe", "",
       "/a/x.exe" + std::string(38, ' ') + "DUP:  7, 5, CRC=1A2B3C4D (kept: added by another run meanwhile)\n"},
      {"File", true, false, false, "/b/x.exe", "beta",
       "/a/x.exe" + std::string(38, ' ') + "5, CRC=1A2B3C4D, DUP:  7\n ->  " + column +
           "5, CRC=1A2B3C4D/00000009 (on beta) (would be kept: added by another run meanwhile)\n"},
      {"File, same path here", true, false, false, "/a/x.exe", "", ""},
      {"plain, same path here", false, false, false, "/a/x.exe", "", ""},
      {"plain, same path elsewhere", false, false, true, "/a/x.exe", "beta",
       "/a/x.exe" + std::string(38, ' ') + "DUP:  7, 5, CRC=1A2B3C4D (kept: added by another run meanwhile)\n"},
      {"File, same path elsewhere", true, false, false, "/a/x.exe", "beta",
       "/a/x.exe" + std::string(38, ' ') + "5, CRC=1A2B3C4D, DUP:  7\n ->  /a/x.exe" + std::string(33, ' ') +
           "5, CRC=1A2B3C4D/00000009 (on beta) (would be kept: added by another run meanwhile)\n"},
      {"FC", false, true, false, "/b/x.exe", "", ""},
  };
  for (const Case& c : cases) {
    MemoryStream capture;
    ScratchDir dir;
    RunTally tally;
    RunSettings settings;
    settings.file = c.file;
    settings.fc = c.fc;
    settings.del = c.del;
    ToPrinters(
        settings, capture, dir / "report.json",
        [&](RunEvents& events) {
          events.AddedElsewhere("/a/x.exe",
                                AddedByAnotherRun("/a/x.exe", LostRace(c.original, c.machine), c.file, c.fc));
        },
        &tally);
    EXPECT_EQ(capture.Text(), c.output) << c.name;
    EXPECT_EQ(tally.counters().files_added, 0) << c.name;
    EXPECT_EQ(tally.counters().duplicate_files, c.output.empty() ? 0 : 1) << c.name;
    const std::string json = ReadWhole(dir / "report.json");
    if (c.output.empty()) {
      EXPECT_EQ(json, "") << c.name;
    } else {
      EXPECT_NE(json.find("\"event\":\"duplicate\",\"path\":\"/a/x.exe\""), std::string::npos) << json;
      // Without Del, what Del would do: keep it all the same.
      const std::string kept = c.del ? "\"action\":\"kept\",\"reason\":\"added_by_another_run\"}"
                                     : "\"action\":\"kept\",\"reason\":\"added_by_another_run\","
                                       "\"with_del\":\"added_by_another_run\"}";
      EXPECT_NE(json.find(kept), std::string::npos) << json;
    }
  }
}

// A file that shares a record's key with another SHA-256 is named in one
// warning, its names in display form on the console (an escape cannot
// drive the terminal) and as they are in the report, whatever its kind.
TEST(PrintersTest, ASharedKeyIsOneWarningWithTheRecordItShares) {
  for (const Verdict::Kind kind : {Verdict::Kind::kNothing, Verdict::Kind::kNew}) {
    MemoryStream capture;
    ScratchDir dir;
    Verdict verdict;
    verdict.kind = kind;
    verdict.shares_key_with = 2;
    verdict.original.state = OriginalLine::State::kFound;
    verdict.original.name = "/coll/prog\x1b.exe";
    ToPrinters(RunSettings{}, capture, dir / "report.json",
               [&](RunEvents& events) { events.FileDecided("/new/variant\x1b[2J.exe", verdict, {}); });
    EXPECT_EQ(capture.Text(), std::string(kBullet) + "WARNING: " + DisplayName("/new/variant\x1b[2J.exe") +
                                  " has the size and checksums of record 2 (" + DisplayName("/coll/prog\x1b.exe") +
                                  ") but another SHA-256: no duplicate!\n");
    EXPECT_EQ(capture.Text().find('\x1b'), std::string::npos);
    const std::string json = ReadWhole(dir / "report.json");
    EXPECT_NE(json.find("\"event\":\"warning\""), std::string::npos) << json;
    EXPECT_NE(json.find("has the size and checksums of record 2 (/coll/prog\\u001B.exe)"), std::string::npos) << json;
  }
}

// A run that stops before its walk says why, on the console with names in
// display form (a name with an escape sequence cannot drive the terminal)
// and in the JSON report as they are.
TEST(PrintersTest, AStopNamesTheDatabaseShownOnTheConsoleAndAsItIsInTheReport) {
  RunStop too_large(RunStop::Reason::kDatabaseTooLarge);
  too_large.records = 3;
  too_large.limit = 2;
  RunStop merge(RunStop::Reason::kMergeFailed, "unreadable \x1b[2J");
  merge.source = "/db/\x1b]0;x\x07.dat";
  struct Case {
    const char* name;
    RunStop stop;
    std::string console;
    std::string report;
  };
  const std::string database = "/db/k\x1b[31myt.dat";
  const Case cases[] = {
      {"too large", too_large,
       std::string(kBullet) + "ERROR: Checksum database too large: /db/k\\x1b[31myt.dat holds 3 records, at most 2 fit "
                              "in the memory available (28 bytes a record)! Program halted.",
       std::string(kBullet) + "ERROR: Checksum database too large: " + database +
           " holds 3 records, at most 2 fit in the memory available (28 bytes a record)! Program halted."},
      {"merge", merge,
       std::string(kBullet) + "ERROR: Can not merge the database /db/\\x1b]0;x\\x07.dat: unreadable \\x1b[2J",
       std::string(kBullet) + "ERROR: Can not merge the database /db/\x1b]0;x\x07.dat: unreadable \x1b[2J"},
      {"break", RunStop(RunStop::Reason::kLoadBroken), std::string(kBullet) + "Weeding process aborted due to user break!",
       std::string(kBullet) + "Weeding process aborted due to user break!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StopMessage(c.stop, database, DisplayName), c.console) << c.name;
    EXPECT_EQ(StopMessage(c.stop, database, [](std::string_view name) { return std::string(name); }), c.report)
        << c.name;
  }
}

}  // namespace
}  // namespace kyt
