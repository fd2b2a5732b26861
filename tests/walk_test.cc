// The walk and the renaming pass over trees in a temporary directory,
// without the binary: the events they tell, in which order, and what the
// counters behind the statistics make of them, against a real file pair
// database.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "constant/rename.h"
#include "engine/database.h"
#include "engine/file_pair_database.h"
#include "engine/index.h"
#include "engine/run_events.h"
#include "engine/walk.h"
#include "platform/environment.h"
#include "support/file_size_limit.h"
#include "support/recording_events.h"
#include "support/records.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::Exists;
using testing::MakeDirectories;
using testing::ReadFile;
using testing::RecordOf;
using testing::TempDir;
using testing::WriteFile;

// What one walk told: its events as lines (the scene's directory written
// as "ROOT"), and the counts a RunTally made of them.
struct WalkResult {
  std::vector<std::string> lines;
  RunCounters counters;
  bool finished = false;

  // The lines that begin with `prefix`.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
};

// A run's file pair database in db/ of a temporary directory, and walks of
// the trees beside it, each told to a fresh recorder and tally.
class Scene {
 public:
  Scene() {
    MakeDirectories(dir_ / "db");
    database_name_ = dir_ / "db/kyt.dat";
    list_name_ = dir_ / "db/kyt.lst";
    run_files_.Add(database_name_, RunFileRole::kDatabase);
    run_files_.Add(list_name_, RunFileRole::kDatabase);
    database_ = std::make_unique<FilePairDatabase>(database_name_, list_name_, index_);
    database_->Load(/*add=*/true, {});
  }

  // Walks dir/`relative` as a run with `settings` (and the renaming pass
  // when `rename`) does.
  WalkResult Walk(const std::string& relative, RunSettings settings, bool rename = false) {
    settings.database_name = database_name_;
    settings.list_name = list_name_;
    testing::RecordingEvents recorder;
    RunTally tally;
    EventFanOut events;
    events.Listen(&recorder);
    events.Listen(&tally);
    RunEvents* before = database_->ReportTo(&events);
    Renamer renamer(settings, run_files_, events);
    const DecisionSources sources{settings, index_, *database_, run_files_};
    WalkTools tools{.sources = sources, .events = events};
    if (rename)
      tools.rename_directory = [&](int directory_fd, const std::string& path) {
        renamer.RenameDirectory(directory_fd, path);
      };

    WalkResult result;
    const std::string start = CurrentDirectory();
    const Status entered = ChangeDirectory(dir_ / relative);
    EXPECT_TRUE(entered.ok()) << relative << ": " << entered.code();
    // The walk is given the path of the current directory as the system has it.
    const std::string path = CurrentDirectory();
    result.finished = WalkDirectory(tools, path);
    const Status back = ChangeDirectory(start);
    EXPECT_TRUE(back.ok()) << back.code();
    database_->ReportTo(before);

    const std::string root = CanonicalRoot();
    for (std::string line : recorder.lines()) {
      for (size_t at = line.find(root); at != std::string::npos; at = line.find(root, at))
        line.replace(at, root.size(), "ROOT");
      result.lines.push_back(std::move(line));
    }
    result.counters = tally.counters();
    return result;
  }

  const TempDir& dir() const { return dir_; }
  const ChecksumIndex& index() const { return index_; }
  const std::string& list_name() const { return list_name_; }
  // The scene's directory as the system names it.
  std::string CanonicalRoot() const {
    char* resolved = ::realpath(dir_.path().c_str(), nullptr);
    std::string root = resolved != nullptr ? resolved : dir_.path();
    std::free(resolved);
    return root;
  }

 private:
  TempDir dir_;
  std::string database_name_;
  std::string list_name_;
  ChecksumIndex index_;
  RunFiles run_files_;
  std::unique_ptr<FilePairDatabase> database_;
};

RunSettings Settings(int threads) {
  RunSettings settings;
  settings.threads = threads;
  return settings;
}

// --- Walk order ------------------------------------------------------------

