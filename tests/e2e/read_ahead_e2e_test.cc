// End-to-end differential test of the readers: for every option set that
// changes decisions, a run with several reader threads, given or chosen by
// the run, prints, deletes, renames and stores exactly what a one-thread
// run does on the same tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/page_cache.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

std::string RandomContent(std::mt19937& random, size_t size) {
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  return content;
}

// A collection in orig/ and an incoming tree in in/ of a few hundred files:
// copies of the collection and of each other, files that share only their
// size or their first bytes with another, files larger than one read, an
// empty file, names the file sets leave out, images, a directory that holds
// nothing but copies, and originals that a renaming pass renames.
void MakeTrees(const std::string& root) {
  std::mt19937 random(20261216);
  const char* extensions[] = {"exe", "dll", "doc", "txt", "jpg", "gif", "com"};
  std::vector<std::string> contents;
  for (int i = 0; i < 60; ++i) {
    const size_t size = i % 10 == 0 ? 300000 + random() % 200000 : random() % 9000;
    contents.push_back(RandomContent(random, size));
    WriteFile(root + "/orig/d" + std::to_string(i % 5) + "/o" + std::to_string(i) + "." + extensions[i % 7],
              contents.back());
  }
  for (int i = 0; i < 300; ++i) {
    std::string content;
    switch (i % 6) {
      case 0:
      case 1:
        content = contents[random() % contents.size()];  // a copy of the collection
        break;
      case 2:
        content = contents[random() % contents.size()];  // same size, other content
        if (!content.empty()) content.back() = static_cast<char>(content.back() + 1);
        break;
      case 3:
        content = contents[random() % contents.size()].substr(0, 40) + RandomContent(random, 100);  // same head
        break;
      default:
        content = RandomContent(random, random() % 20000);
    }
    const std::string directory = "/in/a" + std::to_string(i % 4) + "/b" + std::to_string(i % 3);
    WriteFile(root + directory + "/f" + std::to_string(i) + "." + extensions[i % 7], content);
    if (i % 25 == 0) WriteFile(root + directory + "/again" + std::to_string(i) + ".exe", content);
  }
  // Originals inside the incoming tree, and copies of them beside their
  // directory: a copy listed before the directory is decided before the
  // directory's renaming pass moves its original.
  for (int i = 0; i < 20; ++i) {
    const std::string content = RandomContent(random, 100 + random() % 5000);
    WriteFile(root + "/in/keep/k" + std::to_string(i) + ".txt", content);
    WriteFile(root + "/in/top" + std::to_string(i) + ".exe", content);
  }
  WriteFile(root + "/in/empty.exe", "");
  WriteFile(root + "/in/only-copies/c1.exe", contents[1]);
  WriteFile(root + "/in/only-copies/c2.exe", contents[2]);
}

// Every file below `root` with its content, by relative path.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
  }
  return files;
}

std::string Comparable(const std::string& output) {
  static const std::regex scan(R"(Scan started at \d\d\.\d\d\.\d{4}  \[\d\d:\d\d:\d\d\])");
  static const std::regex time(R"(Weeding time needed \.+   \d\d:\d\d\.\d\d)");
  static const std::regex threads(R"( -Threads=\d+)");
  std::string text = std::regex_replace(output, scan, "Scan started at DATE  [TIME]");
  text = std::regex_replace(text, time, "Weeding time needed MM:SS.hh");
  return std::regex_replace(text, threads, "");
}

struct Outcome {
  std::string output;
  int exit_code = 0;
  std::map<std::string, std::string> files;  // the trees and the database files
};

// The readers of a run that chooses their number.
constexpr int kChosen = 0;

// Copies `pristine` to `work` and runs kyt there with `threads` readers.
// A run that chooses them reads the incoming tree from the device: the
// copy is put out of the page cache, so that the number of readers moves
// while the run goes on.
Outcome RunOnCopy(const std::string& pristine, const std::string& work, const std::vector<std::string>& options,
                  int threads) {
  fs::remove_all(work);
  fs::copy(pristine, work, fs::copy_options::recursive);
  std::vector<std::string> arguments = options;
  if (threads == kChosen) {
    EXPECT_TRUE(EvictTreeFromPageCache(work + "/in"));
  } else {
    arguments.push_back("-Threads=" + std::to_string(threads));
  }
  arguments.push_back("in");
  RunResult result = RunKyt(arguments, {.working_directory = work, .kill_after_seconds = 60});
  return {Comparable(result.output), result.exit_code, FilesBelow(work)};
}

