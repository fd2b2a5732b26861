// End-to-end tests of the database on a PostgreSQL server: the built kyt
// against a throwaway cluster, its exact output, the rows it stores and its
// exit codes. The weeding cases that mean the same for both kinds of
// database run against both.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "console/format.h"
#include "e2e/expected_text.h"
#include "e2e/weeding_text.h"
#include "engine/database.h"
#include "engine/hash_entries.h"
#include "engine/sha256.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/pg_client.h"
#include "support/forged_content.h"
#include "support/pg_server.h"
#include "support/records.h"
#include "support/run_kyt.h"
#include "support/server_tables.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

int CountContaining(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::string NameColumn(const std::string& name) {
  std::string shown = Shorten(name, 41);
  shown.resize(46, ' ');
  return shown;
}

// The server both ways: the whole table loaded at the start, or the keys
// of the files read looked up as they are needed.
enum class Kind { kFiles, kServer, kServerLazy };
std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kFiles:
      return "Files";
    case Kind::kServer:
      return "Server";
    case Kind::kServerLazy:
      return "ServerLazy";
  }
  return "";
}
void PrintTo(Kind kind, std::ostream* out) { *out << KindName(kind); }

// One database of either kind, as a run names it and shows it.
struct Database {
  Kind kind;
  std::string base;        // the Base value
  std::string shown;       // the checksum database in the start lines
  std::string list_shown;  // the filename database in the start lines
  std::string server_database;

  // How a run in `dir` uses the database (the server: which way).
  RunOptions In(const TempDir& dir) const {
    RunOptions options{.working_directory = dir.path()};
    if (kind != Kind::kFiles)
      options.environment["KYT_SERVER_LAZY_RECORDS"] = kind == Kind::kServerLazy ? "0" : "999999999999";
    return options;
  }

  // The originals' names in record order, the creation line first.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (kind != Kind::kFiles) {
      for (const auto& row : SharedServer().Query(server_database, "SELECT name FROM kyt_records ORDER BY number"))
        names.push_back(row[0]);
      return names;
    }
    int64_t n = 0;
    for (std::string line : Lines(ReadFile(list_shown))) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      names.push_back(ParseNameLine(line, ++n).name);
    }
    return names;
  }
};

Database MakeDatabase(Kind kind, const TempDir& dir) {
  if (kind == Kind::kFiles) return {kind, dir / "team.dat", dir / "team.dat", dir / "team.lst", ""};
  const std::string name = SharedServer().NewDatabase();
  const std::string uri = SharedServer().SocketUri(name);
  return {kind, uri, uri, uri, name};
}

// The lines from the banner to the scan line of a run on one path.
std::vector<std::string> StartLines(const std::string& command_line, const Database& database, int64_t entries,
                                    bool created, const std::string& path) {
  std::vector<std::string> lines = Concat(BannerLines(), {
      "",
      kBullet + "Commandline: " + command_line,
      kBullet + "Creating hash tables using 3.932.159 bytes memory for 25.165.808 entries!",
  });
  if (created) lines.push_back(kBullet + "Database does not exists: Creating an empty database for adding new files!");
  return Concat(lines, {
      kBullet + "Checksum database used = " + database.shown + ", " + GroupThousands(entries) + " entries",
      kBullet + "Filename database used = " + database.list_shown,
      "",
      Header(Shorten(path, 22) + "  (Executables, Images, MS-Office, Sources)"),
      kBullet + "Scan started at DATE  [TIME]",
  });
}

std::string Joined(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& token : tokens) text += (text.empty() ? "" : " ") + token;
  return text;
}

class BothKindsE2E : public ::testing::TestWithParam<Kind> {};

const std::string kAlpha = "alpha sample content";
const std::string kBeta = "beta, another sample";

// Weeding a tree of copies against a database that holds orig/a.exe: the
// same reports, files and exit codes from either kind of database.
TEST_P(BothKindsE2E, WeedingCasesMeanTheSame) {
  TempDir dir;
  const Database database = MakeDatabase(GetParam(), dir);
  const std::string original = dir / "orig/a.exe";
  WriteFile(original, kAlpha);
  const std::vector<std::string> add = {"-Add", "-Base=" + database.base, "orig"};
  RunResult first = RunKyt(add, database.In(dir));
  EXPECT_EQ(Lines(MaskClock(first.output)),
            Concat(StartLines(Joined(add), database, 1, true, dir / "orig"), Statistics(1, 1, 1, 0, 1, 0)));
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(database.Names(), (std::vector<std::string>{CreationLine(LongDateText(LocalNow())), original}));

  const std::string copy = dir / "copies/b.exe";
  const std::string fresh = dir / "copies/new.exe";
  const std::string sums = Sums(kAlpha);
  const std::string details = "20, CRC=" + sums;
  const std::string original_column = (original + std::string(41, ' ')).substr(0, 41);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> report;  // the lines of b.exe's report
    bool copy_deleted;
    bool fresh_added;
  };
  const std::vector<Case> cases = {
      {"plain", {}, {NameColumn(copy) + "DUP:  2, 20, CRC=" + sums.substr(0, 8) + kWouldBeDeleted}, false, false},
      {"File", {"-File"}, FileReport(copy, kAlpha, 2, original, kWouldBeDeleted), false, false},
      {"FileShort",
       {"-FileShort"},
       {NameColumn(copy) + "20, CRC=" + sums.substr(0, 8) + ", DUP:  2", " ->  " + original + kWouldBeDeleted},
       false,
       false},
      {"FC",
       {"-FC"},
       {NameColumn(copy) + "DUP:  2, 20, CRC=" + sums.substr(0, 8), " ->  " + original_column + details + "(1:1)" + kWouldBeDeleted},
       false,
       false},
      {"File Del", {"-File", "-Del"}, FileReport(copy, kAlpha, 2, original), true, false},
      {"Add File", {"-Add", "-File"}, FileReport(copy, kAlpha, 2, original, kWouldBeDeleted), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "copies");
    WriteFile(copy, kAlpha);
    WriteFile(fresh, kBeta);
    // The new file is checked only with Add: listing order decides where it stands.
    std::vector<std::string> arguments = c.options;
    arguments.push_back("-Base=" + database.base);
    arguments.push_back("copies");
    RunResult run = RunKyt(arguments, database.In(dir));
    const int64_t entries = static_cast<int64_t>(database.Names().size()) - (c.fresh_added ? 1 : 0);
    const std::vector<std::string> expected =
        Concat(Concat(StartLines(Joined(arguments), database, entries, false, dir / "copies"), c.report),
               Statistics(2, 1, 2, 1, c.fresh_added ? 1 : 0, c.copy_deleted ? 1 : 0, 20, 20, c.copy_deleted));
    EXPECT_EQ(Lines(MaskClock(run.output)), expected);
    EXPECT_EQ(run.exit_code, 10);
    EXPECT_EQ(Exists(copy), !c.copy_deleted);
    EXPECT_TRUE(Exists(fresh));
    if (c.fresh_added) {
      EXPECT_EQ(database.Names().back(), fresh);
    }
  }

  // With File the original itself is not reported, and Del leaves it.
  RunResult again = RunKyt({"-File", "-Del", "-Base=" + database.base, "orig"}, database.In(dir));
  EXPECT_EQ(CountContaining(again.output, "DUP:"), 0) << again.output;
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(Exists(original));
}

