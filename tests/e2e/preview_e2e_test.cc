// End-to-end tests of the preview: a run without -Del says of every
// duplicate what -Del with the same options would do (deleted, or kept and
// why), in its JSON report and its report lines, and changes nothing. The
// run with -Del that follows then does exactly that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/forged_content.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

std::string Content(int i, size_t size = 400) {
  std::string text = "preview sample " + std::to_string(i) + " ";
  while (text.size() < size) text += static_cast<char>('a' + (text.size() * 11 + static_cast<size_t>(i)) % 26);
  return text.substr(0, size);
}

// Prints one line per duplicate object of the report: its path, a tab and
// what became of it. "del" mode: "deleted" or the reason it was kept.
// "preview" mode: the "with_del" member; the object must also be kept for
// "no_delete", as every duplicate of a run without Del is.
constexpr char kReader[] = R"PY(
import json, sys
mode, report = sys.argv[1], sys.argv[2]
for raw in open(report, "rb"):
    obj = json.loads(raw)
    if obj["event"] != "duplicate":
        continue
    if mode == "del":
        assert "with_del" not in obj, obj
        outcome = "deleted" if obj["action"] == "deleted" else obj["reason"]
    else:
        assert obj["action"] == "kept" and obj["reason"] == "no_delete", obj
        outcome = obj["with_del"]
    sys.stdout.write(obj["path"] + "\t" + outcome + "\n")
)PY";

// Path (relative to `dir`) -> outcome, for every duplicate object of `report`.
std::map<std::string, std::string> Outcomes(const TempDir& dir, const std::string& mode, const std::string& report) {
  WriteFile(dir / "reader.py", kReader);
  const std::string command = "python3 '" + dir / "reader.py" + "' " + mode + " '" + report + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << text;
  fs::remove(dir / "reader.py");
  std::map<std::string, std::string> outcomes;
  for (const std::string& line : Lines(text)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.rfind(dir.path() + "/", 0) != 0) {
      ADD_FAILURE() << line;
      continue;
    }
    outcomes[line.substr(dir.path().size() + 1, tab - dir.path().size() - 1)] = line.substr(tab + 1);
  }
  return outcomes;
}

// Every file below `dir` (relative name -> content), the database files included.
std::map<std::string, std::string> Snapshot(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file())
      files[entry.path().string().substr(dir.path().size() + 1)] = ReadFile(entry.path().string());
  return files;
}

// The report line's mark that says what Del would do.
std::string PreviewMark(const std::string& outcome) {
  if (outcome == "deleted") return " (would be deleted)";
  const std::map<std::string, std::string> texts = {{"original_missing", "original missing"},
                                                    {"original_unknown", "original unknown"},
                                                    {"same_file", "same file"},
                                                    {"not_identical", "not identical to original"}};
  return " (would be kept: " + texts.at(outcome) + ")";
}

