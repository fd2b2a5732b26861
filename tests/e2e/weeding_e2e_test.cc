// End-to-end tests of weeding: the built kyt on real temporary trees, its
// exact reports, the files it leaves and its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "console/format.h"
#include "e2e/expected_text.h"
#include "e2e/report_lines.h"
#include "e2e/weeding_text.h"
#include "engine/checksum.h"
#include "engine/database.h"
#include "platform/clock.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// The content most tests weed, and its sums as the name lines give them.
const std::string kAlpha = "alpha sample content";
// The name line holds both sums, while a report without -File shows only the first. AlphaReport
// spells out these sums and the length of 20 as literals, so a change to kAlpha has to be carried
// through there too.
const std::string kAlphaSums = "55760568/06539904";

// The two report lines of a duplicate of kAlpha with -File, without -Del.
std::vector<std::string> AlphaReport(const std::string& name, const std::string& original) {
  // The name is cut to 41 columns and padded to 46, so the size starts in the same column however
  // long the temporary directory's path is.
  std::string shown = Shorten(name, 41);
  shown.resize(46, ' ');
  std::string column = Shorten(original, 41);
  column.resize(41, ' ');
  // The number after DUP: is the record's. Record 1 stands for the empty file, so the first file
  // added to a new database is number 2.
  return {shown + "20, CRC=55760568, DUP:  2", " ->  " + column + "20, CRC=55760568/06539904" + kWouldBeDeleted};
}

// The statistics block of a run that added one file and found nothing else.
std::vector<std::string> OneFileAddedStatistics() {
  // The block compares equal only after MaskClock has replaced the measured time by MM:SS.hh. The
  // 20 bytes of kAlpha count as 1 MB in the total, not as 0.
  return {"",
          "",
          Header("Statistics"),
          "",
          kBullet + "Files total ..............................          1    1 MB",
          kBullet + "Files checked ............................          1",
          kBullet + "Duplicate files ..........................          0         (0.0%)",
          kBullet + "Files added to the database ..............          1",
          kBullet + "Files deleted ............................          0         (0.0%)",
          kBullet + "Weeding time needed ......................   MM:SS.hh",
          "",
          Header("Weeding finished! Have a virus free time!")};
}