// Without -File or -FC a file is no duplicate of its own record either:
// the collection weeded against itself keeps every file and finds nothing,
// a second name of an added file is kept as the same file, and a copy
// elsewhere is a duplicate as ever.
TEST_P(BothKindsE2E, PlainModeNeverTakesAFileForADuplicateOfItself) {
  TempDir dir;
  const Database database = MakeDatabase(GetParam(), dir);
  const std::string original = dir / "coll/a.exe";
  const std::string beta = dir / "coll/b.exe";
  WriteFile(original, kAlpha);
  WriteFile(beta, kBeta);
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + database.base, "coll"}, database.In(dir)).exit_code, 0);
  const std::vector<std::string> names = database.Names();
  ASSERT_EQ(names.size(), 3u);
  const std::string link = dir / "other/a-link.exe";
  const std::string copy = dir / "other/a-copy.exe";
  const std::string duplicate = "DUP:  2, 20, CRC=" + Sums(kAlpha).substr(0, 8);
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string path;       // the tree weeded: "coll" or "other"
    std::string in_other;   // the file made in other/: "", `link` or `copy`
    std::vector<std::string> report;
    int duplicates;
    int deleted;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"the collection itself, Del", {"-Del"}, "coll", "", {}, 0, 0, 0},
      {"the collection itself", {}, "coll", "", {}, 0, 0, 0},
      {"the collection itself, Add", {"-Add"}, "coll", "", {}, 0, 0, 0},
      {"a second name of an added file, Del", {"-Del"}, "other", link,
       {NameColumn(link) + duplicate + " (kept: same file)"}, 1, 0, 10},
      {"a second name of an added file", {}, "other", link,
       {NameColumn(link) + duplicate + " (would be kept: same file)"}, 1, 0, 10},
      {"a copy, Del", {"-Del"}, "other", copy, {NameColumn(copy) + duplicate}, 1, 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "other");
    fs::create_directories(dir / "other");
    if (c.in_other == link) {
      std::error_code error;
      fs::create_hard_link(original, link, error);
      ASSERT_FALSE(error) << error.message();
    }
    if (c.in_other == copy) WriteFile(copy, kAlpha);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("-Base=" + database.base);
    arguments.push_back(c.path);
    const RunResult run = RunKyt(arguments, database.In(dir));
    const int files = c.path == "coll" ? 2 : 1;
    EXPECT_EQ(Lines(MaskClock(run.output)),
              Concat(Concat(StartLines(Joined(arguments), database, 3, false, dir / c.path), c.report),
                     Statistics(files, 1, files, c.duplicates, 0, c.deleted, 20 * c.duplicates, 20 * c.deleted,
                                /*deleting=*/c.deleted > 0)));
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(Exists(original));
    EXPECT_TRUE(Exists(beta));
    if (!c.in_other.empty()) {
      EXPECT_EQ(Exists(c.in_other), c.deleted == 0);
    }
    EXPECT_EQ(database.Names(), names);
  }
}

// An empty file is a duplicate of record 1, the empty file's own record.
TEST_P(BothKindsE2E, EmptyFileIsRecordOne) {
  TempDir dir;
  const Database database = MakeDatabase(GetParam(), dir);
  WriteFile(dir / "tree/empty.com", "");
  RunResult run = RunKyt({"-Add", "-Base=" + database.base, "tree"}, database.In(dir));
  EXPECT_NE(run.output.find(NameColumn(dir / "tree/empty.com") + "DUP:  1, 0, CRC=00000000"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.exit_code, 10);
  EXPECT_EQ(database.Names().size(), 1u);
}

// Info loads, shows the start lines and ends with 0.
TEST_P(BothKindsE2E, InfoShowsTheDatabaseAndEndsWithZero) {
  TempDir dir;
  const Database database = MakeDatabase(GetParam(), dir);
  WriteFile(dir / "orig/a.exe", kAlpha);
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + database.base, "orig"}, database.In(dir)).exit_code, 0);
  RunResult info = RunKyt({"-Info", "-Base=" + database.base}, database.In(dir));
  std::vector<std::string> lines = Lines(info.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), kBullet + "Checksum database used = " + database.shown + ",   2 entries"),
            lines.end())
      << info.output;
  EXPECT_NE(info.output.find(Header("RCS Internal Information")), std::string::npos) << info.output;
  EXPECT_EQ(info.exit_code, 0);
}

