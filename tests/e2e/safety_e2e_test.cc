// End-to-end tests of kyt's two promises: with -File or -FC a file is
// deleted only when the original that the database names for it is there
// and is another file; and the database files are never damaged (a run
// without -Add leaves them byte for byte as they were, a run with -Add
// brings them in step without dropping a whole record or line).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "engine/database.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBullet = "\xE2\x96\xA0 ";

bool HasLine(const std::string& output, const std::string& line) {
  std::vector<std::string> lines = Lines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Lets an unprivileged user change everything below `path`.
void OpenToEveryone(const std::string& path) {
  ::chmod(path.c_str(), 0777);
  for (const auto& entry : fs::recursive_directory_iterator(path))
    if (entry.is_directory() && !entry.is_symlink()) ::chmod(entry.path().c_str(), 0777);
}

std::string Content(int i, size_t size = 300) {
  std::string text = "sample " + std::to_string(i) + " ";
  while (text.size() < size) text += static_cast<char>('a' + (text.size() * 7 + static_cast<size_t>(i)) % 26);
  return text.substr(0, size);
}

// ---- With -File or -FC, at least one copy is kept ----

TEST(SafetyE2E, ADuplicateWhoseOriginalIsUnknownIsReportedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    bool as_nobody;
    bool copy_deleted;  // the original was found: the copy goes, the original stays
  };
  const Case cases[] = {
      {"filename database removed", [](const TempDir& d) { fs::remove(d / "kyt.lst"); }, false, false},
      {"filename database shorter",
       [](const TempDir& d) { WriteFile(d / "kyt.lst", Lines(ReadFile(d / "kyt.lst"))[0] + "\n"); }, false, false},
      {"filename database unreadable", [](const TempDir& d) { ::chmod((d / "kyt.lst").c_str(), 0); }, true,
       false},
      {"filename database reached through a link",
       [](const TempDir& d) {
         fs::rename(d / "kyt.lst", d / "real.lst");
         fs::create_symlink("real.lst", d / "kyt.lst");
       },
       false, true},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"-File", "-FC"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      TempDir dir;
      WriteFile(dir / "tree/a.exe", Content(1));
      ASSERT_EQ(RunKyt({"-Add", "-File", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
      WriteFile(dir / "tree/b.exe", Content(1));
      c.damage(dir);
      RunOptions options{.working_directory = dir.path()};
      if (c.as_nobody) {
        OpenToEveryone(dir / "tree");
        options.user = "nobody";
      }
      RunResult result = RunKyt({"-Del", mode, "tree"}, options);
      EXPECT_EQ(result.exit_code, 10) << result.output;
      EXPECT_TRUE(Exists(dir / "tree/a.exe")) << result.output;
      EXPECT_EQ(Exists(dir / "tree/b.exe"), !c.copy_deleted) << result.output;
      if (!c.copy_deleted) {
        EXPECT_TRUE(Contains(result.output, "File Access Error! Line:")) << result.output;
        EXPECT_TRUE(Contains(result.output, " (kept: original unknown)")) << result.output;
      }
    }
  }
}

TEST(SafetyE2E, RenamedOriginalsAreNotDeletedAsCopiesOfThemselves) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;  // after the adding run
  };
  const Case cases[] = {
      {"renumbered while deleting", {{"-Del", "-File", "-Renumber", "tree"}}},
      {"renamed while deleting", {{"-Del", "-File", "-Rename", "tree"}}},
      {"deleting after a renaming run", {{"-Renumber", "tree"}, {"-Del", "-File", "tree"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Executables under a .com name: renaming gives them .EXE.
    for (int i = 0; i < 3; ++i) WriteFile(dir / ("tree/f" + std::to_string(i) + ".com"), "MZ\x90" + Content(i, 2000));
    ASSERT_EQ(RunKyt({"-Add", "-File", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
    RunResult result;
    for (const auto& run : c.runs) result = RunKyt(run, {.working_directory = dir.path()});
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "tree")) files += entry.is_regular_file();
    EXPECT_EQ(files, 3u) << result.output;
    EXPECT_TRUE(Contains(result.output, " (kept: original missing)")) << result.output;
    EXPECT_TRUE(Contains(result.output, "Files deleted ............................          0")) << result.output;
  }
}

// Another file of the same size moved to the original's name: -File checks
// that a file of the original's size is there, not its bytes, and deletes
// the last copy; -FC compares the bytes and keeps it.
TEST(SafetyE2E, OnlyFileCompareProvesTheOriginalsBytes) {
  struct Case {
    const char* option;
    bool copy_kept;
    const char* deleted_line;
  };
  const Case cases[] = {
      {"-File", false, "Files deleted ............................          1"},
      {"-FC", true, "Files deleted ............................          0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    WriteFile(dir / "coll/A.exe", Content(1));
    WriteFile(dir / "coll/B.exe", Content(2));
    ASSERT_EQ(RunKyt({"-Add", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
    WriteFile(dir / "incoming/a-copy.exe", Content(1));
    fs::rename(dir / "coll/B.exe", dir / "coll/A.exe");
    RunResult result = RunKyt({"-Del", c.option, "incoming"}, {.working_directory = dir.path()});
    EXPECT_EQ(Exists(dir / "incoming/a-copy.exe"), c.copy_kept) << result.output;
    EXPECT_TRUE(Contains(result.output, c.deleted_line)) << result.output;
  }
}

TEST(SafetyE2E, TheSameFilesThroughASecondMountAreNoCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  TempDir dir;
  WriteFile(dir / "data/a.exe", Content(1));
  WriteFile(dir / "data/sub/b.exe", Content(2));
  MakeDirectories(dir / "mnt");
  ASSERT_EQ(RunKyt({"-Add", "-File", "data"}, {.working_directory = dir.path()}).exit_code, 0);
  if (::mount((dir / "data").c_str(), (dir / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  RunResult result = RunKyt({"-Del", "-File", "mnt"}, {.working_directory = dir.path()});
  ::umount((dir / "mnt").c_str());
  EXPECT_TRUE(Exists(dir / "data/a.exe")) << result.output;
  EXPECT_TRUE(Exists(dir / "data/sub/b.exe")) << result.output;
  EXPECT_TRUE(Contains(result.output, " (kept: same file)")) << result.output;
}

TEST(SafetyE2E, FileCompareConfirmsCopiesOfWholeBlocks) {
  for (size_t size : {size_t{100}, size_t{65536}, size_t{65537}, size_t{131072}, size_t{1048576}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    WriteFile(dir / "orig/a.exe", Content(7, size));
    WriteFile(dir / "dups/a.exe", Content(7, size));
    ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
    RunResult result = RunKyt({"-FC", "-Del", "dups"}, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, 10) << result.output;
    EXPECT_TRUE(Contains(result.output, "(1:1)")) << result.output;
    EXPECT_FALSE(Exists(dir / "dups/a.exe"));
    EXPECT_TRUE(Exists(dir / "orig/a.exe"));
  }
}

// ---- The database files are never damaged ----

struct DatabaseFiles {
  bool database_exists;
  std::string database;
  bool list_exists;
  std::string list;
};

DatabaseFiles ReadDatabase(const TempDir& dir) {
  DatabaseFiles files{Exists(dir / "db.dat"), "", Exists(dir / "db.lst"), ""};
  if (files.database_exists) files.database = ReadFile(dir / "db.dat");
  if (files.list_exists) files.list = ReadFile(dir / "db.lst");
  return files;
}

// Ways a database of six records (the empty file's and five files') is
// found damaged, and the message with which -Add brings it in step.
struct Damage {
  const char* name;
  std::function<void(const TempDir&)> apply;
  std::string repaired;  // after "Database repaired: "
};

std::vector<Damage> Damages() {
  auto keep_lines = [](const TempDir& d, size_t n) {
    std::string list = ReadFile(d / "db.lst");
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) end = list.find('\n', end) + 1;
    WriteFile(d / "db.lst", list.substr(0, end));
  };
  return {
      {"filename database cut to three lines", [=](const TempDir& d) { keep_lines(d, 3); },
       "6 records and 3 name lines, 3 name lines given back!"},
      {"filename database missing", [](const TempDir& d) { fs::remove(d / "db.lst"); },
       "6 records and 0 name lines, 6 name lines given back!"},
      {"checksum database missing", [](const TempDir& d) { fs::remove(d / "db.dat"); },
       "0 records and 6 name lines, 6 records given back!"},
      {"checksum database empty", [](const TempDir& d) { WriteFile(d / "db.dat", ""); },
       "0 records and 6 name lines, 6 records given back!"},
      {"last line without its line end",
       [](const TempDir& d) {
         std::string list = ReadFile(d / "db.lst");
         WriteFile(d / "db.lst", list.substr(0, list.size() - 2));
       },
       "6 records and 5 name lines, an unfinished line ended!"},
      {"last record cut off",
       [](const TempDir& d) {
         std::string database = ReadFile(d / "db.dat");
         WriteFile(d / "db.dat", database.substr(0, database.size() - 5));
       },
       "5 records and 6 name lines, 1 records given back!"},
  };
}

void MakeSixRecordDatabase(const TempDir& dir) {
  for (int i = 0; i < 5; ++i) WriteFile(dir / ("t/f" + std::to_string(i) + ".exe"), Content(i));
  MakeDirectories(dir / "u");
  ASSERT_EQ(RunKyt({"-Add", "-Base=db.dat", "t"}, {.working_directory = dir.path()}).exit_code, 0);
  ASSERT_EQ(ReadFile(dir / "db.dat").size(), 72u);
}

TEST(SafetyE2E, ARunWithoutAddLeavesDamagedDatabaseFilesAsTheyAre) {
  for (const Damage& damage : Damages()) {
    for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
             {"-Base=db.dat", "u"}, {"-Base=db.dat", "-File", "t"}, {"-Base=db.dat", "-Del", "-FC", "t"}}) {
      SCOPED_TRACE(std::string(damage.name) + " with " + run[1]);
      TempDir dir;
      MakeSixRecordDatabase(dir);
      damage.apply(dir);
      const DatabaseFiles before = ReadDatabase(dir);
      RunResult result = RunKyt(run, {.working_directory = dir.path()});
      const DatabaseFiles after = ReadDatabase(dir);
      EXPECT_EQ(after.database_exists, before.database_exists) << result.output;
      EXPECT_EQ(after.database, before.database) << result.output;
      EXPECT_EQ(after.list_exists, before.list_exists) << result.output;
      EXPECT_EQ(after.list, before.list) << result.output;
      EXPECT_FALSE(Contains(result.output, "Database repaired")) << result.output;
      // -FC deletes nothing whose original it cannot prove.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(Exists(dir / ("t/f" + std::to_string(i) + ".exe")));
    }
  }
}

TEST(SafetyE2E, AddGivesBackWhatADamagedDatabaseLost) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    MakeSixRecordDatabase(dir);
    const std::string records_before = ReadFile(dir / "db.dat");
    damage.apply(dir);
    const DatabaseFiles damaged = ReadDatabase(dir);
    RunResult result = RunKyt({"-Add", "-Base=db.dat", "u"}, {.working_directory = dir.path()});
    EXPECT_TRUE(HasLine(result.output, kBullet + "Database repaired: " + damage.repaired)) << result.output;
    const DatabaseFiles after = ReadDatabase(dir);
    // Six records, six lines, and every whole record that was there is still there.
    EXPECT_EQ(after.database.size(), 72u);
    const size_t whole = damaged.database.size() / kRecordSize * kRecordSize;
    EXPECT_EQ(after.database.substr(0, whole), damaged.database.substr(0, whole));
    std::vector<std::string> lines = Lines(after.list);
    ASSERT_EQ(lines.size(), 6u) << after.list;
    EXPECT_EQ(after.list.back(), '\n');
    for (size_t n = 1; n <= 6; ++n) {
      const ChecksumRecord record = DecodeRecord(reinterpret_cast<const uint8_t*>(after.database.data()) + (n - 1) * 12);
      std::string line = lines[n - 1];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_TRUE(NameLineMatchesRecord(line, static_cast<int64_t>(n), record)) << "line " << n << ": " << line;
    }
    // Every content is still known (a copy of each is a duplicate), and a
    // second run with -Add finds nothing to repair.
    fs::copy(dir / "t", dir / "copy", fs::copy_options::recursive);
    RunResult check = RunKyt({"-Add", "-Base=db.dat", "copy"}, {.working_directory = dir.path()});
    EXPECT_TRUE(Contains(check.output, "Duplicate files ..........................          5")) << check.output;
    EXPECT_FALSE(Contains(check.output, "Database repaired")) << check.output;
    EXPECT_EQ(ReadFile(dir / "db.dat"), records_before);
  }
}

// Runs kyt in `dir` and expects the refusal `message` ("<dir>" stands for
// the directory) with `exit_code`, and every file in `dir` as it was, no
// file made or removed there.
void ExpectRefusedUntouched(const TempDir& dir, const std::vector<std::string>& arguments, int exit_code,
                            std::string message, const std::map<std::string, std::string>& environment = {}) {
  auto snapshot = [&] {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.is_regular_file()) all += entry.path().filename().string() + ":" + ReadFile(entry.path()) + "|";
    return all;
  };
  const std::string before = snapshot();
  // A FIFO never stalls the run: it is refused before it is opened for writing.
  RunResult result =
      RunKyt(arguments, {.working_directory = dir.path(), .environment = environment, .kill_after_seconds = 30});
  for (size_t at = message.find("<dir>"); at != std::string::npos; at = message.find("<dir>", at))
    message.replace(at, 5, dir.path());
  EXPECT_TRUE(HasLine(result.output, message)) << result.output;
  EXPECT_EQ(result.exit_code, exit_code) << result.output;
  EXPECT_EQ(snapshot(), before);
}

TEST(SafetyE2E, FilesThatCannotBeTheDatabaseOrTheLogAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;  // "<dir>" stands for the work directory
  };
  const Case cases[] = {
      {"log is the checksum database", nullptr, {"-Add", "-Log=kyt.dat", "t"}, 5,
       "ERROR: Can not create/open LOG file: <dir>/kyt.dat (it is a database file)"},
      {"log is the filename database", nullptr, {"-Log=kyt.lst", "t"}, 5,
       "ERROR: Can not create/open LOG file: <dir>/kyt.lst (it is a database file)"},
      {"log is the database through a linked directory",
       [](const TempDir& d) { fs::create_directory_symlink(d.path(), d / "link"); },
       {"-Log=link/kyt.dat", "t"}, 5, "ERROR: Can not create/open LOG file: <dir>/link/kyt.dat (it is a database file)"},
      {"one file as both databases", nullptr, {"-Add", "-Base=kyt.lst", "t"}, 3,
       kBullet + "ERROR: Checksum database and filename database are one file: <dir>/kyt.lst!"},
      {"filename database is a FIFO",
       [](const TempDir& d) {
         fs::rename(d / "kyt.lst", d / "saved.lst");
         ::mkfifo((d / "kyt.lst").c_str(), 0644);
       },
       {"-Add", "t"}, 3, kBullet + "ERROR: Database file <dir>/kyt.lst is not a regular file!"},
      {"checksum database is a directory",
       [](const TempDir& d) {
         fs::rename(d / "kyt.dat", d / "saved.dat");
         MakeDirectories(d / "kyt.dat");
       },
       {"-Add", "t"}, 3, kBullet + "ERROR: Database file <dir>/kyt.dat is not a regular file!"},
      {"log is a FIFO", [](const TempDir& d) { ::mkfifo((d / "log.fifo").c_str(), 0644); },
       {"-Add", "-Log=log.fifo", "t"}, 5, "ERROR: Can not create/open LOG file: <dir>/log.fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "t/a.exe", Content(1));
    ASSERT_EQ(RunKyt({"-Add", "t"}, {.working_directory = dir.path()}).exit_code, 0);
    if (c.prepare) c.prepare(dir);
    ExpectRefusedUntouched(dir, c.arguments, c.exit_code, c.message);
  }
}

// No two files of a database may be one file: not by name (a -Base that
// ends in .idx or .sha names its own index cache or hash file), not by a
// link. The run is refused before it writes anything, also a run without
// -Add, which may write the index cache (here from one record on).
TEST(SafetyE2E, TheFilesOfADatabaseNeverMeet) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::vector<std::string> arguments;
    std::string message;  // "<dir>" stands for the work directory
  };
  const auto rename_database = [](const std::string& database, const std::string& list) {
    return [=](const TempDir& d) {
      fs::rename(d / "db.dat", d / database);
      fs::rename(d / "db.lst", d / list);
    };
  };
  const Case cases[] = {
      {"a checksum database named like its index cache", rename_database("coll.idx", "coll.lst"),
       {"-All", "-Base=coll.idx", "t"},
       kBullet + "ERROR: Checksum database and index cache are one file: <dir>/coll.idx!"},
      {"a checksum database named like its hash file", nullptr, {"-Add", "-All", "-Base=new.sha", "t"},
       kBullet + "ERROR: Checksum database and hash file are one file: <dir>/new.sha!"},
      {"a hash file linked to the checksum database",
       [](const TempDir& d) {
         fs::remove(d / "db.sha");
         fs::create_hard_link(d / "db.dat", d / "db.sha");
       },
       {"-Add", "-All", "-Base=db.dat", "t"},
       kBullet + "ERROR: Checksum database and hash file are one file: <dir>/db.dat and <dir>/db.sha!"},
      {"an index cache linked to the filename database",
       [](const TempDir& d) { fs::create_symlink("db.lst", d / "db.idx"); }, {"-All", "-Base=db.dat", "t"},
       kBullet + "ERROR: Filename database and index cache are one file: <dir>/db.lst and <dir>/db.idx!"},
      {"a merge source named like its index cache", rename_database("m.idx", "m.lst"),
       {"-Add", "-Merge=m.idx", "t"},
       kBullet +
           "ERROR: Checksum database of the merge source and index cache of the merge source are one file: "
           "<dir>/m.idx!"},
      {"a merge source's filename database linked to the hash file",
       [](const TempDir& d) {
         fs::copy_file(d / "db.dat", d / "src.dat");
         fs::create_hard_link(d / "db.sha", d / "src.lst");
       },
       {"-Add", "-Base=db.dat", "-Merge=src.dat", "t"},
       kBullet +
           "ERROR: Hash file and filename database of the merge source are one file: <dir>/db.sha and "
           "<dir>/src.lst!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (int i = 1; i <= 6; ++i) WriteFile(dir / ("t/sample" + std::to_string(i) + ".txt"), Content(i));
    ASSERT_EQ(RunKyt({"-Add", "-All", "-Base=db.dat", "t"}, {.working_directory = dir.path()}).exit_code, 0);
    ASSERT_TRUE(Exists(dir / "db.sha"));
    if (c.prepare) c.prepare(dir);
    ExpectRefusedUntouched(dir, c.arguments, 3, c.message, {{"KYT_INDEX_CACHE_RECORDS", "1"}});
  }
}

// A merge source's two files and the scan rules are the run's own files as
// much as the -Base files: no file that kyt writes may be one of them, by
// its name or by another path (a hard link, a symbolic link).
TEST(SafetyE2E, FilesThatKytWritesNeverNameAMergeSourceOrTheRules) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;  // "<dir>" stands for the work directory
  };
  const Case cases[] = {
      {"report on the source's filename database", {"-Merge=s5.dat", "-Json=s5.lst", "-Base=t5.dat"}, 5,
       "ERROR: Can not create/open JSON report: <dir>/s5.lst (it is a database file of the merge source)"},
      {"log on the source's filename database", {"-Merge=s5.dat", "-Log=s5.lst", "-Base=t5.dat"}, 5,
       "ERROR: Can not create/open LOG file: <dir>/s5.lst (it is a database file of the merge source)"},
      {"log on the source's checksum database", {"-Merge=s5.dat", "-Log=s5.dat", "-Base=t5.dat"}, 5,
       "ERROR: Can not create/open LOG file: <dir>/s5.dat (it is a database file of the merge source)"},
      {"log through a hard link", {"-Merge=s5.dat", "-Log=hard.lst", "-Base=t5.dat"}, 5,
       "ERROR: Can not create/open LOG file: <dir>/hard.lst (it is a database file of the merge source)"},
      {"report through a symbolic link", {"-Merge=s5.dat", "-Json=sym.dat", "-Base=t5.dat"}, 5,
       "ERROR: Can not create/open JSON report: <dir>/sym.dat (it is a database file of the merge source)"},
      {"log on the rules", {"-Scan=rules.yar", "-Log=rules.yar", "tree"}, 5,
       "ERROR: Can not create/open LOG file: <dir>/rules.yar (it is the scan rules file)"},
      {"report on the rules through a hard link", {"-Scan=rules.yar", "-Json=rules.hard", "tree"}, 5,
       "ERROR: Can not create/open JSON report: <dir>/rules.hard (it is the scan rules file)"},
      {"the rules as the database", {"-Add", "-Scan=rules.yar", "-Base=rules.yar", "tree"}, 3,
       kBullet + "ERROR: Database file <dir>/rules.yar is the scan rules file!"},
      {"one file of the source as the target's", {"-Merge=s5.dat", "-Base=s5"}, 3,
       kBullet + "ERROR: Database file <dir>/s5.lst is a database file of the merge source!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (int i = 1; i <= 40; ++i) WriteFile(dir / ("tree/sample" + std::to_string(i) + ".exe"), Content(i));
    ASSERT_EQ(RunKyt({"-Add", "-Base=s5.dat", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
    WriteFile(dir / "rules.yar", "rule marker { strings: $a = \"KYT-OWN-MARKER\" condition: $a }\n");
    fs::create_hard_link(dir / "s5.lst", dir / "hard.lst");
    fs::create_hard_link(dir / "rules.yar", dir / "rules.hard");
    fs::create_symlink("s5.dat", dir / "sym.dat");
    ExpectRefusedUntouched(dir, c.arguments, c.exit_code, c.message);
    EXPECT_FALSE(Exists(dir / "t5.dat"));
  }
}

// A walk over a tree that holds the merge source and the rules (one of them
// also by a hard link) neither deletes, adds nor renames them, though the
// database knows their contents.
TEST(SafetyE2E, TheWalkLeavesTheMergeSourceAndTheRulesAlone) {
  TempDir dir;
  for (int i = 1; i <= 5; ++i) WriteFile(dir / ("tree/sample" + std::to_string(i) + ".exe"), Content(i));
  ASSERT_EQ(RunKyt({"-Add", "-Base=tree/s5.dat", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "tree/rules.yar", "rule marker { strings: $a = \"KYT-OWN-MARKER\" condition: $a }\n");
  fs::create_hard_link(dir / "tree/s5.lst", dir / "tree/hard.lst");
  const std::vector<std::string> own = {"s5.dat", "s5.lst", "hard.lst", "rules.yar"};
  // The target knows every one of them by its content, from copies elsewhere
  // (hard.lst is s5.lst).
  for (const char* name : {"s5.dat", "s5.lst", "rules.yar"})
    WriteFile(dir / ("known/" + std::string(name)), ReadFile(dir / ("tree/" + std::string(name))));
  ASSERT_EQ(RunKyt({"-Add", "-All", "-Base=t5.dat", "known"}, {.working_directory = dir.path()}).exit_code, 0);
  std::map<std::string, std::string> before;
  for (const std::string& name : own) before[name] = ReadFile(dir / ("tree/" + name));
  const std::string target_list = ReadFile(dir / "t5.lst");

  const std::vector<std::vector<std::string>> runs = {
      {"-Del", "-Add", "-All", "-Merge=tree/s5.dat", "-Scan=tree/rules.yar", "-Json=run.jsonl", "-Base=t5.dat", "tree"},
      {"-Renumber", "-All", "-Merge=tree/s5.dat", "-Scan=tree/rules.yar", "-Json=run.jsonl", "-Base=t5.dat", "tree"},
  };
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments[0]);
    RunResult result = RunKyt(arguments, {.working_directory = dir.path()});
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 10) << result.output;
    for (const std::string& name : own) {
      EXPECT_TRUE(Exists(dir / ("tree/" + name))) << name << "\n" << result.output;
      EXPECT_EQ(ReadFile(dir / ("tree/" + name)), before[name]) << name;
      // Neither reported, added, renamed nor deleted: the report never names it.
      EXPECT_FALSE(Contains(ReadFile(dir / "run.jsonl"), dir / ("tree/" + name))) << name;
    }
  }
  // Nothing of them was added to the target: only the samples' names.
  const std::string added = ReadFile(dir / "t5.lst").substr(target_list.size());
  for (const std::string& name : own) EXPECT_FALSE(Contains(added, "tree/" + name)) << added;
}

TEST(SafetyE2E, BaseAddsItsExtensionByTheLastNameOnly) {
  struct Case {
    const char* base;
    const char* database;  // relative to the work directory
    const char* list;
  };
  const Case cases[] = {
      {"./notes", "notes.DAT", "notes.lst"},
      {".hidden", ".hidden.DAT", ".hidden.lst"},
      {"v1.2/db", "v1.2/db.DAT", "v1.2/db.lst"},
      {"db.v2.dat", "db.v2.dat", "db.v2.lst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    TempDir dir;
    WriteFile(dir / "t/a.exe", Content(1));
    WriteFile(dir / "notes", "my own notes\n");
    MakeDirectories(dir / "v1.2");
    RunResult result = RunKyt({"-Add", std::string("-Base=") + c.base, "t"}, {.working_directory = dir.path()});
    EXPECT_TRUE(HasLine(result.output, kBullet + "Checksum database used = " + dir / c.database + ",   1 entries"))
        << result.output;
    EXPECT_TRUE(HasLine(result.output, kBullet + "Filename database used = " + dir / c.list)) << result.output;
    EXPECT_EQ(ReadFile(dir / c.database).size(), 24u);
    EXPECT_EQ(ReadFile(dir / "notes"), "my own notes\n");
  }
}

TEST(SafetyE2E, ALinkedDatabaseIsFollowedForEveryOpen) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) WriteFile(dir / ("t/f" + std::to_string(i) + ".exe"), Content(i));
  ASSERT_EQ(RunKyt({"-Add", "-Base=real.dat", "t"}, {.working_directory = dir.path()}).exit_code, 0);
  fs::create_symlink("real.dat", dir / "kyt.dat");
  fs::create_symlink("real.lst", dir / "kyt.lst");
  const std::string database = ReadFile(dir / "real.dat");
  fs::copy(dir / "t", dir / "copy", fs::copy_options::recursive);
  RunResult result = RunKyt({"-Add", "copy"}, {.working_directory = dir.path()});
  EXPECT_EQ(result.exit_code, 10) << result.output;
  EXPECT_TRUE(Contains(result.output, "Duplicate files ..........................          3")) << result.output;
  EXPECT_EQ(ReadFile(dir / "real.dat"), database);
  EXPECT_TRUE(fs::is_symlink(dir / "kyt.dat"));
}

TEST(SafetyE2E, OneBreakSignalEndsARunWhoseOutputNobodyReads) {
  TempDir dir;
  // Enough duplicate reports to fill a pipe several times over.
  WriteFile(dir / "t/a.exe", Content(1));
  ASSERT_EQ(RunKyt({"-Add", "t"}, {.working_directory = dir.path()}).exit_code, 0);
  for (int i = 0; i < 3000; ++i) WriteFile(dir / ("u/copy-" + std::to_string(i) + ".exe"), Content(1));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string binary = KytBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::execl(binary.c_str(), binary.c_str(), "u", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pipe is full by now
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(pipe_fds[0]);
  EXPECT_TRUE(ended) << "still running 5 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

// The entry of `directory` that a listing gives at `position` (from 0).
std::string ListedAt(const std::string& directory, int position) {
  auto entry = fs::directory_iterator(directory);
  for (int i = 0; i < position; ++i) ++entry;
  return entry->path().filename().string();
}

// Writes a file of `size` bytes whose first 32 are zeros, and has the system
// drop it from memory, so that reading it waits for the disk.
void WriteUncachedFile(const std::string& path, size_t size) {
  std::string content(size, '\0');
  for (size_t i = 32; i < size; ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
  WriteFile(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

int CountFiles(const std::string& directory) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(directory)) files += entry.is_regular_file();
  return files;
}

// Copies rewritten in place (same name, inode and size, other bytes) after
// the readers read them and before their turn to be decided, while nobody
// reads the run's output: each keeps its new content. Some 200 copies into
// the listing, before its reports fill the pipe, the walk meets a large
// file that must come from the disk, so that the other readers read the
// copies after it meanwhile. With one reader the rewrite falls before the
// read; the deletion's own test steps in between the two.
TEST(SafetyE2E, ACopyRewrittenAfterItsReadIsNotDeleted) {
  const std::string other = [] {
    std::string text = Content(2);
    std::reverse(text.begin(), text.end());
    return text;
  }();
  constexpr size_t kLarge = 60 << 20;  // below the readers' window
  for (const char* threads : {"-Threads=1", "-Threads=8"}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    WriteFile(dir / "orig/a.exe", Content(1));
    // A sparse original of the large file's size and first bytes: the large
    // file is read whole, and is no copy of it.
    WriteFile(dir / "orig/large.exe", "");
    fs::resize_file(dir / "orig/large.exe", kLarge);
    ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
    constexpr int kCopies = 2000;  // reports enough to fill the pipe several times over
    for (int i = 0; i < kCopies; ++i) WriteFile(dir / ("tree/c" + std::to_string(i) + ".exe"), Content(1));
    const std::string large = ListedAt(dir / "tree", 200);
    WriteUncachedFile(dir / ("tree/" + large), kLarge);
    std::vector<std::string> rewritten;
    RunResult run = RunKytAndAct(
        {"-File", "-Del", threads, "tree"}, {.working_directory = dir.path(), .kill_after_seconds = 120},
        "Scan started", [&] {
          // Until the run stops deleting: it waits on its output, and deletes nothing meanwhile.
          for (int before = -1, now = CountFiles(dir / "tree"); now != before; now = CountFiles(dir / "tree")) {
            before = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
          for (int i = 0; i < kCopies; ++i) {
            const std::string name = "c" + std::to_string(i) + ".exe";
            if (name == large) continue;
            const std::string path = dir / ("tree/" + name);
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);  // never creates a deleted one anew
            if (fd < 0) continue;
            ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
            ::close(fd);
            rewritten.push_back(path);
          }
        });
    EXPECT_EQ(run.exit_code, 10);
    EXPECT_FALSE(rewritten.empty()) << "every copy was deleted before the rewrite: the test proves nothing";
    for (const std::string& path : rewritten) {
      ASSERT_TRUE(Exists(path)) << path << " was deleted with content that no database knows";
      EXPECT_EQ(ReadFile(path), other) << path;
    }
  }
}

// Two names of one copy: deleting (or moving) the first moves the change
// time of the second, whose bytes stay what was read. The second goes
// with its twin, after its bytes are read again; a copy whose only change
// is a new mode goes the same way. A rewritten one stays (above).
TEST(SafetyE2E, ASecondNameOfACopyGoesWithItsTwin) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"deleted", {"-File", "-Del"}},
      {"deleted without File", {"-Del"}},
      {"moved aside", {"-File", "-Del", "-Move=aside"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "orig/a.exe", Content(1));
    ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
    WriteFile(dir / "tree/copy.exe", Content(1));
    fs::create_hard_link(dir / "tree/copy.exe", dir / "tree/twin.exe");
    std::vector<std::string> arguments = c.options;
    arguments.push_back("tree");
    const RunResult run = RunKyt(arguments, {.working_directory = dir.path()});
    EXPECT_EQ(run.exit_code, 10) << run.output;
    EXPECT_EQ(run.output.find("file changed"), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(dir / "tree/copy.exe")) << run.output;
    EXPECT_FALSE(Exists(dir / "tree/twin.exe")) << run.output;
    EXPECT_EQ(ReadFile(dir / "orig/a.exe"), Content(1));
    EXPECT_NE(run.output.find("Files deleted ............................          2"), std::string::npos)
        << run.output;
  }
}

// ---- The run's own files, Exdir and path arguments as the kernel sees them ----

TEST(SafetyE2E, TheRunsOwnFilesAreKnownThroughALinkedDirectory) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) WriteFile(dir / ("real/f" + std::to_string(i) + ".exe"), Content(i));
  fs::create_directory_symlink("real", dir / "link");
  const std::vector<std::string> run_files = {"-Base=link/kyt.dat", "-Log=link/KYT.LOG"};
  std::vector<std::string> add = run_files;
  add.insert(add.end(), {"-Add", "-All", "real"});
  RunResult added = RunKyt(add, {.working_directory = dir.path()});
  EXPECT_TRUE(Contains(added.output, "Files added to the database ..............          3")) << added.output;
  EXPECT_FALSE(Contains(ReadFile(dir / "real/kyt.lst"), "kyt.dat"));
  EXPECT_FALSE(Contains(ReadFile(dir / "real/kyt.lst"), "KYT.LOG"));

  std::vector<std::string> renumber = run_files;
  renumber.insert(renumber.end(), {"-Add", "-Renumber", "real"});
  RunResult renumbered = RunKyt(renumber, {.working_directory = dir.path()});
  for (const char* name : {"kyt.dat", "kyt.lst", "KYT.LOG"})
    EXPECT_TRUE(fs::is_regular_file(dir / ("real/" + std::string(name)))) << name << "\n" << renumbered.output;
}

TEST(SafetyE2E, ExdirExcludesTheDirectoryItNamesThroughALink) {
  TempDir dir;
  WriteFile(dir / "orig/a.exe", Content(1));
  WriteFile(dir / "real/s/keep/a.exe", Content(1));
  WriteFile(dir / "real/s/a.exe", Content(1));
  fs::create_directory_symlink(dir / "real", dir / "w");
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  RunResult result = RunKyt({"-Del", "-Exdir=" + dir / "w/s/keep", "real"}, {.working_directory = dir.path()});
  EXPECT_TRUE(Exists(dir / "real/s/keep/a.exe")) << result.output;
  EXPECT_FALSE(Exists(dir / "real/s/a.exe")) << result.output;
}

TEST(SafetyE2E, PathArgumentsResolveAsTheKernelResolvesThem) {
  TempDir dir;
  WriteFile(dir / "orig/a.exe", Content(1));
  WriteFile(dir / "big/samples/keep.txt", "x");
  WriteFile(dir / "big/incoming/a.exe", Content(1));
  WriteFile(dir / "home/incoming/a.exe", Content(1));
  fs::create_directory_symlink(dir / "big/samples", dir / "home/samples");
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  RunResult result = RunKyt({"-Del", "home/samples/../incoming"}, {.working_directory = dir.path()});
  // ls, rm and find take big/incoming; so does kyt.
  EXPECT_FALSE(Exists(dir / "big/incoming/a.exe")) << result.output;
  EXPECT_TRUE(Exists(dir / "home/incoming/a.exe")) << result.output;
}

}  // namespace
}  // namespace kyt::testing