// The original's line is read back in the very walk that added it.
TEST(WeedingE2E, AddFileReportsACopyOfAFileAddedInTheSameWalk) {
  // Both files are new to the database, so the second one met can only match a record that this
  // same run has written. Its report needs the name line of that record as well, since -File
  // prints the original's name.
  TempDir dir;
  WriteFile(dir / "tree/a.exe", kAlpha);
  WriteFile(dir / "tree/b.exe", kAlpha);
  RunResult result = RunKyt({"-Add", "-File", "tree"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(MaskClock(result.output));
  // Whichever the listing gives first is the original.
  std::vector<std::string> b_of_a = AlphaReport(dir / "tree/b.exe", dir / "tree/a.exe");
  std::vector<std::string> a_of_b = AlphaReport(dir / "tree/a.exe", dir / "tree/b.exe");
  // The search wants the two report lines directly after each other, so a name line followed by
  // the wrong original does not pass.
  EXPECT_TRUE(std::search(lines.begin(), lines.end(), b_of_a.begin(), b_of_a.end()) != lines.end() ||
              std::search(lines.begin(), lines.end(), a_of_b.begin(), a_of_b.end()) != lines.end())
      << result.output;
  EXPECT_EQ(result.exit_code, 10);
  // One line is the creation line and one names the original: the duplicate is reported but not
  // added, even with -Add.
  EXPECT_EQ(Lines(ReadFile(dir / "kyt.lst")).size(), 2u);
}

// Follows one database through two runs: the first creates it and its whole output is compared
// line by line, the second only reads it and has to find a copy made in between.
TEST(WeedingE2E, AddsAFreshTreeThenFindsItsCopies) {
  TempDir dir;
  WriteFile(dir / "tree/a.exe", kAlpha);
  RunResult first = RunKyt({"-Add", "-File", "tree"}, {.working_directory = dir.path()});
  // The order of these lines is part of the test. The database counts 1 entry before the scan
  // because a new one already holds the record of the empty file.
  std::vector<std::string> expected = Concat(BannerLines(), {
      "",
      kBullet + "Commandline: -Add -File tree",
      kBullet + "Database not found using PATH statement!",
      kBullet + "Creating hash tables using 3.932.159 bytes memory for 25.165.808 entries!",
      kBullet + "Database does not exists: Creating an empty database for adding new files!",
      kBullet + "Checksum database used = " + dir.path() + "/kyt.dat,   1 entries",
      kBullet + "Filename database used = " + dir.path() + "/kyt.lst",
      "",
      Header(Shorten(dir / "tree", 22) + "  (Executables, Images, MS-Office, Sources)"),
      kBullet + "Scan started at DATE  [TIME]",
  });
  expected = Concat(expected, OneFileAddedStatistics());
  EXPECT_EQ(Lines(MaskClock(first.output)), expected);
  EXPECT_EQ(first.exit_code, 0);

  // 12 zero bytes for the empty file, then the record of a.exe.
  std::string database = ReadFile(dir / "kyt.dat");
  // A record takes 12 bytes, so the empty file and a.exe together make 24.
  ASSERT_EQ(database.size(), 24u);
  EXPECT_EQ(database.substr(0, 12), std::string(12, '\0'));
  std::vector<std::string> list = Lines(ReadFile(dir / "kyt.lst"));
  ASSERT_EQ(list.size(), 2u);
  // Lines splits at the line feed alone, so the carriage return of each CRLF stays at the end of
  // the entry and has to be expected here.
  EXPECT_EQ(list[0], CreationLine(LongDateText(LocalNow())) + "\r");
  EXPECT_EQ(list[1], dir / "tree/a.exe" + ",  20, CRC=" + kAlphaSums + "\r");

  // A copy elsewhere is found; the original itself is not reported with -File.
  WriteFile(dir / "tree/copies/a-copy.exe", kAlpha);
  // Without -Add nothing is written, so a.exe still owns record 2 when its copy is compared with
  // it.
  RunResult second = RunKyt({"-File", "tree"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(MaskClock(second.output));
  std::vector<std::string> report = AlphaReport(dir / "tree/copies/a-copy.exe", dir / "tree/a.exe");
  auto at = std::search(lines.begin(), lines.end(), report.begin(), report.end());
  EXPECT_NE(at, lines.end()) << second.output;
  // a.exe matches record 2 as well, but that record's name line names a.exe itself, so -File
  // leaves it out and one report remains.
  EXPECT_EQ(CountContaining(second.output, "DUP:"), 1) << second.output;
  EXPECT_EQ(second.exit_code, 10);
  // The share is taken of the files checked: one duplicate among a.exe and its copy gives 50.0%.
  EXPECT_TRUE(HasLine(lines, kBullet + "Duplicate files ..........................          1         (50.0%)"))
      << second.output;
}

// Pins the two shorter report forms. Plain output puts the record number before size and sum on
// one line; -FileShort puts it last and adds a second line with the original.
TEST(WeedingE2E, ReportsWithoutFileAndWithFileShort) {
  TempDir dir;
  const std::string content = "x";
  WriteFile(dir / "orig/one.com", content);
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "dups/two.com", content);
  std::string name = Shorten(dir / "dups/two.com", 41);
  name.resize(46, ' ');
  const std::string crc = "4A63A94B";

  RunResult plain = RunKyt({"dups"}, {.working_directory = dir.path()});
  EXPECT_TRUE(HasLine(Lines(plain.output), name + "DUP:  2, 1, CRC=" + crc + kWouldBeDeleted)) << plain.output;

  RunResult short_form = RunKyt({"-FileShort", "dups"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(short_form.output);
  auto at = std::find(lines.begin(), lines.end(), name + "1, CRC=" + crc + ", DUP:  2");
  ASSERT_NE(at, lines.end()) << short_form.output;
  // With -FileShort the original's path is neither shortened nor padded, and its size and sums are
  // left out.
  EXPECT_EQ(*(at + 1), " ->  " + dir / "orig/one.com" + kWouldBeDeleted);
}

// Without -File or -FC, a collection weeded against itself is kept whole
// only where the name line of each record names the file in step with the
// record: a line out of step, lost, or given back without a name leaves
// each file the duplicate of its record, deleted by -Del as ever (whether
// an original is there is not looked at without -File).
TEST(WeedingE2E, PlainDelTrustsOnlyANameLineInStepWithItsRecord) {
  // Its 23 bytes differ from the 20 of kAlpha, so the size alone tells the two records and their
  // report lines apart.
  const std::string beta = "beta, the second sample";
  struct Case {
    const char* name;
    // Runs between the -Add that fills the database and the -Del that weeds it, and touches the
    // filename database, so the records themselves stay as they were.
    std::function<void(const TempDir&)> change;
    bool deleted;
  };
  const Case cases[] = {
      {"lines in step", [](const TempDir&) {}, false},
      {"lines out of step",
       [](const TempDir& d) {
         // Entry 0 is the creation line, so entries 1 and 2 are the two names. Each entry still
         // ends in its carriage return, and adding the line feed restores the CRLF.
         std::vector<std::string> lines = Lines(ReadFile(d / "kyt.lst"));
         std::swap(lines[1], lines[2]);
         std::string text;
         for (const std::string& line : lines) text += line + "\n";
         WriteFile(d / "kyt.lst", text);
       },
       true},
      {"filename database missing", [](const TempDir& d) { fs::remove(d / "kyt.lst"); }, true},
      {"lines given back without a name",
       [](const TempDir& d) {
         // With the list gone, a run without a path writes lines for the existing records again,
         // but their names cannot be recovered from the checksums. A failed ASSERT here leaves
         // only the lambda, not the test.
         fs::remove(d / "kyt.lst");
         ASSERT_EQ(RunKyt({"-Add", "-Info"}, {.working_directory = d.path()}).exit_code, 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "coll/a.exe", kAlpha);
    WriteFile(dir / "coll/b.exe", beta);
    ASSERT_EQ(RunKyt({"-Add", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
    // Record 2 is whichever the listing gave first.
    const bool alpha_first = CountContaining(ReadFile(dir / "kyt.lst"), dir / "coll/a.exe,  20") == 1;
    c.change(dir);
    const RunResult run = RunKyt({"-Del", "coll"}, {.working_directory = dir.path()});
    std::vector<std::string> lines = Lines(MaskClock(run.output));
    // The reports of the walk lie between this line and the statistics at the very end of the
    // output. Cutting at both ends lets the test check that nothing else is printed there.
    const auto scan = std::find(lines.begin(), lines.end(), kBullet + "Scan started at DATE  [TIME]");
    ASSERT_NE(scan, lines.end()) << run.output;
    // Both files go or neither does: 20 + 23 = 43 bytes when they are deleted, otherwise 0.
    const int64_t bytes = c.deleted ? static_cast<int64_t>(kAlpha.size() + beta.size()) : 0;
    const std::vector<std::string> statistics =
        Statistics(2, 1, 2, c.deleted ? 2 : 0, 0, c.deleted ? 2 : 0, bytes, bytes, /*deleting=*/true);
    // Guards the iterators below. The distance counts the scan line itself, hence the 1; with
    // fewer lines the range of reports would begin behind its own end.
    ASSERT_GE(static_cast<size_t>(lines.end() - scan), statistics.size() + 1) << run.output;
    std::vector<std::string> reports(scan + 1, lines.end() - static_cast<std::ptrdiff_t>(statistics.size()));
    // The walk may meet the two files in either order, so the reports are sorted to match the
    // expected list, which names a.exe before b.exe.
    std::sort(reports.begin(), reports.end());
    std::vector<std::string> expected;
    if (c.deleted) {
      const auto sums = [](const std::string& content) { return Sums(content).substr(0, 8); };
      expected = {ReportLine(dir / "coll/a.exe", "DUP:" + GroupThousands(alpha_first ? 2 : 3) + ", 20, CRC=" + sums(kAlpha)),
                  ReportLine(dir / "coll/b.exe", "DUP:" + GroupThousands(alpha_first ? 3 : 2) + ", 23, CRC=" + sums(beta))};
    }
    // When the lines are in step the expected list is empty, so a report of any kind fails the
    // case, not just a deletion.
    EXPECT_EQ(reports, expected) << run.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(statistics.size()), lines.end()),
              statistics)
        << run.output;
    EXPECT_EQ(run.exit_code, c.deleted ? 10 : 0);
    EXPECT_EQ(Exists(dir / "coll/a.exe"), !c.deleted);
    EXPECT_EQ(Exists(dir / "coll/b.exe"), !c.deleted);
  }
}

// Without -Add the weeding run leaves fresh.exe out of the database. The two originals match their
// own records like the copies do, and only the name lines that -File reads tell them apart.
TEST(WeedingE2E, DeleteRemovesCopiesButNeverAnOriginalProtectedByFile) {
  TempDir dir;
  WriteFile(dir / "tree/keep/original.exe", "payload one");
  WriteFile(dir / "tree/keep/other.doc", "payload two");
  RunResult add = RunKyt({"-Add", "tree"}, {.working_directory = dir.path()});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  WriteFile(dir / "tree/new/copy.exe", "payload one");
  WriteFile(dir / "tree/new/copy2.doc", "payload two");
  WriteFile(dir / "tree/new/fresh.exe", "payload three");

  RunResult weed = RunKyt({"-Del", "-File", "tree"}, {.working_directory = dir.path()});
  EXPECT_EQ(weed.exit_code, 10) << weed.output;
  EXPECT_TRUE(Exists(dir / "tree/keep/original.exe"));
  EXPECT_TRUE(Exists(dir / "tree/keep/other.doc"));
  EXPECT_FALSE(Exists(dir / "tree/new/copy.exe"));
  EXPECT_FALSE(Exists(dir / "tree/new/copy2.doc"));
  EXPECT_TRUE(Exists(dir / "tree/new/fresh.exe"));
  // The percentage is of the duplicates, not of the files checked: five files are checked, and 2
  // deleted out of 2 duplicates gives 100.0%.
  EXPECT_TRUE(HasLine(Lines(weed.output), kBullet + "Files deleted ............................          2         (100.0%)"))
      << weed.output;
}

// Both copies match a record by size and sums. -FC goes on to read the original named for that
// record, so a record alone is not enough to delete a file. The changed b.exe has 15 bytes like
// the old one, so its size does not give the change away.
TEST(WeedingE2E, FileCompareConfirmsOrWithdrawsDuplicates) {
  TempDir dir;
  WriteFile(dir / "orig/a.exe", "first content");
  WriteFile(dir / "orig/b.exe", "second content!");
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "dups/a.exe", "first content");
  WriteFile(dir / "dups/b.exe", "second content!");
  // b's original changes after it was added: its copy is no longer proven.
  WriteFile(dir / "orig/b.exe", "changed content");

  RunResult result = RunKyt({"-FC", "-Del", "dups"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  // Looks for the start of the line only, since the columns after the name do not matter here. The
  // line below it names the original and ends in (1:1) once the contents have been found equal.
  auto at = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(Shorten(dir / "dups/a.exe", 41)); });
  ASSERT_NE(at, lines.end()) << result.output;
  EXPECT_TRUE((at + 1)->ends_with("(1:1)")) << *(at + 1);
  // The copy of b is withdrawn altogether: it is not reported as a duplicate that was kept, it
  // gets no DUP: line.
  EXPECT_EQ(CountContaining(result.output, "DUP:"), 1) << result.output;
  EXPECT_FALSE(Exists(dir / "dups/a.exe"));
  EXPECT_TRUE(Exists(dir / "dups/b.exe"));
  EXPECT_EQ(result.exit_code, 10);
}

// A new database starts with a record of twelve zero bytes, which reads as size 0 and sum 0. An
// empty file therefore matches record 1 even in the run that creates the database.
TEST(WeedingE2E, EmptyFilesAreDuplicatesOfTheFirstRecordButNeverProvenByFileCompare) {
  TempDir dir;
  WriteFile(dir / "tree/empty.exe", "");
  RunResult plain = RunKyt({"-Add", "tree"}, {.working_directory = dir.path()});
  EXPECT_EQ(CountContaining(plain.output, "DUP:  1, 0, CRC=00000000"), 1) << plain.output;
  // Record 1 belongs to no file, so -FC has no original to compare with. The match is dropped, and
  // -Del leaves the empty file in place.
  RunResult compared = RunKyt({"-FC", "-Del", "tree"}, {.working_directory = dir.path()});
  EXPECT_EQ(CountContaining(compared.output, "DUP:"), 0) << compared.output;
  EXPECT_TRUE(Exists(dir / "tree/empty.exe"));
}

TEST(WeedingE2E, FileSetsAllJpgAndExdir) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int checked;
    int added;
  };
  // report.html (script set), data.xlsx (documents), prog.ovl (executables),
  // README (no extension), a.jpg (images); skip/b.exe lies in an excluded folder.
  const Case cases[] = {
      {"default sets", {}, 5, 5},
      {"All", {"-All"}, 6, 6},
      {"JPG takes only pictures to the decision", {"-JPG"}, 5, 1},
      {"Exdir relative", {"-Exdir=tree/skip"}, 4, 4},
      {"Exdir full path", {"-Exdir=DIR/tree/skip"}, 4, 4},
      {"Exdir of the root excludes nothing", {"-Exdir=/"}, 5, 5},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* name : {"report.html", "data.xlsx", "prog.ovl", "README", "a.jpg", "skip/b.exe"})
      WriteFile(dir / (std::string("tree/") + name), name);
    std::vector<std::string> arguments = {"-Add"};
    for (std::string option : c.options) {
      // The temporary directory is not known when the table is written, so DIR stands in for it.
      // The search minds the case and does not hit the "dir" in -Exdir.
      if (size_t at = option.find("DIR"); at != std::string::npos) option.replace(at, 3, dir.path());
      arguments.push_back(option);
    }
    arguments.push_back("tree");
    RunResult result = RunKyt(arguments, {.working_directory = dir.path()});
    std::vector<std::string> lines = Lines(MaskClock(result.output));
    auto checked = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Files checked") != std::string::npos; });
    ASSERT_NE(checked, lines.end()) << c.name;
    // The blank before the number keeps a count such as 15 from passing as 5.
    EXPECT_TRUE(checked->ends_with(" " + std::to_string(c.checked))) << c.name << ": " << *checked;
    // The picture mode keeps a database of its own, KYT_JPG, so the list to count depends on the
    // option. The 1 added is the creation line.
    EXPECT_EQ(Lines(ReadFile(dir / (c.options.size() && c.options[0] == "-JPG" ? "KYT_JPG.lst" : "kyt.lst"))).size(),
              static_cast<size_t>(c.added + 1))
        << c.name << "\n" << result.output;
  }
}

// A directory becomes empty only after its subdirectories have gone, so start/a can be removed
// only after start/a/b, and start itself last of all.
TEST(WeedingE2E, DirRemovesEmptyDirectoriesDeepestFirstWithTheStartDirectory) {
  TempDir dir;
  MakeDirectories(dir / "start/a/b");
  MakeDirectories(dir / "start/c");
  RunResult result = RunKyt({"-Dir", "-Add", "start"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  // Gives the index of the message, or the number of lines when it is missing. All four must
  // therefore be checked against that number before their order means anything.
  auto removed = [&](const std::string& path) {
    return std::find(lines.begin(), lines.end(), kBullet + "DIR " + path + " removed!") - lines.begin();
  };
  long ab = removed(dir / "start/a/b"), a = removed(dir / "start/a"), c = removed(dir / "start/c"),
       start = removed(dir / "start");
  long end = static_cast<long>(lines.size());
  ASSERT_TRUE(ab < end && a < end && c < end && start < end) << result.output;
  // Only parents and children have a fixed order; whether start/c goes before or after start/a is
  // left open.
  EXPECT_LT(ab, a);
  EXPECT_LT(a, start);
  EXPECT_LT(c, start);
  EXPECT_FALSE(Exists(dir / "start"));
}

// A missing path must not end the run. The error repeats the path as it was typed, while the
// header of the next one shows the full path.
TEST(WeedingE2E, MissingPathIsReportedAndTheNextOneScanned) {
  TempDir dir;
  WriteFile(dir / "there/a.exe", "a");
  RunResult result = RunKyt({"-Add", "nowhere", "there"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(result.output);
  auto error = std::find(lines.begin(), lines.end(), "ERROR: Path nowhere not found!");
  ASSERT_NE(error, lines.end()) << result.output;
  EXPECT_EQ(*(error + 1), "");
  EXPECT_TRUE(HasLine(lines, Header(Shorten(dir / "there", 22) + "  (Executables, Images, MS-Office, Sources)")));
  EXPECT_EQ(Lines(ReadFile(dir / "kyt.lst")).size(), 2u);
}

// The file outside has the same content as tree/real.exe, so following a link to it would show up
// as a duplicate or as a further entry in the list.
TEST(WeedingE2E, HostileEntriesAreNeverOpenedFollowedOrDeleted) {
  TempDir dir;
  TempDir outside;
  WriteFile(outside / "secret.exe", "payload");
  WriteFile(dir / "tree/real.exe", "payload");
  // Opening a pipe for reading waits for a writer, and there is none here: a kyt that opened it
  // would hang.
  ASSERT_EQ(::mkfifo((dir / "tree/pipe.exe").c_str(), 0644), 0);
  // The link points to itself, so resolving it fails with an error instead of reaching a file.
  fs::create_symlink("loop", dir / "tree/loop");
  fs::create_directory_symlink(outside.path(), dir / "tree/out");
  fs::create_symlink(outside / "secret.exe", dir / "tree/link.exe");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = dir / "tree/sock.exe";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // Binding creates the socket's entry in the tree. Closing the socket later does not remove that
  // entry.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A line break would split a name line in two, and a comma with a blank is also what separates
  // the name from the size. Both names have to survive being written and read back.
  WriteFile(dir / "tree/line\nbreak.exe", "same name content");
  WriteFile(dir / "tree/comma, blank.exe", "comma content");

  RunResult add = RunKyt({"-Add", "-All", "tree"}, {.working_directory = dir.path()});
  ::close(sock);
  EXPECT_EQ(add.exit_code, 0) << add.output;
  // Only the three regular files were taken.
  std::vector<std::string> list = Lines(ReadFile(dir / "kyt.lst"));
  // The creation line and three names make four. The name with the line break must take a single
  // line, or there would be five.
  EXPECT_EQ(list.size(), 4u) << ReadFile(dir / "kyt.lst");
  // Four records of 12 bytes: the empty file's and those of the three regular files.
  EXPECT_EQ(ReadFile(dir / "kyt.dat").size(), 48u);

  // Copies of the odd names are matched to their own originals, whole.
  WriteFile(dir / "copies/x.exe", "same name content");
  WriteFile(dir / "copies/y.exe", "comma content");
  WriteFile(dir / "copies/z.exe", "payload");
  RunResult weed = RunKyt({"-FileShort", "-Del", "copies"}, {.working_directory = dir.path()});
  std::vector<std::string> lines = Lines(weed.output);
  EXPECT_EQ(CountContaining(weed.output, "DUP:"), 3) << weed.output;
  // With -Del the line ends after the original's name, without the remark that the file would be
  // deleted. Finding the full name shows it was not cut at its comma.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " ->  " + dir / "tree/comma, blank.exe"), 1) << weed.output;
  // The line break shows as "\n": the report stays on its lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " ->  " + dir / "tree/line\\nbreak.exe"), 1) << weed.output;
  EXPECT_FALSE(Exists(dir / "copies/x.exe"));
  // Nothing outside the tree was touched.
  EXPECT_EQ(ReadFile(outside / "secret.exe"), "payload");
  EXPECT_TRUE(Exists(dir / "tree/pipe.exe"));
  EXPECT_TRUE(Exists(dir / "tree/link.exe"));
}

// Permission bits do not stop root, so kyt runs as nobody. The temporary directory is opened to
// everyone because that user has to create the database in it.
TEST(WeedingE2E, UnreadableFilesAndFoldersAreReportedAndKept) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  WriteFile(dir / "tree/open.exe", "readable");
  // Has the same content as open.exe, so if it were read it would be reported as a duplicate and
  // -Del would try to remove one of the two.
  WriteFile(dir / "tree/locked.exe", "readable");
  WriteFile(dir / "tree/closed/inner.exe", "inner");
  ::chmod((dir / "tree").c_str(), 0777);
  ::chmod((dir / "tree/locked.exe").c_str(), 0000);
  ::chmod((dir / "tree/closed").c_str(), 0000);
  RunResult result = RunKyt({"-Add", "-Del", "tree"}, {.working_directory = dir.path(), .user = "nobody"});
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "WARNING: Can not read file " + dir / "tree/locked.exe" + "! Code=5"))
      << result.output;
  EXPECT_TRUE(HasLine(lines, kBullet + "Folder " + dir / "tree/closed" + ": Access denied! Code=5"))
      << result.output;
  // The unreadable copy is neither added, reported nor deleted.
  EXPECT_EQ(CountContaining(result.output, "DUP:"), 0) << result.output;
  EXPECT_TRUE(Exists(dir / "tree/locked.exe"));
  // The creation line and open.exe: neither the locked file nor the one inside the closed folder
  // got a line.
  EXPECT_EQ(Lines(ReadFile(dir / "kyt.lst")).size(), 2u);
}

// Removing a file takes write permission on its directory, not on the file. With ro at 0555 the
// copy can be read and recognized, but the deletion fails.
TEST(WeedingE2E, FailedDeletionIsReportedAndNotCounted) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  WriteFile(dir / "orig/a.exe", "content");
  ::chmod((dir / "orig").c_str(), 0777);
  WriteFile(dir / "ro/a.exe", "content");
  ::chmod((dir / "ro/a.exe").c_str(), 0644);
  ::chmod((dir / "ro").c_str(), 0555);
  // The database is created by the same user that weeds afterwards, so the second run can open it.
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path(), .user = "nobody"}).exit_code, 0);
  RunResult result = RunKyt({"-Del", "ro"}, {.working_directory = dir.path(), .user = "nobody"});
  EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "ERROR: Can not delete " + dir / "ro/a.exe" + "! Code=5"))
      << result.output;
  // The count covers deletions that succeeded, so it stays 0 although a duplicate was found and
  // -Del tried to remove it.
  EXPECT_TRUE(HasLine(Lines(result.output), kBullet + "Files deleted ............................          0         (0.0%)"))
      << result.output;
  EXPECT_TRUE(Exists(dir / "ro/a.exe"));
}