size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// coll/ holds A, B and C, added to the database; incoming/ holds a copy of
// A and of B, and a file the database does not know. Each case changes the
// scene, then a run without -Del and a run with -Del, with the same
// options, weigh incoming/ (and, where a case says so, coll/).
TEST(PreviewE2E, ARunWithoutDelPreviewsExactlyWhatDelThenDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> paths;
    std::map<std::string, std::string> expected;  // path -> "deleted" or the reason it is kept
  };
  const auto nothing = [](const TempDir&) {};
  const std::vector<std::string> incoming = {"incoming"};
  const Case cases[] = {
      {"plain: no original to check", {}, nothing, incoming,
       {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "deleted"}}},
      {"File, both originals there", {"-File"}, nothing, incoming,
       {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "deleted"}}},
      {"FC, both proven identical", {"-FC"}, nothing, incoming,
       {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "deleted"}}},
      {"File, an original missing", {"-File"}, [](const TempDir& d) { fs::remove(d / "coll/B.exe"); }, incoming,
       {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "original_missing"}}},
      // Without its filename database no record names an original.
      {"File, the filename database gone", {"-File"}, [](const TempDir& d) { fs::remove(d / "kyt.lst"); },
       incoming, {{"incoming/a.exe", "original_unknown"}, {"incoming/b.exe", "original_unknown"}}},
      // The originals themselves, walked too, are neither reported nor deleted.
      {"File, a copy that is its original under a second name", {"-File"},
       [](const TempDir& d) {
         fs::remove(d / "incoming/b.exe");
         ASSERT_EQ(::link((d / "coll/B.exe").c_str(), (d / "incoming/b.exe").c_str()), 0);
       },
       {"incoming", "coll"}, {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "same_file"}}},
      // Without File too the originals, walked, are no duplicates of
      // themselves, and a second name of one is kept as the same file.
      {"plain, a copy that is its original under a second name",
       {},
       [](const TempDir& d) {
         fs::remove(d / "incoming/b.exe");
         ASSERT_EQ(::link((d / "coll/B.exe").c_str(), (d / "incoming/b.exe").c_str()), 0);
       },
       {"incoming", "coll"}, {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "same_file"}}},
      // Records without a hash know a content by its size and sums alone:
      // a forged file that shares them is compared with the original.
      {"File, records without a hash and a forged copy", {"-File"},
       [](const TempDir& d) {
         fs::remove(d / "kyt.sha");
         WriteFile(d / "incoming/forged.exe", ForgeSameChecksum(Content(2)));
       },
       incoming,
       {{"incoming/a.exe", "deleted"}, {"incoming/b.exe", "deleted"}, {"incoming/forged.exe", "not_identical"}}},
      // FC withdraws a copy whose original now holds other bytes: neither
      // run reports it.
      {"FC, an original overwritten", {"-FC"}, [](const TempDir& d) { WriteFile(d / "coll/B.exe", Content(9)); },
       incoming, {{"incoming/a.exe", "deleted"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "coll/A.exe", Content(1));
    WriteFile(dir / "coll/B.exe", Content(2));
    WriteFile(dir / "coll/C.exe", Content(3));
    ASSERT_EQ(RunKyt({"-Add", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
    WriteFile(dir / "incoming/a.exe", Content(1));
    WriteFile(dir / "incoming/b.exe", Content(2));
    WriteFile(dir / "incoming/new.exe", Content(4));
    c.change(dir);

    const std::map<std::string, std::string> before = Snapshot(dir);
    std::vector<std::string> preview_arguments = c.options;
    preview_arguments.push_back("-Json=" + dir / "preview.jsonl");
    preview_arguments.insert(preview_arguments.end(), c.paths.begin(), c.paths.end());
    const RunResult preview = RunKyt(preview_arguments, {.working_directory = dir.path()});
    EXPECT_EQ(preview.exit_code, 10) << preview.output;
    const std::map<std::string, std::string> previewed = Outcomes(dir, "preview", dir / "preview.jsonl");
    EXPECT_EQ(previewed, c.expected) << preview.output;
    // The report lines say the same.
    std::map<std::string, size_t> marks;
    for (const auto& [path, outcome] : c.expected) ++marks[outcome];
    for (const auto& [outcome, count] : marks)
      EXPECT_EQ(CountOf(preview.output, PreviewMark(outcome)), count) << outcome << "\n" << preview.output;
    EXPECT_EQ(CountOf(preview.output, " (would be "), c.expected.size()) << preview.output;
    EXPECT_EQ(CountOf(preview.output, "(kept"), 0u) << preview.output;
    // The preview changed nothing: every file and the database as they were.
    fs::remove(dir / "preview.jsonl");
    EXPECT_EQ(Snapshot(dir), before);

    std::vector<std::string> del_arguments = c.options;
    del_arguments.push_back("-Del");
    del_arguments.push_back("-Json=" + dir / "del.jsonl");
    del_arguments.insert(del_arguments.end(), c.paths.begin(), c.paths.end());
    const RunResult del = RunKyt(del_arguments, {.working_directory = dir.path()});
    EXPECT_EQ(del.exit_code, 10) << del.output;
    EXPECT_EQ(Outcomes(dir, "del", dir / "del.jsonl"), previewed) << del.output;
    for (const auto& [path, outcome] : c.expected) EXPECT_EQ(Exists(dir / path), outcome != "deleted") << path;
    for (const char* original : {"coll/A.exe", "coll/B.exe", "coll/C.exe"})
      EXPECT_EQ(Exists(dir / original), before.count(original) == 1) << original;
    EXPECT_TRUE(Exists(dir / "incoming/new.exe"));
  }
}

// The totals a user can act on: the bytes of the duplicates, those -Del
// deletes (a preview: would delete), the duplicates kept by reason (in the
// JSON end object) and the files left out as outside the file sets, with
// the hint of -All; the same counts in the statistics and in the report.
TEST(PreviewE2E, TheStatisticsGiveTheBytesAndWhatWasPassedOver) {
  TempDir dir;
  WriteFile(dir / "coll/A.exe", Content(1, 1200));
  WriteFile(dir / "coll/B.exe", Content(2, 2345));
  ASSERT_EQ(RunKyt({"-Add", "-Base=db.dat", "coll"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "incoming/A-copy.exe", Content(1, 1200));
  WriteFile(dir / "incoming/B-copy.exe", Content(2, 2345));
  WriteFile(dir / "incoming/notes.xyz", "not in the file sets");
  WriteFile(dir / "incoming/tool", "an ELF binary has no extension");
  fs::remove(dir / "coll/B.exe");  // B's copy is kept: its original is missing
  const std::string end_reader =
      "python3 -c 'import json,sys\n"
      "for l in open(sys.argv[1]):\n"
      " o=json.loads(l)\n"
      " if o[\"event\"]==\"end\": print(o[\"bytes_duplicates\"],o[\"bytes_deleted\"],o[\"bytes_deletable\"],"
      "json.dumps(o[\"kept\"]),o[\"files_outside_file_sets\"])' ";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string freed_line;
    std::string end;  // the JSON end object's totals
  };
  const Case cases[] = {
      {"a preview", {}, "Bytes -Del would delete ..................      1.200",
       "3545 0 1200 {\"original_missing\": 1} 2"},
      {"a run that deletes", {"-Del"}, "Bytes deleted ............................      1.200",
       "3545 1200 1200 {\"original_missing\": 1} 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"-File", "-Base=db.dat", "-Json=run.jsonl"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back("incoming");
    const RunResult run = RunKyt(arguments, {.working_directory = dir.path()});
    EXPECT_EQ(run.exit_code, 10) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    const auto deleted = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("Files deleted") != std::string::npos; });
    ASSERT_TRUE(deleted != lines.end() && lines.end() - deleted > 3) << run.output;
    EXPECT_EQ(std::vector<std::string>(deleted + 1, deleted + 4),
              (std::vector<std::string>{
                  "\xE2\x96\xA0 Bytes in duplicate files .................      3.545",
                  "\xE2\x96\xA0 " + c.freed_line,
                  "\xE2\x96\xA0 Files outside the file sets ..............          2  (-All checks every file)"}))
        << run.output;
    std::FILE* pipe = ::popen((end_reader + "'" + dir / "run.jsonl" + "'").c_str(), "r");
    char buffer[256] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(buffer, n), c.end + "\n");
  }
  EXPECT_FALSE(Exists(dir / "incoming/A-copy.exe"));
  EXPECT_TRUE(Exists(dir / "incoming/B-copy.exe"));
}

}  // namespace
}  // namespace kyt::testing
