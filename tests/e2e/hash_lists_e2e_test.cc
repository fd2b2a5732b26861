// End-to-end tests of the SHA-256 lists: -Export writes the database as a
// list that sha256sum checks, and -Known marks the files that a published
// list holds, changing nothing of what the run does to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/expected_text.h"
#include "e2e/report_lines.h"
#include "e2e/weeding_text.h"
#include "engine/sha256.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& content) { return HexOfDigest(Sha256Of(content)); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

RunResult Sha256sumCheck(const std::string& list, const std::string& directory) {
  return RunKyt({"-c", "--quiet", list}, {.working_directory = directory, .binary = "/usr/bin/sha256sum"});
}

const std::string kAlpha = "alpha: a sample already collected\n";
const std::string kBeta = "beta, a sample listed in upper case\n";
const std::string kGamma = "gamma, listed in a CSV file\n";
const std::string kDelta = "delta, listed under an escaped name\n";
const std::string kEpsilon = "epsilon, listed nowhere\n";

// A list in every form others publish: a comment, a sha256sum line, a
// bare hash in upper case, a CSV line with the hash quoted, sha256sum's
// escaped form, blank lines, CR LF, and a line of junk.
std::string MixedList() {
  return "# SHA-256 of samples, 2026-12-17\r\n" + Hex(kAlpha) + "  /elsewhere/alpha.exe\r\n" + "\r\n" +
         Upper(Hex(kBeta)) + "\n" + "\"" + Hex(kGamma) + "\",\"2026-12-01\",\"Trojan.Test\"\n" + "\\" +
         Hex(kDelta) + "  /elsewhere/back\\\\slash.exe\n" + "sha256_hash,first_seen,signature\n" + "\n" +
         Hex(kAlpha) + "\n";  // listed twice
}

class KnownE2E : public ::testing::Test {
 protected:
  KnownE2E() {
    WriteFile(dir_ / "orig/alpha.exe", kAlpha);
    const RunResult added = RunKyt({"-StdOut", "-Add", "-Base=db.dat", "orig"}, {.working_directory = dir_.path()});
    EXPECT_EQ(added.exit_code, 0) << added.output;
    WriteFile(dir_ / "list.txt", MixedList());
    WriteFile(dir_ / "tree/alpha-copy.exe", kAlpha);
    WriteFile(dir_ / "tree/beta.exe", kBeta);
    WriteFile(dir_ / "tree/gamma.exe", kGamma);
    WriteFile(dir_ / "tree/sub/delta.exe", kDelta);
    WriteFile(dir_ / "tree/epsilon.exe", kEpsilon);
  }

  TempDir dir_;
};

