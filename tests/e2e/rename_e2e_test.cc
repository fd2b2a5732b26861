// End-to-end tests of smart renaming on real temporary trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// Only direct entries are listed, without descending; a subdirectory would be listed too. The set
// makes comparisons independent of the order in which the file system returns entries.
std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// A DOS program that starts with a near jump and holds no other signature.
std::string ComProgram(size_t size) {
  // The size must be at least 3, as the first three bytes are overwritten. Equal sizes give
  // identical contents, which a test can use to make duplicates.
  std::string content(size, 'x');
  content[0] = '\xE9';
  content[1] = '\x10';
  content[2] = '\x00';
  return content;
}

// The 62 zeros are built by count because a literal would end at its first zero byte. With "MZ"
// they fill the 64 bytes of a DOS header, and the body follows.
std::string MzProgram() {
  std::string content = "MZ" + std::string(62, '\0') + "program body";
  return content;
}

// The database lies in db/, beside the tree, so a renaming pass over the tree does not meet it.
// The options are taken by value because the base and the tree are appended here, the tree last.
RunResult Rename(const TempDir& dir, std::vector<std::string> options, const std::string& tree = "tree") {
  options.push_back("-Base=" + dir / "db/kyt.dat");
  options.push_back(tree);
  MakeDirectories(dir / "db");
  return RunKyt(options, {.working_directory = dir.path()});
}

// sample.dat begins with the jump and becomes COM, install.txt holds batch commands and becomes
// BAT, and virus.exe already has the extension its MZ header calls for, so it stays.
TEST(RenameE2E, RenameGivesTheExtensionTheContentDeserves) {
  TempDir dir;
  WriteFile(dir / "tree/sample.dat", ComProgram(3000));
  WriteFile(dir / "tree/virus.exe", MzProgram());
  WriteFile(dir / "tree/install.txt", "@echo off\r\necho hi\r\n");
  RunResult result = Rename(dir, {"-Rename"});
  EXPECT_EQ(Names(dir / "tree"), (std::set<std::string>{"sample.COM", "virus.exe", "install.BAT"}))
      << result.output;
  // Two of the three files change their names: 2 / 3 = 66.7%.
  EXPECT_NE(result.output.find("Renamed files ............................          2         (66.7%)"),
            std::string::npos)
      << result.output;
}

// The content asks for sample.COM, which exists, so the file takes the counter's first name,
// 000000, with the same extension.
TEST(RenameE2E, ATakenNameFallsBackToACounterName) {
  TempDir dir;
  WriteFile(dir / "tree/sample.dat", ComProgram(3000));
  WriteFile(dir / "tree/sample.COM", "already here, not a program");
  RunResult result = Rename(dir, {"-Rename"});
  EXPECT_EQ(Names(dir / "tree"), (std::set<std::string>{"000000.COM", "sample.COM"})) << result.output;
  // The occupant's content is compared as well, since a rename that overwrote it would leave the
  // name in place.
  EXPECT_EQ(ReadFile(dir / "tree/sample.COM"), "already here, not a program");
}

TEST(RenameE2E, RenumberGivesCounterNamesFromItsStart) {
  TempDir dir;
  WriteFile(dir / "tree/a.txt", "plain words");
  WriteFile(dir / "tree/b", "more plain words");
  RunResult result = Rename(dir, {"-Renumber=16"});
  // The start is given in decimal and written as six hexadecimal digits: 16 becomes 000010, and
  // the next file gets 000011. An existing extension is put in upper case; a file without one gets
  // kyt.
  EXPECT_EQ(Names(dir / "tree"), (std::set<std::string>{"000010.TXT", "000011.kyt"})) << result.output;
  EXPECT_EQ(ReadFile(dir / "tree/000010.TXT"), "plain words");
}