// Either kind exports its records as a sha256sum list, without a path to
// walk: every record with a hash is a line that sha256sum -c checks the
// collection by, names with a blank, a backslash and a line feed
// included, and the records without one are counted.
TEST_P(BothKindsE2E, ExportsTheRecordsWithAHashForSha256sum) {
  TempDir dir;
  const Database database = MakeDatabase(GetParam(), dir);
  const std::vector<std::string> names = {"coll/with blank.exe", "coll/back\\slash.exe", "coll/line\nfeed.exe"};
  for (size_t i = 0; i < names.size(); ++i) WriteFile(dir / names[i], "sample " + std::to_string(i));
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + database.base, "coll"}, database.In(dir)).exit_code, 0);
  const RunResult exported =
      RunKyt({"-StdOut", "-Export=list.sha256", "-Base=" + database.base}, database.In(dir));
  EXPECT_EQ(exported.exit_code, 0) << exported.output;
  const std::string counts_start = kBullet + "Exported " + database.shown + " to " + (dir / "list.sha256") + ": ";
  const size_t at = exported.output.find(counts_start);
  ASSERT_NE(at, std::string::npos) << exported.output;
  int written = -1, without_hash = -1, without_name = -1;
  ASSERT_EQ(std::sscanf(exported.output.c_str() + at + counts_start.size(),
                        "%d records written, %d without a SHA-256, %d without a file name", &written, &without_hash,
                        &without_name),
            3)
      << exported.output;
  // The empty file's record names no file and has no hash.
  EXPECT_EQ(written + without_hash, 4) << exported.output;
  EXPECT_EQ(without_name, 0);
  // A server that keeps no hashes hands every record without one.
  if (GetParam() == Kind::kFiles) {
    EXPECT_EQ(written, 3);
  }
  const std::string list = ReadFile(dir / "list.sha256");
  EXPECT_EQ(static_cast<int>(Lines(list).size()), written);
  if (written > 0) {
    const RunResult checked =
        RunKyt({"-c", "list.sha256"}, {.working_directory = dir.path(), .binary = "/usr/bin/sha256sum"});
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    EXPECT_EQ(CountContaining(checked.output, ": OK\n"), written) << checked.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BothKindsE2E, ::testing::Values(Kind::kFiles, Kind::kServer, Kind::kServerLazy),
                         [](const ::testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

// A program large enough to forge another content of its key from.
std::string SampleProgram() {
  std::string program = "MZ sample program of the shared key, padded out ";
  for (size_t i = program.size(); i < 600; ++i) program.push_back(static_cast<char>((i * 11 + i / 7) & 0xFF));
  return program;
}

// The server's two ways give the same reports, files and exit codes, run
// after run: the weeding cases, a content that shares its key with a
// stored one, files added and met again in a second run, and a deletion.
TEST(ServerE2E, LoadingAndLookingUpKeysGiveTheSameRuns) {
  TempDir dir;
  const std::string program = SampleProgram();
  const std::string forged = ForgeSameChecksum(program);
  // The tree each step runs on, made afresh, and copies elsewhere of the
  // two files that adding the tree stores (no file is its own duplicate).
  auto make_tree = [&] {
    fs::remove_all(dir / "tree");
    WriteFile(dir / "tree/copy.exe", program);
    WriteFile(dir / "tree/forged.exe", forged);
    WriteFile(dir / "tree/fresh.exe", kBeta);
    WriteFile(dir / "tree/sub/alpha.exe", kAlpha);
    fs::remove_all(dir / "again");
    WriteFile(dir / "again/forged.exe", forged);
    WriteFile(dir / "again/fresh.exe", kBeta);
  };
  struct Step {
    std::string name;
    std::vector<std::string> options;
    std::string path;
  };
  const std::vector<Step> steps = {
      {"add the originals", {"-Add"}, "orig"},
      {"plain", {}, "tree"},
      {"File", {"-File"}, "tree"},
      {"FC", {"-FC"}, "tree"},
      {"File Del", {"-File", "-Del"}, "tree"},
      {"Add", {"-Add", "-File"}, "tree"},
      {"second run after adding", {}, "again"},
      {"the originals again", {"-File", "-Del"}, "orig"},
  };
  struct Outcome {
    std::vector<std::string> lines;
    int exit_code;
    std::vector<bool> left;  // the tree's files after the run
  };
  std::map<Kind, std::vector<Outcome>> outcomes;
  std::map<Kind, std::vector<std::string>> names;
  for (const Kind kind : {Kind::kServer, Kind::kServerLazy}) {
    SCOPED_TRACE(KindName(kind));
    const Database database = MakeDatabase(kind, dir);
    fs::remove_all(dir / "orig");
    WriteFile(dir / "orig/prog.exe", program);
    WriteFile(dir / "orig/alpha.exe", kAlpha);
    for (const Step& step : steps) {
      make_tree();
      std::vector<std::string> arguments = step.options;
      arguments.push_back("-Base=" + database.base);
      arguments.push_back(step.path);
      const RunResult run = RunKyt(arguments, database.In(dir));
      std::string output = MaskClock(run.output);
      for (size_t at = output.find(database.base); at != std::string::npos; at = output.find(database.base))
        output.replace(at, database.base.size(), "URI");
      std::vector<bool> left;
      for (const char* file : {"tree/copy.exe", "tree/forged.exe", "tree/fresh.exe", "tree/sub/alpha.exe"})
        left.push_back(Exists(dir / file));
      outcomes[kind].push_back({Lines(output), run.exit_code, left});
    }
    names[kind] = database.Names();
  }
  const std::vector<Outcome>& loaded = outcomes[Kind::kServer];
  const std::vector<Outcome>& looked_up = outcomes[Kind::kServerLazy];
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(looked_up[i].lines, loaded[i].lines);
    EXPECT_EQ(looked_up[i].exit_code, loaded[i].exit_code);
    EXPECT_EQ(looked_up[i].left, loaded[i].left);
  }
  EXPECT_EQ(names[Kind::kServerLazy], names[Kind::kServer]);
  // The steps show what they are meant to: the forged content named as
  // sharing the program's key, a copy deleted, the files added found again.
  const std::string plain = Joined(loaded[1].lines);
  EXPECT_NE(plain.find(dir / "tree/forged.exe" + " has the size and checksums of record 2"), std::string::npos)
      << plain;
  EXPECT_EQ(loaded[4].left, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(names[Kind::kServer].size(), 5u);  // the creation line, 2 originals, forged and fresh
  EXPECT_EQ(CountContaining(Joined(loaded[6].lines), "DUP:"), 2) << Joined(loaded[6].lines);
}

// A fresh database on the shared server, and its Base value.
struct ServerDatabase {
  std::string name = SharedServer().NewDatabase();
  std::string uri = SharedServer().SocketUri(name);
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    return SharedServer().Query(name, sql);
  }
};

// Names are bytes: quotes, backslashes, percent signs, line breaks and
// invalid UTF-8 are stored exactly and shown back in display form.
TEST(ServerE2E, NamesRoundTripAsBytes) {
  TempDir dir;
  ServerDatabase database;
  const std::vector<std::string> odd = {"it's \"quoted\".exe", "back\\slash.exe", "100%25 %s.exe",
                                        "line\nbreak.exe", "bad\xff\xfe utf8.exe", "x'); DROP TABLE kyt_records; --.exe"};
  const std::vector<std::string> odd_shown = {"it's \"quoted\".exe", "back\\\\slash.exe", "100%25 %s.exe",
                                              "line\\nbreak.exe", "bad\\xff\\xfe utf8.exe",
                                              "x'); DROP TABLE kyt_records; --.exe"};
  for (size_t i = 0; i < odd.size(); ++i) WriteFile(dir / ("orig/" + odd[i]), "content " + std::to_string(i));
  RunResult add = RunKyt({"-Add", "-Base=" + database.uri, "orig"}, {.working_directory = dir.path()});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  std::set<std::string> stored;
  for (const auto& row : database.Query("SELECT name FROM kyt_records WHERE number > 1")) stored.insert(row[0]);
  std::set<std::string> expected;
  for (const std::string& name : odd) expected.insert(dir / ("orig/" + name));
  EXPECT_EQ(stored, expected);

  for (size_t i = 0; i < odd.size(); ++i) WriteFile(dir / ("copies/" + std::to_string(i) + ".exe"), "content " + std::to_string(i));
  RunResult shown = RunKyt({"-FileShort", "-Base=" + database.uri, "copies"}, {.working_directory = dir.path()});
  for (const std::string& name : odd_shown)
    EXPECT_NE(shown.output.find(" ->  " + dir / ("orig/" + name) + kWouldBeDeleted + "\n"), std::string::npos)
        << name << shown.output;
  EXPECT_EQ(shown.exit_code, 10);
}

// The start lines and the log name the database without the password, and
// the command line shows none either.
TEST(ServerE2E, PasswordIsNeverShownOrLogged) {
  TempDir dir;
  ServerDatabase database;
  const std::string password = ThrowawayServer::kPassword;
  const std::string uri = SharedServer().PasswordUri(database.name, password);
  WriteFile(dir / "orig/a.exe", kAlpha);
  WriteFile(dir / "orig/b.exe", kAlpha);
  RunResult run = RunKyt({"-Add", "-File", "-Log=" + (dir / "run.log"), "-Base=" + uri, "orig"},
                         {.working_directory = dir.path()});
  const std::string shown = "postgresql://kyt@127.0.0.1:" + std::to_string(SharedServer().port()) + "/" + database.name;
  EXPECT_NE(run.output.find(kBullet + "Checksum database used = " + shown + ",   1 entries"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("-Base=" + shown + " orig"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(password), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(dir / "run.log").find(password), std::string::npos);
  EXPECT_EQ(run.exit_code, 10);

  // The password as a parameter, from the environment variable: the same.
  RunResult from_environment = RunKyt({"-File", "orig"}, {.working_directory = dir.path(),
      .environment = {{"KYT", "-Base=postgresql://kyt@127.0.0.1:" + std::to_string(SharedServer().port()) + "/" +
                                  database.name + "?password=" + password}}});
  EXPECT_EQ(from_environment.output.find(password), std::string::npos) << from_environment.output;
  EXPECT_NE(from_environment.output.find("?password= "), std::string::npos) << from_environment.output;
  EXPECT_EQ(from_environment.exit_code, 10);
}

// Passwords holding the characters that end parts of a URI ('?', '&', ':',
// '@', '%'): neither the console, nor the log, nor the JSON report holds
// any piece of them, whether the server refuses the run or takes it.
TEST(ServerE2E, PasswordsOfAnyCharactersAreNeverShown) {
  TempDir dir;
  WriteFile(dir / "tree/a.exe", kAlpha);
  WriteFile(dir / "tree/b.exe", kAlpha);
  auto expect_hidden = [&](const RunResult& run, const std::vector<std::string>& pieces) {
    const std::string log = ReadFile(dir / "run.log");
    const std::string report = Exists(dir / "run.jsonl") ? ReadFile(dir / "run.jsonl") : "";
    for (const std::string& piece : pieces) {
      EXPECT_EQ(run.output.find(piece), std::string::npos) << piece << "\n" << run.output;
      EXPECT_EQ(log.find(piece), std::string::npos) << piece << "\n" << log;
      EXPECT_EQ(report.find(piece), std::string::npos) << piece << "\n" << report;
    }
  };
  auto has_line = [](const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const std::string nowhere = "host=" + (dir / "nowhere") + "&port=1";
  struct Case {
    std::string name;
    std::string uri;
    std::string shown;                // the URI in the error line
    std::vector<std::string> pieces;  // none of them may be shown
  };
  const std::vector<Case> refused = {
      {"? in the password", "postgresql://kyt:pa?ss99Q@/postgres?" + nowhere,
       "postgresql://kyt@/postgres?" + nowhere, {"pa?ss99Q", "ss99Q"}},
      {"& in the password", "postgresql://kyt:Amp&Tail77@/postgres?" + nowhere,
       "postgresql://kyt@/postgres?" + nowhere, {"Amp&Tail77", "Tail77"}},
      {": and an encoded ? in the password", "postgresql://kyt:Col:on%3Fenc@/postgres?" + nowhere,
       "postgresql://kyt@/postgres?" + nowhere, {"Col:on", "on%3Fenc", "on?enc"}},
      {"raw @ in the password", "postgresql://kyt:RawPw@Tail99@/postgres?" + nowhere,
       "postgresql://kyt@/postgres?" + nowhere, {"RawPw", "Tail99"}},
      {"raw & in a password parameter", "postgresql:///postgres?" + nowhere + "&password=ParPw&Tail88",
       "postgresql:///postgres?" + nowhere + "&password=", {"ParPw", "Tail88"}},
      {"several password parameters",
       "postgresql://kyt@/postgres?" + nowhere + "&sslpassword=SslPw42&password=ParPw42",
       "postgresql://kyt@/postgres?" + nowhere + "&sslpassword=&password=", {"SslPw42", "ParPw42"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RunResult run = RunKyt({"-Log=run.log", "-Json=run.jsonl", "-Base=" + c.uri, "tree"},
                           {.working_directory = dir.path(), .kill_after_seconds = 60});
    EXPECT_TRUE(has_line(run.output, kBullet + "Commandline: -Log=run.log -Json=run.jsonl -Base=" + c.shown + " tree"))
        << run.output;
    EXPECT_NE(run.output.find(kBullet + "ERROR: Can not connect to the database server " + c.shown + ": "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.exit_code, 3);
    expect_hidden(run, c.pieces);
  }

  // A role whose password holds them all (the '@' and '%' encoded, as a URI
  // must write them), on a database it owns: the run goes through.
  ServerDatabase database;
  const std::string role = "qa_" + database.name;
  database.Query("CREATE ROLE " + role + " LOGIN PASSWORD 'pa?ss&99:x@y%z'");
  database.Query("ALTER DATABASE " + database.name + " OWNER TO " + role);
  const std::string place = "127.0.0.1:" + std::to_string(SharedServer().port()) + "/" + database.name;
  const std::string uri = "postgresql://" + role + ":pa?ss&99:x%40y%25z@" + place;
  const std::string shown = "postgresql://" + role + "@" + place;
  RunResult run = RunKyt({"-Add", "-File", "-Log=run.log", "-Json=run.jsonl", "-Base=" + uri, "tree"},
                         {.working_directory = dir.path(), .kill_after_seconds = 60});
  EXPECT_EQ(run.exit_code, 10) << run.output;
  EXPECT_TRUE(has_line(run.output, kBullet + "Checksum database used = " + shown + ",   1 entries")) << run.output;
  EXPECT_TRUE(has_line(run.output, kBullet + "Filename database used = " + shown)) << run.output;
  EXPECT_TRUE(has_line(ReadFile(dir / "run.log"), kBullet + "Filename database used = " + shown));
  EXPECT_NE(ReadFile(dir / "run.jsonl").find("\"event\":\"end\""), std::string::npos);
  expect_hidden(run, {"pa?ss", "ss&99", "99:x", "x%40y", "x@y", "y%25z", "y%z"});
}

// A server that cannot be used stops the run with exit code 3 before the
// tree is touched, with a message that names the reason and no password.
TEST(ServerE2E, UnusableServerStopsBeforeTheTree) {
  TempDir dir;
  ServerDatabase database;
  database.Query("CREATE TABLE kyt_records (id integer, path text)");
  const std::string port = std::to_string(SharedServer().port());
  struct Case {
    std::string name;
    std::string uri;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"wrong password", SharedServer().PasswordUri(database.name, "wrong-Sesame"),
       kBullet + "ERROR: Can not connect to the database server postgresql://kyt@127.0.0.1:" + port + "/" +
           database.name + ": "},
      {"nobody listening", "postgresql://kyt:Sesame-9@/postgres?host=" + (dir / "nowhere") + "&port=1",
       kBullet + "ERROR: Can not connect to the database server postgresql://kyt@/postgres?host=" +
           (dir / "nowhere") + "&port=1: "},
      {"bad URI", "postgresql://kyt:Sesame-9@/postgres?no_such_parameter=1",
       kBullet + "ERROR: Can not connect to the database server postgresql://kyt@/postgres?no_such_parameter=1: "},
      {"foreign table", database.uri,
       kBullet + "ERROR: Table kyt_records on the database server was not made by kyt: its columns are id integer, "
                 "path text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "tree/a.exe", kAlpha);
    WriteFile(dir / "tree/b.exe", kAlpha);
    RunResult run = RunKyt({"-Add", "-Del", "-Base=" + c.uri, "tree"}, {.working_directory = dir.path(),
                                                                        .kill_after_seconds = 60});
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, c.message_start.size()), c.message_start) << run.output;
    EXPECT_EQ(run.output.find("Sesame"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Scan started"), std::string::npos) << run.output;
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(Exists(dir / "tree/a.exe") && Exists(dir / "tree/b.exe"));
  }
  EXPECT_EQ(database.Query("SELECT count(*)::text FROM kyt_records")[0][0], "0");
}

// A missing table is like a missing database file: without Add, a warning,
// the failure said aloud, no entries, nothing created, exit code 6; with
// Add by a role that may not create it, the warning says why and every
// append is reported, none counted.
TEST(ServerE2E, MissingTableLoadsNothing) {
  TempDir dir;
  ServerDatabase database;
  WriteFile(dir / "tree/a.exe", kAlpha);
  RunResult run = RunKyt({"-Base=" + database.uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_NE(run.output.find("WARNING (SERVER): table kyt_records does not exist\n" + kBullet + "DATABASE FOPEN ERROR!\n" +
                            kBullet + "ERROR: The database " + database.uri +
                            " does not exist; -Add creates it! Nothing was weeded against it.\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(",   0 entries"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 6);
  EXPECT_TRUE(database.Query("SELECT to_regclass('kyt_records')::text")[0][0].empty());

  // A role that may not create tables: Add says why, and nothing is added.
  database.Query("CREATE ROLE reader LOGIN");
  std::string reader_uri = database.uri;
  reader_uri.replace(reader_uri.find("kyt@"), 4, "reader@");
  RunResult refused = RunKyt({"-Add", "-Base=" + reader_uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_NE(refused.output.find("WARNING (SERVER): ERROR:  permission denied for schema public"), std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("ERROR: Can not add " + (dir / "tree/a.exe") + " to the database! Code=5"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Files added to the database"), std::string::npos) << refused.output;
}

// An original another machine added cannot be checked from here: the
// duplicate is reported as on that machine and kept; FC withdraws it.
TEST(ServerE2E, OriginalOnAnotherMachineIsKept) {
  TempDir dir;
  ServerDatabase database;
  WriteFile(dir / "seed/empty.com", "");
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + database.uri, "seed"}, {.working_directory = dir.path()}).exit_code, 10);
  const std::string sums = Sums(kAlpha);
  const uint32_t crc = static_cast<uint32_t>(std::stoul(sums.substr(0, 8), nullptr, 16));
  const uint32_t head = static_cast<uint32_t>(std::stoul(sums.substr(9, 8), nullptr, 16));
  // As kyt on that machine stores it: the row, and its key block.
  database.Query("WITH r AS (INSERT INTO kyt_records (number, size, crc, head_sum, name, machine) VALUES "
                 "(nextval('kyt_records_number'), 20, " + std::to_string(static_cast<int32_t>(crc)) + ", " +
                 std::to_string(static_cast<int32_t>(head)) + ", '/far/away/a.exe'::bytea, 'far-away') "
                 "RETURNING number, size, crc, head_sum) INSERT INTO kyt_records_keys SELECT number, "
                 "int8send(number) || int4send(size) || int4send(crc) || int4send(head_sum) FROM r");
  const std::string copy = dir / "tree/b.exe";
  WriteFile(copy, kAlpha);
  RunResult kept = RunKyt({"-File", "-Del", "-Base=" + database.uri, "tree"}, {.working_directory = dir.path()});
  const std::string column = (std::string("/far/away/a.exe") + std::string(41, ' ')).substr(0, 41);
  std::vector<std::string> lines = Lines(kept.output);
  const std::vector<std::string> report = {
      NameColumn(copy) + "20, CRC=" + sums.substr(0, 8) + ", DUP:  2",
      " ->  " + column + "20, CRC=" + sums + " (on far-away) (kept: original on another machine)"};
  EXPECT_NE(std::search(lines.begin(), lines.end(), report.begin(), report.end()), lines.end()) << kept.output;
  EXPECT_EQ(kept.exit_code, 10);
  EXPECT_TRUE(Exists(copy));

  RunResult compared = RunKyt({"-FC", "-Del", "-Base=" + database.uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_EQ(CountContaining(compared.output, "DUP:"), 0) << compared.output;
  EXPECT_EQ(compared.exit_code, 0);
  EXPECT_TRUE(Exists(copy));
}

// Several runs add overlapping trees at once, to a database none of them
// has made yet: one makes it, each content is stored once, and what a run
// lost to another it reports as a duplicate.
TEST(ServerE2E, ConcurrentAddersStoreEachContentOnce) {
  TempDir dir;
  ServerDatabase database;
  constexpr int kRuns = 4;
  constexpr int kContents = 600;
  // Tree r holds contents r * 100 up to r * 100 + 299: neighbours share 200.
  int files = 0;
  for (int r = 0; r < kRuns; ++r) {
    for (int c = r * 100; c < r * 100 + 300 && c < kContents; ++c, ++files)
      WriteFile(dir / ("tree" + std::to_string(r) + "/f" + std::to_string(c) + ".exe"), "shared content " + std::to_string(c));
  }
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int r = 0; r < kRuns; ++r)
    runs.emplace_back([&, r] {
      results[r] = RunKyt({"-Add", "-Base=" + database.uri, "tree" + std::to_string(r)},
                          {.working_directory = dir.path(), .kill_after_seconds = 120});
    });
  for (std::thread& run : runs) run.join();

  auto figure = [](const std::string& output, const std::string& label) {
    const size_t at = output.find(label);
    if (at == std::string::npos) return 0;
    std::string digits;
    for (char c : output.substr(at + label.size(), 11))
      if (c >= '0' && c <= '9') digits += c;
    return digits.empty() ? 0 : std::stoi(digits);
  };
  int added = 0;
  int reported = 0;
  int created = 0;
  for (const RunResult& result : results) {
    created += CountContaining(result.output, "Database does not exists");
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 10) << result.output;
    const int run_added = figure(result.output, "Files added to the database .............. ");
    const int run_duplicates = figure(result.output, "Duplicate files .......................... ");
    const int run_checked = figure(result.output, "Files checked ............................ ");
    EXPECT_EQ(run_added + run_duplicates, run_checked) << result.output;
    EXPECT_EQ(CountContaining(result.output, "DUP:"), run_duplicates) << result.output;
    added += run_added;
    reported += run_duplicates;
  }
  EXPECT_EQ(created, 1);  // one of them made the table, the others found it
  EXPECT_EQ(added, kContents);
  EXPECT_EQ(added + reported, files);
  const auto counts = database.Query(
      "SELECT count(*)::text, count(DISTINCT (size, crc, head_sum))::text FROM kyt_records");
  EXPECT_EQ(counts[0][0], std::to_string(kContents + 1));
  EXPECT_EQ(counts[0][1], std::to_string(kContents + 1));
}

// A schema named through options=-c search_path: the tables are made and
// found there, and nowhere else.
TEST(ServerE2E, SchemaFromSearchPath) {
  TempDir dir;
  ServerDatabase database;
  database.Query("CREATE SCHEMA team_space");
  const std::string uri = database.uri + "&options=-c%20search_path%3Dteam_space";
  WriteFile(dir / "tree/a.exe", kAlpha);
  WriteFile(dir / "tree/b.exe", kAlpha);
  RunResult add = RunKyt({"-Add", "-Base=" + uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_EQ(add.exit_code, 10) << add.output;
  EXPECT_EQ(database.Query("SELECT count(*)::text FROM team_space.kyt_records")[0][0], "2");
  EXPECT_TRUE(database.Query("SELECT to_regclass('public.kyt_records')::text")[0][0].empty());
  RunResult again = RunKyt({"-Base=" + uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_NE(again.output.find(",   2 entries"), std::string::npos) << again.output;
}

// Uniq weeds against its scratch file database even when Base names a
// server: the server is not touched, the scratch pair is removed.
TEST(ServerE2E, UniqKeepsItsScratchFileDatabase) {
  TempDir dir;
  TempDir scratch;
  ServerDatabase database;
  WriteFile(dir / "work/a.exe", kAlpha);
  WriteFile(dir / "work/b.exe", kAlpha);
  RunResult run = RunKyt({"-Uniq", "-Base=" + database.uri},
                         {.working_directory = dir / "work", .environment = {{"TMPDIR", scratch.path()}}});
  EXPECT_EQ(run.exit_code, 10) << run.output;
  EXPECT_NE(run.output.find(kBullet + "Checksum database used = " + scratch.path() + "/kyt_"), std::string::npos)
      << run.output;
  EXPECT_NE(Exists(dir / "work/a.exe"), Exists(dir / "work/b.exe"));  // one of the two is deleted
  EXPECT_TRUE(database.Query("SELECT to_regclass('kyt_records')::text")[0][0].empty());
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// JPG keeps its own table on the server, as it keeps its own files.
TEST(ServerE2E, JpgHasItsOwnTable) {
  TempDir dir;
  ServerDatabase database;
  WriteFile(dir / "tree/photo.jpg", "not really a picture");
  WriteFile(dir / "tree/tool.exe", kAlpha);
  RunResult run = RunKyt({"-JPG", "-Add", "-Base=" + database.uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_NE(run.output.find(kBullet + "Database does not exists"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 0);
  const auto names = database.Query("SELECT name FROM kyt_jpg_records ORDER BY number");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1][0], dir / "tree/photo.jpg");
  EXPECT_TRUE(database.Query("SELECT to_regclass('kyt_records')::text")[0][0].empty());
}

// A server that stops answering without closing its socket holds a run
// no longer than its statement timeout and a little more: the names then
// unavailable keep their duplicates, and the run ends with its statistics.
TEST(ServerE2E, FrozenServerDoesNotHang) {
  TempDir dir;
  ThrowawayServer server;
  const std::string uri = server.SocketUri(server.NewDatabase()) + "&options=-c%20statement_timeout%3D1s";
  WriteFile(dir / "orig/a.exe", kAlpha);
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + uri, "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  // Enough reports to fill the pipe: the run waits on its output while the
  // server freezes, and meets the frozen server when it goes on.
  constexpr int kCopies = 1000;
  for (int i = 0; i < kCopies; ++i) WriteFile(dir / ("tree/c" + std::to_string(i) + ".exe"), kAlpha);
  const double start = MonotonicSeconds();
  RunResult run = RunKytAndAct({"-File", "-Del", "-Base=" + uri, "tree"},
                               {.working_directory = dir.path(), .kill_after_seconds = 60}, "Scan started",
                               [&] { server.Freeze(true); });
  const double seconds = MonotonicSeconds() - start;
  server.Freeze(false);
  EXPECT_EQ(run.exit_code, 10);
  EXPECT_LT(seconds, 30);
  int kept = 0;
  for (int i = 0; i < kCopies; ++i) kept += Exists(dir / ("tree/c" + std::to_string(i) + ".exe"));
  EXPECT_GT(kept, 0);
  EXPECT_EQ(CountContaining(run.output, "Name not available from the database server! Record:  2 (kept: original unknown)"),
            kept);
  EXPECT_NE(run.output.find(Header("Weeding finished! Have a virus free time!")), std::string::npos);
}

// Merge moves records between the kinds both ways, in the source's order,
// skipping what the target holds already; names come across as bytes.
TEST(ServerE2E, MergeBothWays) {
  TempDir dir;
  ServerDatabase team;
  const std::string odd_name = "odd\nname\xff %25.exe";
  WriteFile(dir / "local/a.exe", "content a");
  WriteFile(dir / "local/b.exe", "content b");
  WriteFile(dir / ("local/" + odd_name), "content c");
  WriteFile(dir / "local/copy-of-a.exe", "content a");
  RunResult local = RunKyt({"-Add", "-Base=" + (dir / "local.dat"), "local"}, {.working_directory = dir.path()});
  ASSERT_EQ(local.exit_code, 10) << local.output;
  // The team already holds b's content, under another machine's name.
  WriteFile(dir / "team/b-elsewhere.exe", "content b");
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + team.uri, "team"}, {.working_directory = dir.path()}).exit_code, 0);

  RunResult up = RunKyt({"-Merge=" + (dir / "local.dat"), "-Base=" + team.uri}, {.working_directory = dir.path()});
  EXPECT_NE(up.output.find(kBullet + "Merged " + (dir / "local.dat") + ": 4 records read, 2 added, 2 already known\n"),
            std::string::npos)
      << up.output;
  EXPECT_EQ(up.exit_code, 0);
  std::vector<std::string> local_names;  // the local names in record order, less the creation line
  int64_t n = 0;
  for (std::string line : Lines(ReadFile(dir / "local.lst"))) {
    line.pop_back();
    if (++n > 1) local_names.push_back(ParseNameLine(line, n).name);
  }
  ASSERT_EQ(local_names.size(), 3u);
  std::vector<std::string> expected_team = {dir / "team/b-elsewhere.exe"};
  for (const std::string& name : local_names)
    if (name != dir / "local/b.exe") expected_team.push_back(name);
  std::vector<std::string> team_names;
  for (const auto& row : team.Query("SELECT name FROM kyt_records WHERE number > 1 ORDER BY number"))
    team_names.push_back(row[0]);
  EXPECT_EQ(team_names, expected_team);

  // And home again, into a database that does not exist yet.
  RunResult home = RunKyt({"-Merge=" + team.uri, "-Base=" + (dir / "home.dat")}, {.working_directory = dir.path()});
  EXPECT_NE(home.output.find(kBullet + "Database does not exists"), std::string::npos) << home.output;
  EXPECT_NE(home.output.find(kBullet + "Merged " + team.uri + ": 4 records read, 3 added, 1 already known\n"),
            std::string::npos)
      << home.output;
  EXPECT_EQ(home.exit_code, 0);
  std::vector<std::string> home_names;
  n = 0;
  for (std::string line : Lines(ReadFile(dir / "home.lst"))) {
    line.pop_back();
    if (++n > 1) home_names.push_back(ParseNameLine(line, n).name);
  }
  EXPECT_EQ(home_names, expected_team);
  EXPECT_EQ(ReadFile(dir / "home.dat").size(), 4 * kRecordSize);

  // A source that cannot be read stops the run with 3.
  RunResult missing = RunKyt({"-Merge=" + (dir / "nothing.dat"), "-Base=" + team.uri}, {.working_directory = dir.path()});
  EXPECT_NE(missing.output.find(kBullet + "ERROR: Can not merge the database " + (dir / "nothing.dat") + ": "),
            std::string::npos)
      << missing.output;
  EXPECT_EQ(missing.exit_code, 3);
}

// The SHA-256 of each record in hexadecimal by the record's name ("none"
// for a record without one), the creation line left out.
std::map<std::string, std::string> HashesByName(const ServerDatabase& database) {
  std::map<std::string, std::string> hashes;
  for (const auto& row : database.Query("SELECT name, coalesce(encode(sha256, 'hex'), 'none') FROM kyt_records "
                                        "WHERE number > 1"))
    hashes[row[0]] = row[1];
  return hashes;
}

// A table made before hashes were kept: a run without Add weeds against it
// and leaves it as it is; the first run with Add upgrades it, with one line
// that says so, and stores the hashes of what it adds; the next run with
// Add finds nothing to upgrade.
TEST(ServerE2E, OldTableIsUpgradedByTheFirstAdd) {
  TempDir dir;
  ServerDatabase database;
  const std::string original = dir / "orig/a.exe";
  WriteFile(original, kAlpha);
  MakeTablesWithoutHashes(SharedServer(), database.name, {{original, RecordOf(kAlpha)}}, HostName());
  auto table = [&] {
    return database.Query("SELECT concat_ws(' ', number, size, crc, head_sum, encode(name, 'hex'), machine, added) "
                          "FROM kyt_records ORDER BY number");
  };
  auto constraints = [&] {
    return database.Query("SELECT conname::text FROM pg_constraint WHERE conrelid = 'kyt_records'::regclass "
                          "ORDER BY conname");
  };
  const auto table_before = table();
  const auto constraints_before = constraints();
  const std::string upgraded =
      kBullet + "Database upgraded: table kyt_records keeps the SHA-256 of each record from now on";

  WriteFile(dir / "copies/b.exe", kAlpha);
  WriteFile(dir / "copies/new.exe", kBeta);
  RunResult weeded = RunKyt({"-File", "-Base=" + database.uri, "copies"}, {.working_directory = dir.path()});
  EXPECT_EQ(weeded.exit_code, 10) << weeded.output;
  const std::vector<std::string> report = FileReport(dir / "copies/b.exe", kAlpha, 2, original, kWouldBeDeleted);
  const std::vector<std::string> weeded_lines = Lines(weeded.output);
  EXPECT_NE(std::search(weeded_lines.begin(), weeded_lines.end(), report.begin(), report.end()), weeded_lines.end())
      << weeded.output;
  EXPECT_EQ(weeded.output.find("upgraded"), std::string::npos) << weeded.output;
  EXPECT_EQ(table(), table_before);
  EXPECT_EQ(constraints(), constraints_before);
  EXPECT_TRUE(database.Query("SELECT attname::text FROM pg_attribute WHERE attrelid = 'kyt_records'::regclass "
                             "AND attname = 'sha256'").empty());

  RunResult added = RunKyt({"-Add", "-Base=" + database.uri, "copies"}, {.working_directory = dir.path()});
  EXPECT_EQ(added.exit_code, 10) << added.output;
  const std::vector<std::string> lines = Lines(added.output);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), upgraded), 1) << added.output;
  // Among the start lines, before the database is named.
  const auto upgraded_at = std::find(lines.begin(), lines.end(), upgraded);
  const auto named_at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind(kBullet + "Checksum database used = ", 0) == 0;
  });
  EXPECT_LT(upgraded_at, named_at) << added.output;
  EXPECT_EQ(constraints(), (std::vector<std::vector<std::string>>{{"kyt_records_content_key"}, {"kyt_records_pkey"}}));
  EXPECT_EQ(HashesByName(database), (std::map<std::string, std::string>{
                                        {original, "none"}, {dir / "copies/new.exe", HexOfDigest(Sha256Of(kBeta))}}));

  RunResult again = RunKyt({"-Add", "-Base=" + database.uri, "copies"}, {.working_directory = dir.path()});
  EXPECT_EQ(again.output.find("upgraded"), std::string::npos) << again.output;
  EXPECT_EQ(again.exit_code, 10) << again.output;
}

// A role that may add records but not alter the table cannot upgrade it:
// the run says why, weeds against the table as it is, and reports every
// file it could not add; the table stays as it was.
TEST(ServerE2E, OldTableThatCannotBeUpgradedIsWeededButNotAddedTo) {
  TempDir dir;
  ServerDatabase database;
  const std::string original = dir / "orig/a.exe";
  MakeTablesWithoutHashes(SharedServer(), database.name, {{original, RecordOf(kAlpha)}}, HostName());
  WriteFile(original, kAlpha);
  database.Query("CREATE ROLE adder LOGIN");
  database.Query("GRANT SELECT, INSERT, UPDATE ON kyt_records, kyt_records_keys TO adder");
  database.Query("GRANT USAGE ON SEQUENCE kyt_records_number TO adder");
  std::string adder_uri = database.uri;
  adder_uri.replace(adder_uri.find("kyt@"), 4, "adder@");
  WriteFile(dir / "tree/b.exe", kAlpha);
  WriteFile(dir / "tree/new.exe", kBeta);
  RunResult run = RunKyt({"-Add", "-File", "-Base=" + adder_uri, "tree"}, {.working_directory = dir.path()});
  EXPECT_NE(run.output.find("WARNING (SERVER): can not upgrade table kyt_records: ERROR:  must be owner of table "
                            "kyt_records\n"),
            std::string::npos)
      << run.output;
  const std::vector<std::string> report = FileReport(dir / "tree/b.exe", kAlpha, 2, original, kWouldBeDeleted);
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_NE(std::search(lines.begin(), lines.end(), report.begin(), report.end()), lines.end()) << run.output;
  EXPECT_NE(run.output.find("ERROR: Can not add " + (dir / "tree/new.exe") + " to the database! Code=5"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Files added to the database"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("upgraded:"), std::string::npos) << run.output;
  // The add that failed ends adding, and the run with the failure code.
  EXPECT_EQ(run.exit_code, 6);
  EXPECT_EQ(database.Query("SELECT count(*)::text FROM kyt_records")[0][0], "2");
  EXPECT_TRUE(database.Query("SELECT attname::text FROM pg_attribute WHERE attrelid = 'kyt_records'::regclass "
                             "AND attname = 'sha256'").empty());
}

// Another run is storing a record of the same key and another SHA-256 (its
// transaction still open) while this run adds its file: another content, so
// the run neither waits for it nor loses to it; both records are stored.
TEST(ServerE2E, AnotherContentOfTheSameKeyIsStoredBeside) {
  TempDir dir;
  ServerDatabase database;
  WriteFile(dir / "seed/empty.com", "");
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + database.uri, "seed"}, {.working_directory = dir.path()}).exit_code, 10);
  WriteFile(dir / "tree/b.exe", kBeta);
  PgConnection other;
  ASSERT_TRUE(other.Connect(database.uri, 10).ok());
  ASSERT_TRUE(other.Exec("BEGIN").ok());
  const Sha256Digest other_hash = Sha256Of("another content of the same key");
  ASSERT_NE(StoreRecordAsKyt(other, "/elsewhere/b.exe", RecordOf(kBeta), "elsewhere", other_hash), 0);

  RunResult result;
  std::atomic<bool> finished = false;
  std::thread run([&] {
    result = RunKyt({"-Add", "-Base=" + database.uri, "tree"}, {.working_directory = dir.path(),
                                                               .kill_after_seconds = 120});
    finished = true;
  });
  // A run that waits for the other row would wait until it is committed:
  // it is committed then, and the wait is counted against the run.
  bool waited = false;
  const double deadline = MonotonicSeconds() + 30;
  while (!finished && MonotonicSeconds() < deadline && !waited) {
    waited = database.Query("SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND "
                            "wait_event_type = 'Lock'")[0][0] != "0";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(other.Exec("COMMIT").ok());
  run.join();
  EXPECT_FALSE(waited) << "the run waited for another content's row";
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(CountContaining(result.output, "DUP:"), 0) << result.output;
  EXPECT_EQ(HashesByName(database),
            (std::map<std::string, std::string>{{"/elsewhere/b.exe", HexOfDigest(other_hash)},
                                                {dir / "tree/b.exe", HexOfDigest(Sha256Of(kBeta))}}));
}

// The hashes go along with a merge: from the server into a file pair (its
// hash file), and from there into another server.
TEST(ServerE2E, MergeCarriesTheHashes) {
  TempDir dir;
  ServerDatabase team;
  WriteFile(dir / "tree/a.exe", kAlpha);
  WriteFile(dir / "tree/b.exe", kBeta);
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + team.uri, "tree"}, {.working_directory = dir.path()}).exit_code, 0);
  const std::map<std::string, std::string> expected = {{dir / "tree/a.exe", HexOfDigest(Sha256Of(kAlpha))},
                                                       {dir / "tree/b.exe", HexOfDigest(Sha256Of(kBeta))}};
  EXPECT_EQ(HashesByName(team), expected);

  RunResult home = RunKyt({"-Merge=" + team.uri, "-Base=" + (dir / "home.dat")}, {.working_directory = dir.path()});
  ASSERT_EQ(home.exit_code, 0) << home.output;
  const std::string records = ReadFile(dir / "home.dat");
  ASSERT_EQ(records.size(), 3 * kRecordSize);
  HashEntryReader hashes(dir / "home.sha");
  std::set<std::string> home_hashes;
  for (int64_t n = 2; n <= 3; ++n) {
    const ChecksumRecord record =
        DecodeRecord(reinterpret_cast<const uint8_t*>(records.data()) + (n - 1) * kRecordSize);
    const std::optional<Sha256Digest> hash = hashes.Read(n, record);
    home_hashes.insert(hash ? HexOfDigest(*hash) : "none");
  }
  EXPECT_EQ(home_hashes, (std::set<std::string>{HexOfDigest(Sha256Of(kAlpha)), HexOfDigest(Sha256Of(kBeta))}));

  ServerDatabase other;
  RunResult back = RunKyt({"-Merge=" + (dir / "home.dat"), "-Base=" + other.uri}, {.working_directory = dir.path()});
  ASSERT_EQ(back.exit_code, 0) << back.output;
  EXPECT_EQ(HashesByName(other), expected);
}

// The server stopping in the middle of a run: no hang; names that can no
// longer be fetched keep their duplicates; appends that cannot be stored
// are reported and not counted; the run ends with its statistics.
TEST(ServerE2E, ServerGoneInTheMiddle) {
  TempDir dir;
  ThrowawayServer server;
  const std::string name = server.NewDatabase();
  const std::string uri = server.SocketUri(name);
  WriteFile(dir / "orig/a.exe", kAlpha);
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + uri, "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  // Enough reports to fill the pipe, so that the run waits while the server stops.
  constexpr int kCopies = 1000;
  constexpr int kNew = 20;
  for (int i = 0; i < kCopies; ++i) WriteFile(dir / ("tree/copies/c" + std::to_string(i) + ".exe"), kAlpha);
  for (int i = 0; i < kNew; ++i) WriteFile(dir / ("tree/new/n" + std::to_string(i) + ".exe"), "new " + std::to_string(i));
  // The copies first: their reports fill the pipe before the new files are
  // reached, so these are added only after the server has gone.
  RunResult run = RunKytAndAct({"-Add", "-File", "-Del", "-Base=" + uri, "tree/copies", "tree/new"},
                               {.working_directory = dir.path(), .kill_after_seconds = 120}, "Scan started",
                               [&] { server.Stop(); });
  // The adds that the server could not take end adding: a failure.
  EXPECT_EQ(run.exit_code, 6) << run.output;
  EXPECT_NE(run.output.find(Header("Weeding finished! Have a virus free time!")), std::string::npos);
  int kept = 0;
  for (int i = 0; i < kCopies; ++i)
    if (Exists(dir / ("tree/copies/c" + std::to_string(i) + ".exe"))) ++kept;
  const int unavailable =
      CountContaining(run.output, "Name not available from the database server! Record:  2 (kept: original unknown)");
  EXPECT_GT(kept, 0);
  EXPECT_EQ(unavailable, kept) << run.output;
  // One message for the first of the kNew files, and adding ends with it.
  EXPECT_EQ(CountContaining(run.output, "to the database! Code=5"), 1) << run.output;
  EXPECT_EQ(CountContaining(run.output, "Adding stopped: no further file is added"), 1) << run.output;
  EXPECT_EQ(run.output.find("Files added to the database"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace kyt::testing