// Every file is read whole and looked up: a duplicate and files the index
// rules out by their size alike. A known file gets its KNOWN: line, the
// statistics count it, and the JSON report marks its objects; the
// duplicate among them is deleted as a duplicate, the others stay.
TEST_F(KnownE2E, MarksTheListedFilesInEveryListForm) {
  const RunResult run = RunKyt({"-StdOut", "-Del", "-File", "-Known=list.txt", "-Json=run.json",
                                "-Log=run.log", "-Base=db.dat", "tree"},
                               {.working_directory = dir_.path()});
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Known list used = " + (dir_ / "list.txt") +
                                 ", 4 hashes, 2 other lines skipped"))
      << run.output;
  for (const char* name : {"tree/alpha-copy.exe", "tree/beta.exe", "tree/gamma.exe", "tree/sub/delta.exe"})
    EXPECT_TRUE(HasLine(lines, ReportLine(dir_ / name, "KNOWN: list.txt"))) << name << "\n" << run.output;
  EXPECT_EQ(CountContaining(run.output, "KNOWN: "), 4) << run.output;
  // The duplicate is reported, and deleted, as a duplicate: its original stays.
  const std::vector<std::string> both = Concat(FileReport(dir_ / "tree/alpha-copy.exe", kAlpha, 2, dir_ / "orig/alpha.exe"),
                                               {ReportLine(dir_ / "tree/alpha-copy.exe", "KNOWN: list.txt")});
  EXPECT_TRUE(std::search(lines.begin(), lines.end(), both.begin(), both.end()) != lines.end()) << run.output;
  EXPECT_FALSE(fs::exists(dir_ / "tree/alpha-copy.exe"));
  EXPECT_TRUE(fs::exists(dir_ / "orig/alpha.exe"));
  for (const char* name : {"tree/beta.exe", "tree/gamma.exe", "tree/sub/delta.exe", "tree/epsilon.exe"})
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(HasLine(lines, kBullet + "Files in known lists .....................          4         (80.0%)"))
      << run.output;
  EXPECT_EQ(run.exit_code, 10);
  EXPECT_TRUE(HasLine(Lines(ReadFile(dir_ / "run.log")), (dir_ / "tree/beta.exe") + "  KNOWN: list.txt"));

  const std::string json = ReadFile(dir_ / "run.json");
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"tree/alpha-copy.exe", kAlpha}, {"tree/beta.exe", kBeta}, {"tree/gamma.exe", kGamma},
           {"tree/sub/delta.exe", kDelta}})
    EXPECT_NE(json.find("{\"event\":\"known\",\"path\":\"" + (dir_ / name) + "\",\"sha256\":\"" + Hex(content) +
                        "\",\"list\":\"" + (dir_ / "list.txt") + "\",\"known\":true}"),
              std::string::npos)
        << name << "\n" << json;
  EXPECT_EQ(CountContaining(json, "\"known\":true"), 5) << json;  // the four, and the duplicate's object
  EXPECT_NE(json.find("\"event\":\"duplicate\",\"path\":\"" + (dir_ / "tree/alpha-copy.exe")), std::string::npos);
  EXPECT_NE(json.find("\"action\":\"deleted\",\"reason\":null,\"known\":true}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"files_known\":4"), std::string::npos) << json;
  EXPECT_EQ(CountContaining(json, dir_ / "tree/epsilon.exe"), 0) << json;
}

// Being known changes no exit code and adds nothing of its own: a tree of
// known files that are no duplicates ends with 0, and with Add they are
// added as any new file is (their "added" objects marked).
TEST_F(KnownE2E, ChangesNeitherTheExitCodeNorWhatIsAdded) {
  fs::remove(dir_ / "tree/alpha-copy.exe");
  const std::string database_before = ReadFile(dir_ / "db.dat") + ReadFile(dir_ / "db.lst");
  const RunResult plain = RunKyt({"-StdOut", "-Known=list.txt", "-Base=db.dat", "tree"},
                                 {.working_directory = dir_.path()});
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(CountContaining(plain.output, "KNOWN: list.txt"), 3) << plain.output;
  EXPECT_EQ(ReadFile(dir_ / "db.dat") + ReadFile(dir_ / "db.lst"), database_before);

  const RunResult added = RunKyt({"-StdOut", "-Add", "-Known=list.txt", "-Json=run.json", "-Base=db.dat", "tree"},
                                 {.working_directory = dir_.path()});
  EXPECT_EQ(added.exit_code, 0) << added.output;
  EXPECT_TRUE(HasLine(Lines(added.output), kBullet + "Files added to the database ..............          4"))
      << added.output;
  const std::string json = ReadFile(dir_ / "run.json");
  EXPECT_NE(json.find("{\"event\":\"added\",\"path\":\"" + (dir_ / "tree/beta.exe") + "\""), std::string::npos);
  EXPECT_EQ(CountContaining(json, "{\"event\":\"added\""), 4) << json;
  EXPECT_EQ(CountContaining(json, "\"sha256\":\"" + Hex(kBeta) + "\",\"known\":true}"), 1) << json;
  EXPECT_EQ(CountContaining(json, "\"sha256\":\"" + Hex(kEpsilon) + "\"}"), 1) << json;  // added, not known
}

