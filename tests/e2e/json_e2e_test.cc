// End-to-end tests of the JSON report (-Json=FILE): kyt runs over real
// trees, and a real JSON parser (python3's json module) reads what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "driver/version.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "engine/sha256.h"
#include "platform/pg_client.h"
#include "support/pg_server.h"
#include "support/server_tables.h"
#include "e2e/expected_text.h"
#include "e2e/weeding_text.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

// Parses every line with json.loads (which refuses invalid JSON and bytes
// that are not UTF-8) and prints one line per object: the event, then its
// members in a fixed order. A name is printed as its bytes: from the
// "_bytes" member when there is one, a line break in it as "\n". The first
// object must be the start object, with exactly its members (the settings
// an object of flags, the number of threads and the excluded directory),
// and no other object may be one. An object of a file read whole carries
// the file's SHA-256, checked against the file where it is still there.
constexpr char kReader[] = R"PY(
import hashlib, json, os, re, sys
start_names = ("version", "command_line", "database", "filename_database")
start_flags = ("add", "del", "file", "fc", "all", "jpg", "dir", "rename", "scan")
names = ("path", "new_path", "original")
order = names + ("action", "reason", "code", "with_del", "identical", "record", "size", "crc", "head_sum", "message",
                 "files_total", "files_checked", "duplicate_files", "files_added", "renamed_files",
                 "files_deleted", "files_moved", "files_restored", "files_with_findings", "files_known", "errors", "bytes_total", "user_break", "exit_code", "rules")
# The end's totals of bytes, kept duplicates and files passed over: checked
# by tests of their own, not printed.
totals = ("bytes_duplicates", "bytes_deleted", "bytes_deletable", "kept", "files_outside_file_sets")
out = sys.stdout.buffer

def text(obj, key):
    value = obj[key]
    if value is None:
        return b"null"
    return obj[key + "_bytes"].encode("latin-1") if key + "_bytes" in obj else value.encode("utf-8")

def check_start(obj):
    assert obj.get("event") == "start", obj
    keys = [key for key in obj if not key.endswith("_bytes")]
    assert keys == ["event"] + list(start_names) + ["settings"], keys
    for key in obj:
        assert not key.endswith("_bytes") or key[:-6] in start_names, key
    for key in ("version", "command_line", "database"):
        assert isinstance(obj[key], str) and obj[key], (key, obj)
    assert obj["filename_database"] is None or isinstance(obj["filename_database"], str), obj
    settings = obj["settings"]
    assert isinstance(settings, dict), obj
    assert list(settings) == list(start_flags) + ["threads", "exdir", "exdirs"], list(settings)
    for flag in start_flags:
        assert isinstance(settings[flag], bool), (flag, settings)
    threads = settings["threads"]
    assert isinstance(threads, int) and not isinstance(threads, bool) and threads >= 1, settings
    assert settings["exdir"] is None or isinstance(settings["exdir"], str), settings
    assert isinstance(settings["exdirs"], list), settings
    assert all(isinstance(e, dict) and isinstance(e["path"], str) for e in settings["exdirs"]), settings
    assert (settings["exdir"] is None) == (not settings["exdirs"]), settings
    fields = [b"start"] + [key.encode() + b"=" + text(obj, key) for key in start_names]
    fields.append(b"settings=" + json.dumps(settings, separators=(",", ":")).encode())
    out.write(b" ".join(fields).replace(b"\n", b"\\n") + b"\n")

first = True
for raw in open(sys.argv[1], "rb"):
    assert raw.endswith(b"\n"), raw
    obj = json.loads(raw)
    if first:
        check_start(obj)
        first = False
        continue
    assert obj["event"] != "start", obj
    # A file read whole is known by its SHA-256: lower-case hex, and the
    # hash of the file's bytes where the file is still there.
    if obj["event"] in ("added", "duplicate", "met_again"):
        digest = obj["sha256"]
        assert re.fullmatch("[0-9a-f]{64}", digest), digest
        path = text(obj, "path")
        if os.path.isfile(path):
            assert hashlib.sha256(open(path, "rb").read()).hexdigest() == digest, (path, digest)
    for key in obj:
        assert key == "event" or key in order or key in ("elapsed_seconds", "sha256") or key in totals or \
            (key.endswith("_bytes") and key[:-6] in names), key
    fields = [obj["event"].encode()]
    for key in order:
        if key not in obj:
            continue
        value = obj[key]
        if key in names and value is not None:
            value = text(obj, key)
        else:
            value = json.dumps(value).encode()
        fields.append(key.encode() + b"=" + value.replace(b"\n", b"\\n"))
    out.write(b" ".join(fields) + b"\n")