TEST(WeedingE2E, ANameLineOutOfStepNeitherProtectsNorCondemns) {
  TempDir dir;
  WriteFile(dir / "orig/a.exe", "content of a");
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  // Line 2 now names another file with other sums.
  std::string list = ReadFile(dir / "kyt.lst");
  size_t second = list.find("\r\n") + 2;
  WriteFile(dir / "kyt.lst", list.substr(0, second) + dir / "elsewhere/b.exe" + ", 99, CRC=00000001/00000002\r\n");
  WriteFile(dir / "dups/a.exe", "content of a");
  // Both modes can use the same tree because neither may delete the copy; if -File did, the check
  // after it would fail.
  for (const char* mode : {"-File", "-FC"}) {
    RunResult result = RunKyt({mode, "-Del", "dups"}, {.working_directory = dir.path()});
    std::vector<std::string> lines = Lines(result.output);
    EXPECT_TRUE(HasLine(lines, " ->  Filename database out of step! Line:  2 (kept: original unknown)")) << mode << "\n" << result.output;
    EXPECT_TRUE(Exists(dir / "dups/a.exe")) << mode;
    // The file still counts as a duplicate for the exit code, although it is kept because its
    // original is unknown.
    EXPECT_EQ(result.exit_code, 10) << mode;
  }
}