// The list is one of the run's own files: never weeded, added or renamed
// where the walk meets it, and never the log or the JSON report. A list
// that cannot be read stops the run before any file is touched.
TEST_F(KnownE2E, TheListIsOneOfTheRunsOwnFiles) {
  fs::rename(dir_ / "list.txt", dir_ / "tree/list.txt");
  const RunResult run = RunKyt({"-StdOut", "-Add", "-All", "-Rename", "-Known=tree/list.txt", "-Base=db.dat", "tree"},
                               {.working_directory = dir_.path()});
  EXPECT_EQ(run.exit_code, 10) << run.output;  // alpha-copy.exe
  EXPECT_TRUE(fs::exists(dir_ / "tree/list.txt"));
  EXPECT_EQ(CountContaining(ReadFile(dir_ / "db.lst"), "list.txt"), 0);

  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string message;
    int exit_code;
  };
  const Case cases[] = {
      {"missing", {"-Known=none.txt"}, kBullet + "ERROR: Can not use the known list " + (dir_ / "none.txt") + ": no such file or directory! Code=2", 1},
      {"a directory", {"-Known=tree"}, kBullet + "ERROR: Can not use the known list " + (dir_ / "tree") + ": not a regular file! Code=5", 1},
      {"the log", {"-Known=tree/list.txt", "-Log=tree/list.txt"},
       "ERROR: Can not create/open LOG file: " + (dir_ / "tree/list.txt") + " (it is the known list)", 5},
      {"the JSON report", {"-Known=tree/list.txt", "-Json=tree/list.txt"},
       "ERROR: Can not create/open JSON report: " + (dir_ / "tree/list.txt") + " (it is the known list)", 5},
  };
  const std::string list_before = ReadFile(dir_ / "tree/list.txt");
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"-StdOut", "-Del", "-Base=db.dat"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("tree");
    WriteFile(dir_ / "tree/copy.exe", kAlpha);
    const RunResult refused = RunKyt(arguments, {.working_directory = dir_.path()});
    EXPECT_EQ(refused.exit_code, c.exit_code) << c.name << "\n" << refused.output;
    EXPECT_TRUE(HasLine(Lines(refused.output), c.message)) << c.name << "\n" << refused.output;
    EXPECT_TRUE(fs::exists(dir_ / "tree/copy.exe")) << c.name;
    EXPECT_EQ(ReadFile(dir_ / "tree/list.txt"), list_before) << c.name;
  }
}