assert not first, "the report is empty"
)PY";

// The reader's lines in the report's order, the start object's first; no
// line when python3 could not read it or the report was not sound.
std::vector<std::string> ReadReportInOrder(const std::string& report) {
  TempDir dir;
  WriteFile(dir / "reader.py", kReader);
  const std::string command = "python3 " + dir / "reader.py" + " '" + report + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << text;
  if (status != 0) return {};
  return Lines(text);
}

// The report as the reader prints it without its start object, its lines
// sorted (the walk follows the file system's listing order); no line when
// python3 could not read it.
std::vector<std::string> ReadReport(const std::string& report) {
  std::vector<std::string> lines = ReadReportInOrder(report);
  if (lines.empty()) return lines;
  EXPECT_EQ(lines.front().rfind("start ", 0), 0u) << lines.front();
  lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The start object as the reader prints it.
std::string ReadStart(const std::string& report) {
  const std::vector<std::string> lines = ReadReportInOrder(report);
  return lines.empty() ? "" : lines.front();
}

// The size and sums of a file as the filename database lists them (a line
// "<listed name>, <size>, CRC=<crc>/<head sum>"), in the reader's form, with
// the record number that its line gives.
std::string Sums(const std::string& list, const std::string& listed_name) {
  const std::vector<std::string> lines = Lines(list);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(listed_name + ", ", 0) != 0) continue;
    const size_t crc = line.find(", CRC=", listed_name.size());
    std::string size = line.substr(listed_name.size() + 2, crc - listed_name.size() - 2);
    size.erase(0, size.find_first_not_of(' '));
    return "record=" + std::to_string(i + 1) + " size=" + size + " crc=\"" + line.substr(crc + 6, 8) +
           "\" head_sum=\"" + line.substr(crc + 15, 8) + "\"";
  }
  ADD_FAILURE() << listed_name << " is not listed in\n" << list;
  return "";
}

// The same without the record number, as an added file is reported.
std::string AddedSums(const std::string& list, const std::string& listed_name) {
  std::string sums = Sums(list, listed_name);
  return sums.substr(sums.find(' ') + 1);
}