// File i of the mixed tree: every 50th empty, every 4th up to 128 KiB, the
// others a few bytes; every 6th a copy of an earlier file.
std::string MixedContent(int i) {
  if (i % 6 == 5) return MixedContent(i - 5);
  if (i % 50 == 3) return "";
  std::string content = "content of file " + std::to_string(i) + "\n";
  if (i % 4 == 0) content.resize(static_cast<size_t>(i) * 7919 % 131072 + content.size(), static_cast<char>('a' + i % 26));
  return content;
}

std::string MzProgram(const std::string& body) { return "MZ" + std::string(62, '\0') + body; }

// 300 files in nested folders (some outside the file sets), and a second
// hard link of one of them in another folder; with `programs` a program
// named .dat in each folder as well, which the renaming pass renames.
void MakeMixedTree(const std::string& root, bool programs) {
  const char* const folders[] = {"", "a/", "a/b/", "a/b/c/", "d/", "d/e/", "f/"};
  for (int i = 0; i < 300; ++i)
    WriteFile(root + "/" + folders[i % 7] + "file" + std::to_string(i) + (i % 11 == 0 ? ".xyz" : ".exe"),
              MixedContent(i));
  ASSERT_EQ(::link((root + "/a/file1.exe").c_str(), (root + "/d/e/link.exe").c_str()), 0);
  if (!programs) return;
  for (const char* folder : folders) WriteFile(root + "/" + folder + "program.dat", MzProgram(folder));
}

// The events of a walk but the stored appends, and the stored appends
// alone: appends are stored in batches, whose ends depend on the clock.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitAdded(const std::vector<std::string>& lines) {
  std::pair<std::vector<std::string>, std::vector<std::string>> split;
  for (const std::string& line : lines) (line.rfind("added ", 0) == 0 ? split.second : split.first).push_back(line);
  return split;
}