TEST(WeedingE2E, AFileMetTwiceInOneRunIsNotItsOwnDuplicate) {
  TempDir dir;
  // Two names for one file, as a file renamed while its folder is listed
  // is met twice: the second meeting is no duplicate and deletes nothing.
  WriteFile(dir / "tree/a.exe", "one file, two names");
  // A hard link gives one file two names. Deleting the second as a copy of the first would take
  // away a name of the original, not a duplicate.
  ASSERT_EQ(::link((dir / "tree/a.exe").c_str(), (dir / "tree/b.exe").c_str()), 0);
  WriteFile(dir / "tree/c.exe", "one file, two names");  // a real copy
  RunResult result = RunKyt({"-Add", "-Del", "tree"}, {.working_directory = dir.path()});
  // Whichever name comes first is added; the other name of it is passed
  // over, the real copy is reported... unless the copy came first, in which
  // case both names of the linked file are duplicates of it.
  const bool copy_first = !Exists(dir / "tree/a.exe");
  // The order of the listing is not fixed, so the test reads it from the outcome: a.exe is gone
  // only if c.exe was met first and became the original.
  if (copy_first) {
    EXPECT_FALSE(Exists(dir / "tree/b.exe"));
    EXPECT_TRUE(Exists(dir / "tree/c.exe"));
  } else {
    EXPECT_TRUE(Exists(dir / "tree/a.exe") && Exists(dir / "tree/b.exe")) << result.output;
    EXPECT_FALSE(Exists(dir / "tree/c.exe")) << result.output;
    // The single report is that of c.exe; the second name of the linked file is passed over
    // without one.
    EXPECT_EQ(CountContaining(result.output, "DUP:"), 1) << result.output;
  }
}