TEST(JsonE2E, WeedingRunIsReportedWholeWhateverTheNames) {
  TempDir dir;
  const std::string odd = "b\xFF\xFE.exe";                // not UTF-8
  const std::string awkward = "q\"uote\\ and\nline.exe";  // valid, needs escapes
  WriteFile(dir / "orig/a.exe", "AAAA");
  WriteFile(dir / ("orig/" + odd), "BBBB");
  WriteFile(dir / ("orig/" + awkward), "CCCC");
  WriteFile(dir / "orig/gone.exe", "DDDD");
  RunResult add = RunKyt({"-Add", "-Json=add.jsonl", "orig"}, {.working_directory = dir.path()});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  // The report gives the sums that the database holds (a line break in a
  // listed name is stored as %0A).
  const std::string list = ReadFile(dir / "kyt.lst");
  const std::string a_sums = Sums(list, dir / "orig/a.exe");
  const std::string b_sums = Sums(list, dir / ("orig/" + odd));
  const std::string c_sums = Sums(list, dir / "orig/q\"uote\\ and%0Aline.exe");
  const std::string d_sums = Sums(list, dir / "orig/gone.exe");
  std::vector<std::string> expected = {
      "added path=" + dir / "orig/a.exe " + AddedSums(list, dir / "orig/a.exe"),
      "added path=" + dir / ("orig/" + odd) + " " + AddedSums(list, dir / ("orig/" + odd)),
      "added path=" + dir / "orig/q\"uote\\ and\\nline.exe " + AddedSums(list, dir / "orig/q\"uote\\ and%0Aline.exe"),
      "added path=" + dir / "orig/gone.exe " + AddedSums(list, dir / "orig/gone.exe"),
      "end files_total=4 files_checked=4 duplicate_files=0 files_added=4 renamed_files=0 files_deleted=0 files_moved=0 files_restored=0 "
      "files_with_findings=0 files_known=0 errors=0 bytes_total=16 user_break=false exit_code=0",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReadReport(dir / "add.jsonl"), expected);

  std::remove((dir / "orig/gone.exe").c_str());
  WriteFile(dir / "copies/sub/a.exe", "AAAA");
  WriteFile(dir / ("copies/sub/" + odd), "BBBB");
  WriteFile(dir / "copies/other/c.exe", "CCCC");
  WriteFile(dir / "copies/kept/d.exe", "DDDD");
  RunResult weed = RunKyt({"-Del", "-File", "-Dir", "-Json=weed.jsonl", "copies", "nowhere"},
                          {.working_directory = dir.path()});
  // The path that is not there makes it a run with a failure.
  ASSERT_EQ(weed.exit_code, 6) << weed.output;
  expected = {
      "duplicate path=" + dir / "copies/sub/a.exe" + " original=" + dir / "orig/a.exe" +
          " action=\"deleted\" reason=null " + a_sums,
      "duplicate path=" + dir / ("copies/sub/" + odd) + " original=" + dir / ("orig/" + odd) +
          " action=\"deleted\" reason=null " + b_sums,
      "duplicate path=" + dir / "copies/other/c.exe" + " original=" + dir / "orig/q\"uote\\ and\\nline.exe" +
          " action=\"deleted\" reason=null " + c_sums,
      "duplicate path=" + dir / "copies/kept/d.exe" + " original=" + dir / "orig/gone.exe" +
          " action=\"kept\" reason=\"original_missing\" " + d_sums,
      "directory_removed path=" + dir / "copies/sub",
      "directory_removed path=" + dir / "copies/other",
      // A path argument is named as it was given.
      "error path=nowhere code=2 message=\"Path nowhere not found!\"",
      "end files_total=4 files_checked=4 duplicate_files=4 files_added=0 renamed_files=0 files_deleted=3 files_moved=0 files_restored=0 "
      "files_with_findings=0 files_known=0 errors=1 bytes_total=16 user_break=false exit_code=6",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReadReport(dir / "weed.jsonl"), expected);
  // The report agrees with what happened.
  EXPECT_FALSE(Exists(dir / "copies/sub"));
  EXPECT_TRUE(Exists(dir / "copies/kept/d.exe"));
  // Nothing but whole lines, the end line last.
  const std::string text = ReadFile(dir / "weed.jsonl");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(Lines(text).back().rfind("{\"event\":\"end\"", 0), 0u) << text;
}