TEST(ReadAheadE2E, ReadersDecideExactlyAsOneThreadDoes) {
  const std::vector<std::vector<std::string>> option_sets = {
      {"-Add"},          {"-Add", "-Del"}, {"-File", "-Del"},        {"-FC", "-Del"},
      {"-Rename"},       {"-Renumber"},    {"-Dir", "-Del", "-File"}, {"-JPG", "-Add"},
      {"-Add", "-All", "-FileShort"}, {"-Renumber", "-Del", "-File"},
  };
  TempDir dir;
  const std::string pristine = dir / "pristine";
  MakeTrees(pristine);
  // The collection is in the database before every run.
  ASSERT_EQ(RunKyt({"-Add", "-All", "-Threads=1", "orig", "in/keep"}, {.working_directory = pristine}).exit_code, 0);
  const std::string jpg_prepared = dir / "pristine-jpg";
  fs::copy(pristine, jpg_prepared, fs::copy_options::recursive);
  ASSERT_EQ(RunKyt({"-JPG", "-Add", "-Threads=1", "orig"}, {.working_directory = jpg_prepared}).exit_code, 0);

  for (const auto& options : option_sets) {
    std::string name;
    for (const auto& option : options) name += option + " ";
    SCOPED_TRACE(name);
    const std::string& from = options[0] == "-JPG" ? jpg_prepared : pristine;
    const Outcome one = RunOnCopy(from, dir / "work", options, 1);
    for (int threads : {4, kChosen}) {
      SCOPED_TRACE(threads == kChosen ? "readers chosen by the run" : "4 readers");
      const Outcome many = RunOnCopy(from, dir / "work", options, threads);
      EXPECT_EQ(many.output, one.output);
      EXPECT_EQ(many.exit_code, one.exit_code);
      EXPECT_TRUE(many.files == one.files) << "the files left or the database differ";
    }
    // The trees are large enough that the runs did something.
    EXPECT_NE(one.output.find("DUP:"), std::string::npos) << one.output;
  }
}

// The count on the statistics line that begins with `label` (its first
// figure, thousands separated by dots), -1 without such a line.
long StatisticsFigure(const std::string& output, const std::string& label) {
  for (const std::string& line : Lines(output)) {
    if (line.find(label) == std::string::npos) continue;
    const size_t dots_end = line.find_first_not_of(". ", line.find(" ."));
    std::string digits;
    for (size_t i = dots_end; i < line.size() && line[i] != ' '; ++i) {
      if (line[i] != '.') digits += line[i];
    }
    return std::stol(digits);
  }
  return -1;
}

// A break with files in flight: they are dropped, never half decided, and
// the statistics count exactly what was decided.
TEST(ReadAheadE2E, ABreakDropsWhatIsInFlightAndCountsWhatWasDecided) {
  TempDir dir;
  for (int i = 0; i < 20000; ++i) {
    WriteFile(dir / ("big/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".exe"), std::to_string(i));
  }
  RunResult result = RunKytAndSignal({"-Add", "-Threads=8", "big"}, {.working_directory = dir.path()},
                                     "Scan started at", SIGINT);
  ASSERT_NE(result.output.find("Weeding process aborted due to user break!"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Can not read"), std::string::npos) << result.output;
  // The line is left out when nothing was added.
  const long added = std::max(0L, StatisticsFigure(result.output, "Files added to the database"));
  const long records = static_cast<long>(ReadFile(dir / "kyt.dat").size() / 12);
  // Record 1 is the empty file's; every other record is a file the run counted.
  EXPECT_EQ(added, records - 1) << result.output;
  EXPECT_EQ(StatisticsFigure(result.output, "Files total"), added) << result.output;
  EXPECT_EQ(static_cast<long>(Lines(ReadFile(dir / "kyt.lst")).size()), records);
}

}  // namespace
}  // namespace kyt::testing