// The database as a sha256sum list: sha256sum -c checks the collection by
// it, names with a blank, a backslash and a line feed included; a record
// without a hash is counted, not written. Nothing is walked or changed.
TEST(ExportE2E, ShaSumChecksTheCollectionByTheExport) {
  TempDir dir;
  // One record from before hashes: a database whose hash file is gone (and
  // whose original no run that adds meets again, which would give it its hash).
  WriteFile(dir / "old/old.exe", "added before hashes\n");
  ASSERT_EQ(RunKyt({"-Add", "-Base=db.dat", "old"}, {.working_directory = dir.path()}).exit_code, 0);
  fs::remove(dir / "db.sha");
  const std::vector<std::string> names = {"coll/with blank.exe", "coll/back\\slash.exe", "coll/line\nfeed.exe",
                                          "coll/plain.exe"};
  for (size_t i = 0; i < names.size(); ++i) WriteFile(dir / names[i], "sample " + std::to_string(i) + "\n");
  ASSERT_EQ(RunKyt({"-Add", "-Base=db.dat", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "coll/not yet added.exe", "new\n");
  const std::string database_before = ReadFile(dir / "db.dat") + ReadFile(dir / "db.lst") + ReadFile(dir / "db.sha");

  const RunResult exported = RunKyt({"-StdOut", "-Export=list.sha256", "-Base=db.dat", "coll"},
                                    {.working_directory = dir.path()});
  EXPECT_EQ(exported.exit_code, 0) << exported.output;
  const std::vector<std::string> lines = Lines(exported.output);
  EXPECT_TRUE(HasLine(lines, kBullet + "Exported " + (dir / "db.dat") + " to " + (dir / "list.sha256") +
                                 ": 4 records written, 2 without a SHA-256, 0 without a file name"))
      << exported.output;
  EXPECT_EQ(exported.output.find("Scan started"), std::string::npos) << exported.output;
  EXPECT_EQ(ReadFile(dir / "db.dat") + ReadFile(dir / "db.lst") + ReadFile(dir / "db.sha"), database_before);

  const std::string list = ReadFile(dir / "list.sha256");
  EXPECT_NE(list.find("\\" + Hex("sample 1\n") + "  " + dir.path() + "/coll/back\\\\slash.exe\n"), std::string::npos)
      << list;
  EXPECT_NE(list.find("\\" + Hex("sample 2\n") + "  " + dir.path() + "/coll/line\\nfeed.exe\n"), std::string::npos)
      << list;
  EXPECT_EQ(list.find("old.exe"), std::string::npos) << list;
  const RunResult checked = Sha256sumCheck("list.sha256", dir.path());
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_EQ(checked.output, "");

  // A changed sample fails the check: the list holds the hashes.
  WriteFile(dir / "coll/line\nfeed.exe", "changed\n");
  const RunResult changed = Sha256sumCheck("list.sha256", dir.path());
  EXPECT_EQ(changed.exit_code, 1) << changed.output;
  EXPECT_NE(changed.output.find("FAILED"), std::string::npos) << changed.output;
}

// The export file is refused before anything is written when it is one of
// the run's own files or has no name; a database that cannot be read
// leaves no file behind.
TEST(ExportE2E, RefusesItsOwnFilesAndFailsWithoutADatabase) {
  TempDir dir;
  WriteFile(dir / "coll/a.exe", "a\n");
  ASSERT_EQ(RunKyt({"-Add", "-Base=db.dat", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "rules.yar", "rule r { condition: false }\n");
  const std::string database_before = ReadFile(dir / "db.dat") + ReadFile(dir / "db.lst") + ReadFile(dir / "db.sha");
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string message;
    int exit_code;
  };
  const std::string prefix = kBullet + "ERROR: Can not export the database";
  const Case cases[] = {
      {"the checksum database", {"-Export=db.dat"}, prefix + " to " + (dir / "db.dat") + " (it is a database file)", 5},
      {"the filename database", {"-Export=db.lst"}, prefix + " to " + (dir / "db.lst") + " (it is a database file)", 5},
      {"the hash file", {"-Export=db.sha"}, prefix + " to " + (dir / "db.sha") + " (it is a database file)", 5},
      {"the scan rules", {"-Scan=rules.yar", "-Export=rules.yar"},
       prefix + " to " + (dir / "rules.yar") + " (it is the scan rules file)", 5},
      {"the log", {"-Export=out.txt", "-Log=out.txt"},
       "ERROR: Can not create/open LOG file: " + (dir / "out.txt") + " (it is the export file)", 5},
      {"the JSON report", {"-Export=out.txt", "-Json=out.txt"},
       "ERROR: Can not create/open JSON report: " + (dir / "out.txt") + " (it is the export file)", 5},
      {"no database", {"-Export=out.txt", "-Base=none.dat"},
       prefix + " to " + (dir / "out.txt") + ": Can not open " + (dir / "none.dat") + "! Code=2", 3},
      {"a directory", {"-Export=coll"}, prefix + " to " + (dir / "coll") + ": " + (dir / "coll") + " is not a regular file!", 5},
  };
  for (const Case& c : cases) {
    // A case's own Base stands in place of the database (two would be refused).
    std::vector<std::string> arguments = {"-StdOut"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    if (std::none_of(c.options.begin(), c.options.end(), [](const std::string& o) { return o.starts_with("-Base="); }))
      arguments.push_back("-Base=db.dat");
    const RunResult refused = RunKyt(arguments, {.working_directory = dir.path()});
    EXPECT_EQ(refused.exit_code, c.exit_code) << c.name << "\n" << refused.output;
    EXPECT_TRUE(HasLine(Lines(refused.output), c.message)) << c.name << "\n" << refused.output;
    EXPECT_FALSE(fs::exists(dir / "out.txt")) << c.name;
    EXPECT_EQ(ReadFile(dir / "db.dat") + ReadFile(dir / "db.lst") + ReadFile(dir / "db.sha"), database_before)
        << c.name;
  }
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace kyt::testing