// Every rename leaves a trail: one line with the old and the new full name
// (in display form) in the log and, off a terminal, on the console.
TEST(RenameE2E, EveryRenameIsToldWithBothNames) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> renamed;  // old and new name in tree/
  };
  const Case cases[] = {
      {"by content", {"-Rename"}, {{"sample.dat", "sample.COM"}}},
      {"counter names", {"-Renumber=16"}, {{"a.txt", "000010.TXT"}, {"b", "000011.kyt"}}},
      {"a name shown in display form", {"-Rename"}, {{"tab\there.dat", "tab\there.COM"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The old name picks the content: a .dat file gets the program that earns COM, any other gets
    // text that includes its own name, so the contents differ.
    for (const auto& [old_name, new_name] : c.renamed)
      WriteFile(dir / ("tree/" + old_name), old_name.ends_with(".dat") ? ComProgram(300) : "plain words " + old_name);
    std::vector<std::string> options = c.options;
    options.push_back("-Log=" + dir / "run.log");
    const RunResult result = Rename(dir, options);
    const std::vector<std::string> console = Lines(result.output);
    const std::vector<std::string> log = Lines(ReadFile(dir / "run.log"));
    for (const auto& [old_name, new_name] : c.renamed) {
      // Tabs are the only characters in these names that need the display form. The search resumes
      // at the backslash just written and finds no tab there, so the loop ends.
      auto shown = [](std::string name) {
        for (size_t at = name.find('\t'); at != std::string::npos; at = name.find('\t', at)) name.replace(at, 1, "\\t");
        return name;
      };
      const std::string line = "Renamed " + shown(dir / ("tree/" + old_name)) + " to " + shown(dir / ("tree/" + new_name));
      // Whole lines are compared, and exactly one must match, so a rename told twice fails as well
      // as one not told.
      EXPECT_EQ(std::count(console.begin(), console.end(), line), 1) << line << "\n" << result.output;
      EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
      EXPECT_TRUE(Exists(dir / ("tree/" + new_name))) << new_name;
    }
  }
}

TEST(RenameE2E, RenumberSkipsTakenNumbers) {
  TempDir dir;
  WriteFile(dir / "tree/000000.TXT", "taken");
  WriteFile(dir / "tree/x.txt", "x");
  RunResult result = Rename(dir, {"-Renumber"});
  // 000000.TXT itself is renumbered first (to the free 000001.TXT), then x.txt.
  std::set<std::string> names = Names(dir / "tree");
  // Two names left means that neither file replaced the other. The loop then checks only the form
  // of the names, not which number each file got.
  EXPECT_EQ(names.size(), 2u) << result.output;
  for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F]{6}\\.TXT"))) << name;
}

TEST(RenameE2E, RenZelkMarksExtensionsAndIsStableOnASecondRun) {
  TempDir dir;
  WriteFile(dir / "tree/notes.txt", "nothing to identify");
  WriteFile(dir / "tree/tool.com", ComProgram(200));
  WriteFile(dir / "tree/noext", "plain");
  Rename(dir, {"-RenZelk"});
  // The extension is put in upper case and its last character becomes $: txt gives TX$, com gives
  // CO$. A file without an extension is treated as kyt and gives ky$.
  const std::set<std::string> expected = {"notes.TX$", "tool.CO$", "noext.ky$"};
  EXPECT_EQ(Names(dir / "tree"), expected);
  RunResult again = Rename(dir, {"-RenZelk"});
  EXPECT_EQ(Names(dir / "tree"), expected);
  // The statistics line is absent when nothing was renamed, so the second run did not even rename
  // a file to its own name.
  EXPECT_EQ(again.output.find("Renamed files"), std::string::npos) << again.output;
}

TEST(RenameE2E, RandomStartsFromARandomCounter) {
  std::set<std::string> seen;
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    WriteFile(dir / "tree/a.txt", "text");
    Rename(dir, {"-Random"});
    std::set<std::string> names = Names(dir / "tree");
    // This has to stop the test on failure, because the next lines dereference the first name.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(*names.begin(), std::regex("[0-9A-F]{6}\\.TXT"))) << *names.begin();
    seen.insert(*names.begin());
  }
  // Three draws from two million starts: equal only by a rare chance.
  EXPECT_GE(seen.size(), 2u);
}

TEST(RenameE2E, ArchivesAreNeverRenamed) {
  for (const char* option : {"-Rename", "-Renumber", "-RenZelk"}) {
    TempDir dir;
    // The content is a program that would earn COM under another extension, so only the archive
    // extension can keep these names. The mixed spellings show that case does not matter.
    for (const char* name : {"x.zip", "x.RAR", "x.Sit"}) WriteFile(dir / (std::string("tree/") + name), ComProgram(100));
    Rename(dir, {option});
    EXPECT_EQ(Names(dir / "tree"), (std::set<std::string>{"x.zip", "x.RAR", "x.Sit"})) << option;
  }
}

TEST(RenameE2E, ReadOnlyAndHiddenFilesAreRenamed) {
  TempDir dir;
  WriteFile(dir / "tree/.hidden.dat", ComProgram(100));
  WriteFile(dir / "tree/readonly.dat", ComProgram(120));
  ::chmod((dir / "tree/readonly.dat").c_str(), 0444);
  ::chmod((dir / "tree").c_str(), 0777);
  ::chmod(dir.path().c_str(), 0777);
  // This test does not go through Rename(), so it makes db/ itself and opens it to the other user.
  MakeDirectories(dir / "db");
  ::chmod((dir / "db").c_str(), 0777);
  // Renaming needs write permission on the directory, not on the file. The run is made as nobody
  // because root would not be held back by the 0444 mode.
  RunResult result = RunKyt({"-Rename", "-Base=" + dir / "db/kyt.dat", "tree"},
                            {.working_directory = dir.path(), .user = "nobody"});
  EXPECT_EQ(Names(dir / "tree"), (std::set<std::string>{".hidden.COM", "readonly.COM"})) << result.output;
}

TEST(RenameE2E, DatabaseFilesAndLogKeepTheirNamesButNamesakesElsewhereDoNot) {
  TempDir dir;
  WriteFile(dir / "tree/kyt.dat", ComProgram(100));  // a namesake of the database in another folder
  // Database and log lie inside the tree here, so Rename() with its separate db/ does not fit. The
  // base is db.dat, which leaves tree/kyt.dat an ordinary file.
  RunResult result = RunKyt({"-Rename", "-Log=tree/run.log", "-Base=" + dir / "tree/db.dat", "tree"},
                            {.working_directory = dir.path()});
  std::set<std::string> names = Names(dir / "tree");
  EXPECT_TRUE(names.count("run.log")) << result.output;
  EXPECT_TRUE(names.count("kyt.COM")) << result.output;
  EXPECT_FALSE(names.count("kyt.dat"));
}

TEST(RenameE2E, RenamedFilesAreWeededUnderTheirNewNames) {
  TempDir dir;
  // Both files are 500 bytes from the same builder and thus identical, so one is a duplicate of
  // the other, and the exit code is 10.
  WriteFile(dir / "tree/a/sample.dat", ComProgram(500));
  WriteFile(dir / "tree/b/copy.dat", ComProgram(500));
  RunResult result = Rename(dir, {"-Rename", "-Add", "-File"});
  EXPECT_NE(result.output.find("/sample.COM"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("/copy.COM"), std::string::npos) << result.output;
  EXPECT_EQ(result.exit_code, 10);
}

}  // namespace
}  // namespace kyt::testing