// The numbers 0 to 299 and 1000 to 1299 make all 600 contents different, and the trailing # signs
// vary the sizes, so a record can belong to one file only.
TEST(WeedingE2E, TwoProcessesAddingToOneDatabaseKeepItInStep) {
  TempDir dir;
  for (int tree = 0; tree < 2; ++tree)
    for (int i = 0; i < 300; ++i)
      WriteFile(dir / ("t" + std::to_string(tree) + "/f" + std::to_string(i) + ".exe"),
                "file " + std::to_string(tree * 1000 + i) + std::string(static_cast<size_t>(i % 7), '#'));
  // Sets up the database before the race, so the two processes compete in adding to it and not in
  // creating it.
  ASSERT_EQ(RunKyt({"-Add", "-Info"}, {.working_directory = dir.path()}).exit_code, 0);
  RunResult results[2];
  // RunKyt waits for its process, so each run needs a thread of its own to overlap with the other.
  // Each thread writes only its own slot, which is read after the join.
  std::thread first([&] { results[0] = RunKyt({"-Add", "t0"}, {.working_directory = dir.path()}); });
  std::thread second([&] { results[1] = RunKyt({"-Add", "t1"}, {.working_directory = dir.path()}); });
  first.join();
  second.join();
  EXPECT_EQ(results[0].exit_code, 0) << results[0].output;
  EXPECT_EQ(results[1].exit_code, 0) << results[1].output;
  std::string database = ReadFile(dir / "kyt.dat");
  std::vector<std::string> list = Lines(ReadFile(dir / "kyt.lst"));
  // The empty file's record and 600 others, 7212 bytes in all. If one process overwrote what the
  // other had appended, the size would fall short.
  ASSERT_EQ(database.size(), 601u * 12);
  ASSERT_EQ(list.size(), 601u);
  // Record n and line n describe the same file.
  for (size_t n = 1; n < list.size(); ++n) {
    // The name ends at the first comma and blank, which works because no path in this test
    // contains them.
    std::string name = list[n].substr(0, list[n].find(", "));
    std::string content = ReadFile(name);
    uint32_t crc = CrcOfBuffer(content.data(), content.size());
    uint32_t stored = 0;
    // The checksum sits in bytes 4 to 7 of a record, so for n = 1 it is read at offset 16. Entry 0
    // of the list, the creation line, pairs with the empty file's record, which keeps both indexes
    // equal.
    std::memcpy(&stored, database.data() + n * 12 + 4, 4);
    EXPECT_EQ(stored, crc) << "line " << n + 1 << ": " << list[n];
  }
  // A later run finds every content as a duplicate (of copies: the files
  // added are no duplicates of themselves).
  fs::create_directories(dir / "copies");
  fs::copy(dir / "t0", dir / "copies/t0", fs::copy_options::recursive);
  fs::copy(dir / "t1", dir / "copies/t1", fs::copy_options::recursive);
  RunResult again = RunKyt({"copies"}, {.working_directory = dir.path()});
  EXPECT_EQ(CountContaining(again.output, "DUP:"), 600);
}