TEST(JsonE2E, RenamesAndWarnings) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  WriteFile(dir / "tree/sample.dat", ReadFile(std::string(KYT_SOURCE_DIR) + "/examples/incoming/sample.dat"));
  WriteFile(dir / "tree/locked.exe", "secret");
  WriteFile(dir / "tree/closed/inner.exe", "inner");
  ::chmod((dir / "tree").c_str(), 0777);
  ::chmod((dir / "tree/locked.exe").c_str(), 0000);
  ::chmod((dir / "tree/closed").c_str(), 0000);
  RunResult result = RunKyt({"-Rename", "-Add", "-Base=" + dir / "db.dat", "-Json=" + dir / "run.jsonl", "tree"},
                            {.working_directory = dir.path(), .user = "nobody"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::vector<std::string> expected = {
      "renamed path=" + dir / "tree/sample.dat" + " new_path=" + dir / "tree/sample.COM",
      "added path=" + dir / "tree/sample.COM " + AddedSums(ReadFile(dir / "db.lst"), dir / "tree/sample.COM"),
      "warning path=" + dir / "tree/locked.exe" + " code=5 message=\"WARNING: Can not read file " +
          dir / "tree/locked.exe" + "! Code=5\"",
      "warning path=" + dir / "tree/closed" + " code=5 message=\"Folder " + dir / "tree/closed" +
          ": Access denied! Code=5\"",
      "end files_total=2 files_checked=2 duplicate_files=0 files_added=1 renamed_files=1 files_deleted=0 files_moved=0 files_restored=0 "
      "files_with_findings=0 files_known=0 errors=0 bytes_total=51 user_break=false exit_code=0",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReadReport(dir / "run.jsonl"), expected);
}

TEST(JsonE2E, ScanFindingsAreReported) {
  TempDir dir;
  WriteFile(dir / "rules.yar", "rule marker { strings: $a = \"KYT-JSON-MARKER\" condition: $a }\n");
  WriteFile(dir / "tree/hit.exe", "text with KYT-JSON-MARKER inside");
  WriteFile(dir / "tree/clean.exe", "nothing here");
  RunResult result = RunKyt({"-Add", "-Scan=" + dir / "rules.yar", "-Json=" + dir / "run.jsonl", "tree"},
                            {.working_directory = dir.path()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string list = ReadFile(dir / "kyt.lst");
  std::vector<std::string> expected = {
      "added path=" + dir / "tree/clean.exe " + AddedSums(list, dir / "tree/clean.exe"),
      "added path=" + dir / "tree/hit.exe " + AddedSums(list, dir / "tree/hit.exe"),
      "findings path=" + dir / "tree/hit.exe" + " rules=[\"marker\"]",
      "end files_total=2 files_checked=2 duplicate_files=0 files_added=2 renamed_files=0 files_deleted=0 files_moved=0 files_restored=0 "
      "files_with_findings=1 files_known=0 errors=0 bytes_total=44 user_break=false exit_code=0",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReadReport(dir / "run.jsonl"), expected);
}

// A second hard link of a file the run added is met again, a copy is a
// duplicate: each file the statistics count has its object, and the
// console shows what it showed before there was a met_again object. The
// three paths are given in turn so that the walk meets them in that order.
TEST(JsonE2E, EveryFileCountedHasItsObjectAHardLinkItsMetAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // before the paths
  };
  const Case cases[] = {
      {"readers reading ahead", {"-Add", "-Json=j"}},
      {"one file after the other", {"-Add", "-Threads=1", "-Json=j"}},
  };
  const std::string content = "MZabc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "d/1/a.exe", content);
    MakeDirectories(dir / "d/2");
    ASSERT_EQ(::link((dir / "d/1/a.exe").c_str(), (dir / "d/2/b.exe").c_str()), 0);
    WriteFile(dir / "d/3/c.exe", content);
    std::vector<std::string> arguments = c.options;
    for (const char* path : {"d/1", "d/2", "d/3"}) arguments.push_back(path);
    RunResult result = RunKyt(arguments, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, 10) << result.output;

    const std::string list = ReadFile(dir / "kyt.lst");
    std::vector<std::string> expected = {
        "added path=" + dir / "d/1/a.exe " + AddedSums(list, dir / "d/1/a.exe"),
        "met_again path=" + dir / "d/2/b.exe " + Sums(list, dir / "d/1/a.exe"),
        "duplicate path=" + dir / "d/3/c.exe" + " original=null action=\"kept\" reason=\"no_delete\" with_del=\"deleted\" " +
            Sums(list, dir / "d/1/a.exe"),
        "end files_total=3 files_checked=3 duplicate_files=1 files_added=1 renamed_files=0 files_deleted=0 files_moved=0 files_restored=0 "
        "files_with_findings=0 files_known=0 errors=0 bytes_total=15 user_break=false exit_code=10",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ReadReport(dir / "j"), expected);
    std::string command_line;
    for (const std::string& argument : arguments) command_line += (command_line.empty() ? "" : " ") + argument;
    EXPECT_EQ(ReadStart(dir / "j"),
              "start version=" + VersionLine() + " command_line=" + command_line + " database=" + dir / "kyt.dat" +
                  " filename_database=" + dir / "kyt.lst" +
                  " settings={\"add\":true,\"del\":false,\"file\":false,\"fc\":false,\"all\":false,\"jpg\":false,"
                  "\"dir\":false,\"rename\":false,\"scan\":false,\"threads\":" +
                  (c.options[1] == "-Threads=1" ? "1" : "16") + ",\"exdir\":null,\"exdirs\":[]}");

    std::vector<std::string> console = Concat(BannerLines(), {
        "",
        kBullet + "Commandline: " + command_line,
        kBullet + "Database not found using PATH statement!",
        kBullet + "Creating hash tables using 3.932.159 bytes memory for 25.165.808 entries!",
        kBullet + "Database does not exists: Creating an empty database for adding new files!",
        kBullet + "Checksum database used = " + dir / "kyt.dat,   1 entries",
        kBullet + "Filename database used = " + dir / "kyt.lst",
    });
    for (const char* path : {"d/1", "d/2", "d/3"})
      console = Concat(console, {"", Header(Shorten(dir / path, 22) + "  (Executables, Images, MS-Office, Sources)"),
                                 kBullet + "Scan started at DATE  [TIME]"});
    std::string copy = dir / "d/3/c.exe";
    copy.resize(46, ' ');
    const uint32_t crc = CrcOfBuffer(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    console.push_back(copy + "DUP:  2, 5, CRC=" + HexDigits(crc, 8) + kWouldBeDeleted);
    console = Concat(console, Statistics(3, 1, 3, 1, 1, 0, 5, 5));
    EXPECT_EQ(Lines(MaskClock(result.output)), console);
  }
}

// The names that the filename database lists, under `prefix`.
std::set<std::string> ListedNames(const std::string& list, const std::string& prefix) {
  std::set<std::string> names;
  for (const std::string& line : Lines(list))
    if (line.rfind(prefix, 0) == 0) names.insert(line.substr(0, line.find(", ")));
  return names;
}

// The path of each object of `event` in the reader's lines.
std::set<std::string> PathsOf(const std::vector<std::string>& report, const std::string& event) {
  std::set<std::string> paths;
  for (const std::string& line : report) {
    if (line.rfind(event + " path=", 0) != 0) continue;
    const size_t start = event.size() + 6;
    paths.insert(line.substr(start, line.find(' ', start) - start));
  }
  return paths;
}

// The value of `key` in the reader's end line, -1 when there is none.
long EndFigure(const std::vector<std::string>& report, const std::string& key) {
  for (const std::string& line : report) {
    if (line.rfind("end ", 0) != 0) continue;
    const size_t at = line.find(" " + key + "=");
    if (at != std::string::npos) return std::stol(line.substr(at + key.size() + 2));
  }
  return -1;
}

// Appends that cannot all be stored: the filename database may grow by a
// few lines only (a limit on the size of every file the run writes, which
// the much larger list reaches first, while the report stays far below
// it). The report names as added exactly the files whose records were
// stored, each other file as an error, and counts what it names.
TEST(JsonE2E, AddedOnlyForRecordsStored) {
  TempDir dir;
  // Long names make the list large before the run.
  for (int i = 0; i < 100; ++i)
    WriteFile(dir / ("seed/" + std::string(200, 'a' + i % 26) + std::to_string(i) + ".exe"), "seed " + std::to_string(i));
  ASSERT_EQ(RunKyt({"-Add", "seed"}, {.working_directory = dir.path()}).exit_code, 0);
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) WriteFile(dir / ("tree/f" + std::to_string(10 + i) + ".exe"), "new " + std::to_string(i));
  const uint64_t list_size = ReadFile(dir / "kyt.lst").size();
  const uint64_t line_size = (dir / "tree/f10.exe,   6, CRC=00000000/00000000\r\n").size();

  RunResult result = RunKyt({"-Add", "-Json=run.jsonl", "tree"},
                            {.working_directory = dir.path(), .file_size_limit = list_size + 3 * line_size + 10});
  // The report was not cut by the limit.
  ASSERT_LT(ReadFile(dir / "run.jsonl").size(), list_size);
  const std::vector<std::string> report = ReadReport(dir / "run.jsonl");
  const std::string list = ReadFile(dir / "kyt.lst");
  const std::set<std::string> stored = ListedNames(list, dir / "tree/");
  // Only whole batches before the one that failed are stored.
  ASSERT_LE(stored.size(), 3u) << list;
  EXPECT_EQ(PathsOf(report, "added"), stored);
  // The first file not stored is the one error, on the console and in the
  // report; adding ends with it.
  const std::set<std::string> errors = PathsOf(report, "error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(report);
  const std::string name = *errors.begin();
  EXPECT_EQ(stored.count(name), 0u);
  EXPECT_NE(result.output.find("ERROR: Can not add " + name + " to the database! Code=27"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Adding stopped: no further file is added"), std::string::npos) << result.output;
  EXPECT_EQ(result.exit_code, 6);
  EXPECT_EQ(EndFigure(report, "files_added"), static_cast<long>(stored.size())) << ::testing::PrintToString(report);
  EXPECT_EQ(EndFigure(report, "errors"), 1);
  EXPECT_EQ(EndFigure(report, "files_checked"), kFiles);
  EXPECT_EQ(EndFigure(report, "exit_code"), result.exit_code);
  // The two files stay in step: a record for each line.
  EXPECT_EQ(ReadFile(dir / "kyt.dat").size() / 12, Lines(list).size());
  EXPECT_EQ(ReadFile(dir / "kyt.dat").size() % 12, 0u);
}

// A run broken off while it adds: every file the report names as added
// has its line in the filename database, and every line the run wrote
// has its added object.
TEST(JsonE2E, ABreakWhileAddingReportsAsAddedWhatIsStored) {
  TempDir dir;
  for (int i = 0; i < 20000; ++i)
    WriteFile(dir / ("big/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".exe"), std::to_string(i));
  RunResult result = RunKytAndSignal({"-Add", "-Json=run.jsonl", "big"}, {.working_directory = dir.path()},
                                     "Scan started at", SIGINT);
  ASSERT_NE(result.output.find("Weeding process aborted due to user break!"), std::string::npos) << result.output;
  const std::vector<std::string> report = ReadReport(dir / "run.jsonl");
  const std::string list = ReadFile(dir / "kyt.lst");
  const std::set<std::string> added = PathsOf(report, "added");
  EXPECT_EQ(added, ListedNames(list, dir / "big/"));
  EXPECT_LT(added.size(), 20000u);  // broken off indeed
  EXPECT_EQ(EndFigure(report, "files_added"), static_cast<long>(added.size()));
  EXPECT_NE(std::find(report.begin(), report.end(), "end files_total=" + std::to_string(EndFigure(report, "files_total")) +
                          " files_checked=" + std::to_string(EndFigure(report, "files_checked")) +
                          " duplicate_files=0 files_added=" + std::to_string(added.size()) +
                          " renamed_files=0 files_deleted=0 files_moved=0 files_restored=0 files_with_findings=0 files_known=0 errors=0 bytes_total=" +
                          std::to_string(EndFigure(report, "bytes_total")) + " user_break=true exit_code=" +
                          std::to_string(result.exit_code)),
            report.end())
      << ::testing::PrintToString(report);
  EXPECT_EQ(ReadFile(dir / "kyt.dat").size() / 12, Lines(list).size());
}

// The size and sums of `content` in the reader's form.
std::string SumsOf(const std::string& content) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  return "size=" + std::to_string(content.size()) + " crc=\"" + HexDigits(CrcOfBuffer(bytes, content.size()), 8) +
         "\" head_sum=\"" + HexDigits(static_cast<uint32_t>(HeadSumOfBytes(bytes, content.size())), 8) + "\"";
}

// Another run on the server stores b's content while this one adds it: its
// row is in, uncommitted, when this run sends its batch, which waits for it
// and finds the content stored once it is committed. The lost file is that
// run's duplicate, kept, with no added object; the other file is added.
TEST(JsonE2E, ALostRaceOnTheServerIsADuplicateNotAnAddition) {
  TempDir dir;
  const std::string database = SharedServer().NewDatabase();
  const std::string uri = SharedServer().SocketUri(database);
  WriteFile(dir / "seed/empty.com", "");
  ASSERT_EQ(RunKyt({"-Add", "-Base=" + uri, "seed"}, {.working_directory = dir.path()}).exit_code, 10);
  const std::string alpha = "alpha, only here";
  const std::string beta = "beta, stored by another run";
  WriteFile(dir / "tree/a.exe", alpha);
  WriteFile(dir / "tree/b.exe", beta);

  PgConnection other;
  const Status connected = other.Connect(uri, 10);
  ASSERT_TRUE(connected.ok()) << connected.text();
  ASSERT_TRUE(other.Exec("BEGIN").ok());
  const auto* bytes = reinterpret_cast<const uint8_t*>(beta.data());
  const int32_t crc = static_cast<int32_t>(CrcOfBuffer(bytes, beta.size()));
  const int32_t head_sum = HeadSumOfBytes(bytes, beta.size());
  // As kyt stores a record: the row with the content's SHA-256, and its key block.
  const int64_t number =
      StoreRecordAsKyt(other, dir / "other/b.exe", {static_cast<int32_t>(beta.size()), static_cast<uint32_t>(crc), head_sum},
                       HostName(), Sha256Of(beta));
  ASSERT_NE(number, 0);

  RunResult result;
  std::thread run([&] {
    result = RunKyt({"-Add", "-Json=run.jsonl", "-Base=" + uri, "tree"},
                    {.working_directory = dir.path(), .kill_after_seconds = 120});
  });
  // The run's batch waits for the other run's row.
  const double deadline = MonotonicSeconds() + 60;
  while (SharedServer().Query(database, "SELECT count(*)::text FROM pg_stat_activity WHERE datname = "
                                        "current_database() AND wait_event_type = 'Lock'")[0][0] == "0" &&
         MonotonicSeconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(MonotonicSeconds(), deadline) << "the run never waited for the other run's row";
  EXPECT_TRUE(other.Exec("COMMIT").ok());
  run.join();

  EXPECT_EQ(result.exit_code, 10) << result.output;
  std::string shown = Shorten(dir / "tree/b.exe", 41);
  shown.resize(46, ' ');
  const std::vector<std::string> lines = Lines(result.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      shown + "DUP:" + GroupThousands(number) + ", " + std::to_string(beta.size()) + ", CRC=" +
                          HexDigits(static_cast<uint32_t>(crc), 8) + " (would be kept: added by another run meanwhile)"),
            lines.end())
      << result.output;
  std::vector<std::string> expected = {
      "added path=" + dir / "tree/a.exe " + SumsOf(alpha),
      "duplicate path=" + dir / "tree/b.exe" + " original=" + dir / "other/b.exe" +
          " action=\"kept\" reason=\"added_by_another_run\" with_del=\"added_by_another_run\" record=" +
          std::to_string(number) + " " + SumsOf(beta),
      "end files_total=2 files_checked=2 duplicate_files=1 files_added=1 renamed_files=0 files_deleted=0 files_moved=0 files_restored=0 "
      "files_with_findings=0 files_known=0 errors=0 bytes_total=" + std::to_string(alpha.size() + beta.size()) +
          " user_break=false exit_code=10",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReadReport(dir / "run.jsonl"), expected);
  // Each content is stored once, b's under the other run's name.
  EXPECT_EQ(SharedServer().Query(database, "SELECT name FROM kyt_records WHERE number > 1 ORDER BY number"),
            (std::vector<std::vector<std::string>>{{dir / "other/b.exe"}, {dir / "tree/a.exe"}}));
}

TEST(JsonE2E, ReportThatCannotBeWrittenOrWouldHitARunFileStopsWithFive) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"the checksum database", {"-Add", "-Json=kyt.dat", "tree"}},
      {"the filename database by another path", {"-Add", "-Json=./sub/../kyt.lst", "tree"}},
      {"the log", {"-Add", "-Log=run.log", "-Json=run.log", "tree"}},
      {"a directory", {"-Add", "-Json=tree", "tree"}},
      {"a missing directory", {"-Add", "-Json=missing/r.jsonl", "tree"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "tree/a.exe", "AAAA");
    MakeDirectories(dir / "sub");
    ASSERT_EQ(RunKyt({"-Add", "tree"}, {.working_directory = dir.path()}).exit_code, 0) << c.name;
    const std::string database = ReadFile(dir / "kyt.dat");
    const std::string list = ReadFile(dir / "kyt.lst");
    RunResult result = RunKyt(c.arguments, {.working_directory = dir.path()});
    EXPECT_EQ(result.exit_code, 5) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("ERROR: Can not create/open JSON report"), std::string::npos)
        << c.name << "\n" << result.output;
    EXPECT_EQ(ReadFile(dir / "kyt.dat"), database) << c.name;
    EXPECT_EQ(ReadFile(dir / "kyt.lst"), list) << c.name;
  }
}

}  // namespace
}  // namespace kyt::testing