// However many readers read ahead, given or chosen by the run, the walk
// tells the same events in the same order as one that reads each file in
// its turn.
TEST(Walk, ReadersDoNotChangeTheEventsOrTheirOrder) {
  struct Case {
    const char* name;
    bool originals;  // orig/ (every third file of the tree) is added first
    bool rename;     // a program named .dat in each folder, and the renaming pass
    void (*set)(RunSettings&);
  };
  const Case cases[] = {
      {"a fresh tree added", false, false, [](RunSettings& s) { s.add = true; }},
      {"added and weeded at once", false, false, [](RunSettings& s) { s.add = s.del = true; }},
      {"weeded against a loaded database", true, false, [](RunSettings& s) { s.del = true; }},
      {"weeded with File against a loaded database", true, false, [](RunSettings& s) { s.del = s.file = true; }},
      {"renamed and added", false, true, [](RunSettings& s) { s.add = s.rename = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> first_others, first_added;
    for (int threads : {1, 2, 8, kReadersChosen}) {
      SCOPED_TRACE(threads);
      Scene scene;
      if (c.originals) {
        for (int i = 0; i < 300; i += 3) WriteFile(scene.dir() / ("orig/o" + std::to_string(i) + ".exe"), MixedContent(i));
        RunSettings add = Settings(1);
        add.add = true;
        ASSERT_TRUE(scene.Walk("orig", add).finished);
      }
      MakeMixedTree(scene.dir() / "tree", c.rename);
      RunSettings settings = Settings(threads);
      c.set(settings);
      const WalkResult walked = scene.Walk("tree", settings, c.rename);
      EXPECT_TRUE(walked.finished);
      // Every file is met, once.
      EXPECT_EQ(walked.Starting("met ROOT").size(), c.rename ? 308u : 301u);
      EXPECT_EQ(walked.Starting("renamed ").size(), c.rename ? 7u : 0u);
      auto [others, added] = SplitAdded(walked.lines);
      if (threads == 1) {
        first_others = others;
        first_added = added;
        // Not a trivial walk: it added, found duplicates or deleted.
        EXPECT_GT(walked.counters.duplicate_files, 10);
        EXPECT_GT(walked.counters.files_added + walked.counters.files_deleted, 10);
        continue;
      }
      EXPECT_EQ(others, first_others);
      EXPECT_EQ(added, first_added);
    }
  }
}

// --- Counters --------------------------------------------------------------

// The counts a RunTally makes of a walk are what the tree holds.
TEST(Walk, TheTallyCountsWhatTheTreeHolds) {
  using Files = std::vector<std::pair<std::string, std::string>>;  // relative name, content
  struct Expected {
    int64_t files_total, files_checked, duplicate_files, files_deleted, files_added;
  };
  struct Case {
    const char* name;
    Files originals;          // under orig/, added first
    const char* gone;         // an original removed before the walk, "" for none
    Files tree;               // under tree/
    const char* hard_link;    // tree/link.exe made a second link of this file of tree/, "" for none
    void (*set)(RunSettings&);
    Expected expected;
  };
  const Files four_new = {{"a.exe", "alpha"}, {"b.exe", "beta!"}, {"sub/c.exe", "gamma"}, {"notes.xyz", "text"}};
  const Case cases[] = {
      {"a fresh tree added, a copy and a second link in it", {}, "",
       {{"a.exe", "alpha"}, {"b.exe", "beta!"}, {"sub/c.exe", "gamma"}, {"sub/a-copy.exe", "alpha"},
        {"notes.xyz", "text"}},
       "b.exe", [](RunSettings& s) { s.add = true; }, {6, 5, 1, 0, 3}},
      {"copies weeded with Del", {{"a.exe", "alpha"}, {"b.exe", "beta!"}}, "",
       {{"x.exe", "alpha"}, {"y/z.exe", "beta!"}, {"new.exe", "delta"}, {"w.xyz", "alpha"}}, "",
       [](RunSettings& s) { s.del = true; }, {4, 3, 2, 2, 0}},
      {"copies reported without Del", {{"a.exe", "alpha"}, {"b.exe", "beta!"}}, "",
       {{"x.exe", "alpha"}, {"y/z.exe", "beta!"}, {"new.exe", "delta"}, {"w.xyz", "alpha"}}, "",
       [](RunSettings&) {}, {4, 3, 2, 0, 0}},
      {"added and weeded at once", {}, "",
       {{"a.exe", "alpha"}, {"b.exe", "alpha"}, {"c.exe", "beta!"}, {"sub/d.exe", "beta!"}, {"e.exe", "gamma"}}, "",
       [](RunSettings& s) { s.add = s.del = true; }, {5, 5, 2, 2, 3}},
      {"with File, a copy whose original is gone is kept", {{"a.exe", "alpha"}, {"b.exe", "beta!"}}, "b.exe",
       {{"x.exe", "alpha"}, {"y.exe", "beta!"}}, "", [](RunSettings& s) { s.del = s.file = true; },
       {2, 2, 2, 1, 0}},
      {"nothing new, nothing known", {}, "", four_new, "", [](RunSettings&) {}, {4, 3, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Scene scene;
      if (!c.originals.empty()) {
        for (const auto& [name, content] : c.originals) WriteFile(scene.dir() / ("orig/" + name), content);
        RunSettings add = Settings(1);
        add.add = true;
        ASSERT_EQ(scene.Walk("orig", add).counters.files_added, static_cast<int64_t>(c.originals.size()));
      }
      if (*c.gone != '\0') {
        ASSERT_EQ(std::remove((scene.dir() / ("orig/" + std::string(c.gone))).c_str()), 0);
      }
      int64_t bytes = 1024;
      for (const auto& [name, content] : c.tree) {
        WriteFile(scene.dir() / ("tree/" + name), content);
        bytes += static_cast<int64_t>(content.size());
      }
      if (*c.hard_link != '\0') {
        ASSERT_EQ(::link((scene.dir() / ("tree/" + std::string(c.hard_link))).c_str(),
                         (scene.dir() / "tree/link.exe").c_str()),
                  0);
        bytes += static_cast<int64_t>(ReadFile(scene.dir() / ("tree/" + std::string(c.hard_link))).size());
      }
      RunSettings settings = Settings(threads);
      c.set(settings);
      const WalkResult walked = scene.Walk("tree", settings);
      EXPECT_TRUE(walked.finished);
      const RunCounters& counted = walked.counters;
      EXPECT_EQ(counted.files_total, c.expected.files_total);
      EXPECT_EQ(counted.files_checked, c.expected.files_checked);
      EXPECT_EQ(counted.duplicate_files, c.expected.duplicate_files);
      EXPECT_EQ(counted.files_deleted, c.expected.files_deleted);
      EXPECT_EQ(counted.files_added, c.expected.files_added);
      EXPECT_EQ(counted.bytes_total, bytes);
      EXPECT_EQ(counted.renamed_files, 0);
      // The counts agree with the events they were made of.
      EXPECT_EQ(static_cast<int64_t>(walked.Starting("met ROOT").size()), counted.files_total);
      EXPECT_EQ(static_cast<int64_t>(walked.Starting("added ").size()), counted.files_added);
      EXPECT_EQ(static_cast<int64_t>(walked.Starting("duplicate ").size()), counted.duplicate_files);
      // As many files are gone as were deleted, each told so, and every
      // content is still there, in the tree or among the originals.
      std::set<std::string> gone, deleted_told, kept_contents;
      for (const auto& [name, content] : c.tree) {
        if (Exists(scene.dir() / ("tree/" + name))) kept_contents.insert(content);
        else gone.insert("ROOT/tree/" + name);
      }
      for (const auto& [name, content] : c.originals)
        if (Exists(scene.dir() / ("orig/" + name))) kept_contents.insert(content);
      for (const std::string& line : walked.Starting("duplicate "))
        if (line.find(" deleted") != std::string::npos) deleted_told.insert(line.substr(10, line.find(" #") - 10));
      EXPECT_EQ(gone, deleted_told);
      EXPECT_EQ(static_cast<int64_t>(gone.size()), c.expected.files_deleted);
      for (const auto& [name, content] : c.tree) EXPECT_EQ(kept_contents.count(content), 1u) << name;
    }
  }
}

// --- Appends taken back ------------------------------------------------------

// The filename database may grow by two lines only: the walk's appends
// beyond those cannot be stored. The first that fails ends adding, told
// once as AddFailed; the appends waiting with it are taken back, none is
// told as Added or counted, and the index forgets their records.
TEST(Walk, AppendsThatCannotBeStoredEndAddingOnceAndAreNotCounted) {
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    Scene scene;
    std::map<std::string, std::string> contents;  // the file's name as the database lists it
    const std::string root = scene.CanonicalRoot();
    for (int i = 10; i < 40; ++i) {
      const std::string name = "tree/f" + std::to_string(i) + ".exe";
      WriteFile(scene.dir() / name, "content " + std::to_string(i));
      contents[root + "/" + name] = "content " + std::to_string(i);
    }
    const std::string list_before = ReadFile(scene.list_name());
    // Every line is of one length: names and contents are.
    const size_t line_size = (FormatNameLine(contents.begin()->first, RecordOf(contents.begin()->second)) + "\r\n").size();

    RunSettings settings = Settings(threads);
    settings.add = true;
    WalkResult walked;
    {
      // No file of this process may grow past the limit while it walks.
      const testing::FileSizeLimit limit(list_before.size() + 2 * line_size + line_size / 2);
      ASSERT_TRUE(limit.set());
      walked = scene.Walk("tree", settings);
    }
    EXPECT_TRUE(walked.finished);

    const std::string list = ReadFile(scene.list_name());
    ASSERT_EQ(list.rfind(list_before, 0), 0u);
    std::set<std::string> stored;
    for (const std::string& line : testing::Lines(list.substr(list_before.size())))
      stored.insert("added ROOT" + line.substr(root.size(), line.find(", ") - root.size()));
    // Only whole batches are stored: those before the one that failed.
    EXPECT_LE(stored.size(), 2u) << list;
    const std::vector<std::string> added = walked.Starting("added ");
    EXPECT_EQ(std::set<std::string>(added.begin(), added.end()), stored);
    EXPECT_EQ(walked.counters.files_added, static_cast<int64_t>(stored.size()));
    const std::vector<std::string> failed = walked.Starting("add failed ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].substr(failed[0].size() - 3), " 27") << failed[0];  // EFBIG
    EXPECT_EQ(walked.counters.errors, 1);
    const std::string failed_file = failed[0].substr(11, failed[0].size() - 14);
    for (const auto& [name, content] : contents) {
      const std::string shown = "ROOT" + name.substr(root.size());
      const bool was_stored = stored.count("added " + shown) != 0;
      if (shown == failed_file) {
        EXPECT_FALSE(was_stored) << shown;
      }
      EXPECT_EQ(scene.index().FindRecord(RecordOf(content)) != 0, was_stored) << shown;
    }
    // The two files stay in step.
    EXPECT_EQ(ReadFile(scene.dir() / "db/kyt.dat").size() / kRecordSize, testing::Lines(list).size());
  }
}

// --- The renaming pass ---------------------------------------------------------

// A folder is renamed before any of its files is read: its Renamed events
// come before the FileMet events of its files, which are met under their
// new names (in the file sets, where the old names were not).
TEST(Walk, AFolderIsRenamedBeforeItsFilesAreMet) {
  const std::map<std::string, std::string> renames = {
      {"r/one.dat", "r/one.EXE"},
      {"r/two.dat", "r/two.EXE"},
      {"r/s/three.dat", "r/s/three.EXE"},
      {"r/s/t/four.dat", "r/s/t/four.EXE"},
  };
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    Scene scene;
    for (const auto& [old_name, new_name] : renames) WriteFile(scene.dir() / old_name, MzProgram(old_name));
    WriteFile(scene.dir() / "r/keep.exe", MzProgram("keep"));
    RunSettings settings = Settings(threads);
    settings.rename = true;
    settings.add = true;
    const WalkResult walked = scene.Walk("r", settings, /*rename=*/true);
    EXPECT_TRUE(walked.finished);

    std::set<std::string> renamed;
    for (const std::string& line : walked.Starting("renamed ")) renamed.insert(line);
    std::set<std::string> expected_renamed;
    for (const auto& [old_name, new_name] : renames)
      expected_renamed.insert("renamed ROOT/" + old_name + " -> ROOT/" + new_name);
    EXPECT_EQ(renamed, expected_renamed);
    EXPECT_EQ(walked.counters.renamed_files, 4);

    std::set<std::string> met;
    for (const std::string& line : walked.Starting("met ROOT")) met.insert(line.substr(0, line.rfind(' ')));
    EXPECT_EQ(met, (std::set<std::string>{"met ROOT/r/one.EXE", "met ROOT/r/two.EXE", "met ROOT/r/keep.exe",
                                          "met ROOT/r/s/three.EXE", "met ROOT/r/s/t/four.EXE"}));
    EXPECT_EQ(walked.counters.files_checked, 5);
    EXPECT_EQ(walked.counters.files_added, 5);

    // A folder's renames come before any file of it is met.
    auto folder_of = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
    std::map<std::string, size_t> first_met;
    for (size_t i = 0; i < walked.lines.size(); ++i) {
      const std::string& line = walked.lines[i];
      if (line.rfind("met ", 0) == 0) first_met.emplace(folder_of(line.substr(4, line.rfind(' ') - 4)), i);
    }
    for (size_t i = 0; i < walked.lines.size(); ++i) {
      const std::string& line = walked.lines[i];
      if (line.rfind("renamed ", 0) != 0) continue;
      const std::string folder = folder_of(line.substr(8, line.find(" -> ") - 8));
      ASSERT_TRUE(first_met.count(folder) != 0) << line;
      EXPECT_LT(i, first_met[folder]) << line;
    }
    for (const auto& [old_name, new_name] : renames) {
      EXPECT_FALSE(Exists(scene.dir() / old_name)) << old_name;
      EXPECT_EQ(ReadFile(scene.dir() / new_name), MzProgram(old_name)) << new_name;
    }
  }
}

}  // namespace
}  // namespace kyt