TEST(WeedingE2E, SigintStopsTheWalkThenReportsAndCleansUp) {
  TempDir dir;
  // The tree is large so that the walk is still under way when the signal arrives; with a few
  // files it could be over before that.
  for (int i = 0; i < 20000; ++i) WriteFile(dir / ("big/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".exe"), std::to_string(i));
  WriteFile(dir / "second/a.exe", "second");
  RunResult result = RunKytAndSignal({"-Add", "big", "second"}, {.working_directory = dir.path()},
                                     "Scan started at", SIGINT);
  std::vector<std::string> lines = Lines(result.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Weeding process aborted due to user break!")) << result.output;
  EXPECT_TRUE(HasLine(lines, Header("Weeding finished! Have a virus free time!")));
  // The break ends the whole run and not just the current path, so the header of the second path
  // must not appear.
  EXPECT_FALSE(HasLine(lines, Header(Shorten(dir / "second", 22) + "  (Executables, Images, MS-Office, Sources)")));
  // A break by the user is no error: kyt still prints its closing lines and exits with 0.
  EXPECT_EQ(result.exit_code, 0);
  // The database holds what was added before the break, in step.
  EXPECT_EQ(ReadFile(dir / "kyt.dat").size() / 12, Lines(ReadFile(dir / "kyt.lst")).size());
}

}  // namespace
}  // namespace kyt::testing
