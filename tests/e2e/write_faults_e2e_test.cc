// Every write of a run fails once in turn. A library preloaded into kyt
// makes the n-th call that changes a file or a folder fail (with ENOSPC,
// then with EIO): each write of the database files, the log and the JSON
// report, each rename, deletion and folder removal. For each, the run says
// so, ends with the failure code, and loses nothing: the database files
// stay in step, and every file is where it was or told where it went.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <functional>
#include <set>

#include "engine/database.h"
#include "engine/move_journal.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// The calls that one run made, as the preloaded library recorded them.
struct CallRecord {
  std::vector<std::string> calls;  // "<call> <path>", in order
  std::string failed;              // the call made to fail, "" when none was
};

CallRecord ReadCalls(const std::string& record_file) {
  CallRecord record;
  if (!Exists(record_file)) return record;
  for (const std::string& line : Lines(ReadFile(record_file))) {
    std::string call = line.substr(line.find(' ') + 1);
    if (call.rfind("FAILED ", 0) == 0) {
      call = call.substr(7);
      record.failed = call;
    }
    record.calls.push_back(call);
  }
  return record;
}

bool AnyCall(const CallRecord& record, const std::string& call, const std::string& path_end) {
  for (const std::string& line : record.calls)
    if (line.rfind(call + " ", 0) == 0 && line.size() >= path_end.size() &&
        line.compare(line.size() - path_end.size(), path_end.size(), path_end) == 0)
      return true;
  return false;
}

// Record n and line n describe the same file, and no line or record is
// without the other.
void ExpectInStep(const std::string& db, const std::string& what) {
  const std::string database = ReadFile(db + "/kyt.dat");
  std::vector<std::string> lines = Lines(ReadFile(db + "/kyt.lst"));
  ASSERT_EQ(database.size() % 12, 0u) << what;
  ASSERT_EQ(database.size() / 12, lines.size()) << what;
  for (size_t n = 1; n <= lines.size(); ++n) {
    std::string line = lines[n - 1];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const ChecksumRecord record = DecodeRecord(reinterpret_cast<const uint8_t*>(database.data()) + (n - 1) * 12);
    EXPECT_TRUE(NameLineMatchesRecord(line, static_cast<int64_t>(n), record)) << what << ": line " << n;
  }
  if (Exists(db + "/kyt.sha")) {
    EXPECT_LE(ReadFile(db + "/kyt.sha").size(), 36 * lines.size()) << what;
  }
}

// Every regular file below `root`, by path relative to it, with its content.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path().string());
  return files;
}

const std::string kGif = "GIF89a picture that the renaming pass names .GIF";

// Two originals in orig/, known to the database db/kyt.dat.
void MakeOriginals(const std::string& root) {
  WriteFile(root + "/orig/a.exe", "original a, an executable of sorts");
  WriteFile(root + "/orig/b.exe", "original b, another executable");
  MakeDirectories(root + "/db");
  RunResult built = RunKyt({"-Add", "-Base=db/kyt.dat", "orig"}, {.working_directory = root});
  ASSERT_EQ(built.exit_code, 0) << built.output;
}

// The scene of one run: originals known to the database, a tree with a
// copy of each (one alone in its folder), two new files and one to rename.
void MakeScene(const std::string& root) {
  MakeOriginals(root);
  WriteFile(root + "/tree/copy-a.exe", "original a, an executable of sorts");
  WriteFile(root + "/tree/lonely/copy-b.exe", "original b, another executable");
  WriteFile(root + "/tree/new-1.exe", "a new file, first of two");
  WriteFile(root + "/tree/new-2.exe", "a new file, second of two");
  WriteFile(root + "/tree/picture.dat", kGif);
}

const std::vector<std::string> kRunArguments = {"-Add", "-Del",   "-File",         "-Dir",         "-Rename",
                                                "-StdOut", "-Log=run.log", "-Json=run.json", "-Base=db/kyt.dat", "tree"};

RunResult RunWithFault(const std::string& root, long at, int error_number,
                       const std::vector<std::string>& arguments = kRunArguments, int signal_number = 0) {
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // The library comes before the sanitizer's runtime in a sanitized build.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return RunKyt(arguments, {.working_directory = root,
                                .environment = {{"LD_PRELOAD", KYT_WRITE_FAULTS},
                                                {"KYT_FAULT_RECORD", root + "/calls"},
                                                {"KYT_FAULT_AT", std::to_string(at)},
                                                {"KYT_FAULT_ERRNO", std::to_string(error_number)},
                                                {"KYT_FAULT_SIGNAL", std::to_string(signal_number)},
                                                {"ASAN_OPTIONS", asan}},
                                .kill_after_seconds = 120});
}

class WriteFaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override { MakeScene(scene_.path()); }

  // A fresh copy of the scene.
  std::string CopyOfScene(const std::string& name) {
    const std::string root = work_ / name;
    fs::copy(scene_.path(), root, fs::copy_options::recursive);
    return root;
  }

  TempDir scene_;
  TempDir work_;
};

TEST_F(WriteFaultsE2E, EveryWriteFailsOnceInTurnAndNothingIsLost) {
  // Without a fault: what the run does, and which calls it makes.
  const std::string clean = CopyOfScene("clean");
  const RunResult clean_run = RunWithFault(clean, 0, 0);
  ASSERT_EQ(clean_run.exit_code, 10) << clean_run.output;
  const CallRecord calls = ReadCalls(clean + "/calls");
  ASSERT_EQ(calls.failed, "");
  // The run reaches every kind of write that this test means to break.
  EXPECT_TRUE(AnyCall(calls, "pwrite", "/db/kyt.dat")) << clean_run.output;
  EXPECT_TRUE(AnyCall(calls, "write", "/db/kyt.lst"));
  EXPECT_TRUE(AnyCall(calls, "pwrite", "/db/kyt.sha"));
  EXPECT_TRUE(AnyCall(calls, "write", "/run.log"));
  EXPECT_TRUE(AnyCall(calls, "write", "/run.json"));
  EXPECT_TRUE(AnyCall(calls, "renameat2", "picture.dat"));
  EXPECT_TRUE(AnyCall(calls, "unlinkat", "copy-a.exe"));
  EXPECT_TRUE(AnyCall(calls, "rmdirat", "lonely"));
  const std::map<std::string, std::string> before = FilesBelow(scene_ / "tree");
  const std::map<std::string, std::string> after_clean = FilesBelow(clean + "/tree");
  ASSERT_EQ(after_clean.count("copy-a.exe"), 0u) << clean_run.output;
  ASSERT_EQ(after_clean.count("picture.GIF"), 1u) << clean_run.output;

  const long count = static_cast<long>(calls.calls.size());
  for (const int error_number : {ENOSPC, EIO}) {
    for (long at = 1; at <= count; ++at) {
      const std::string name = "e" + std::to_string(error_number) + "-at" + std::to_string(at);
      const std::string root = CopyOfScene(name);
      const RunResult run = RunWithFault(root, at, error_number);
      const CallRecord record = ReadCalls(root + "/calls");
      const std::string what = name + " (" + record.failed + ")\n" + run.output;
      if (record.failed.empty()) {
        // The run made fewer calls this time: nothing failed.
        EXPECT_EQ(run.exit_code, 10) << what;
        continue;
      }
      // A log or report that cannot be made stops the run before its start;
      // any other failure ends a run that went on with the failure code.
      const bool creating_output = (record.failed.rfind("open", 0) == 0 || record.failed.rfind("ftruncate", 0) == 0) &&
                                   (record.failed.ends_with("/run.log") || record.failed.ends_with("/run.json"));
      EXPECT_EQ(run.exit_code, creating_output ? 5 : 6) << what;
      EXPECT_NE(run.output.find("ERROR"), std::string::npos) << what;
      // The statistics count it, unless it came while they were written.
      const size_t statistics = run.output.rfind('\n', run.output.find("Statistics ]=")) + 1;
      // (The message of a failed log line comes before the line it failed.)
      const size_t told = run.output.find("ERROR");
      if (!creating_output && told < statistics && run.output.find('\n', told) + 1 < statistics) {
        EXPECT_NE(run.output.find("Errors ....."), std::string::npos) << what;
      }
      ExpectInStep(root + "/db", what);
      // Every file is where it was, or the run told where it went: deleted
      // as the copy of an original that is still there, or renamed.
      const std::map<std::string, std::string> after = FilesBelow(root + "/tree");
      std::set<std::string> contents_after;
      for (const auto& [path, content] : after) contents_after.insert(content);
      for (const auto& [path, content] : before) {
        if (after.count(path) != 0) continue;
        const std::string base = fs::path(path).filename().string();
        if (content.rfind("original", 0) == 0) {
          // A copy, deleted under its duplicate line.
          EXPECT_NE(run.output.find(base + " "), std::string::npos) << what << "\n" << path << " went untold";
          EXPECT_TRUE(Exists(root + "/orig/" + base.substr(5))) << what;
        } else {
          // Renamed: the content is still there, once.
          EXPECT_EQ(contents_after.count(content), 1u) << what << "\n" << path << " is lost";
        }
      }
    }
  }
}

// A run that crashes right after a rename, at the write of the rename's
// log line: the crash writes the line the rename was owed, so the log
// names the file by its old and its new name.
TEST(RenameCrashE2E, ARenameCutOffBeforeItsLogLineIsStillInTheLog) {
  TempDir dir;
  std::string program(300, 'x');  // a DOS program that starts with a near jump: renamed to .COM
  program[0] = '\xE9';
  program[1] = '\x10';
  program[2] = '\0';
  WriteFile(dir / "in/r.dat", program);
  const std::vector<std::string> arguments = {"-Rename", "-StdOut", "-Log=run.log", "in"};
  const std::string clean = dir / "clean";
  fs::create_directories(clean);
  fs::copy(dir.path() + "/in", clean + "/in", fs::copy_options::recursive);
  ASSERT_EQ(RunWithFault(clean, 0, 0, arguments).exit_code, 0);
  const CallRecord calls = ReadCalls(clean + "/calls");
  // The first write of the log after the rename.
  long at = 0;
  bool renamed = false;
  for (size_t n = 0; n < calls.calls.size() && at == 0; ++n) {
    if (calls.calls[n].rfind("renameat2 r.dat", 0) == 0) renamed = true;
    if (renamed && calls.calls[n].find("write ") == 0 && calls.calls[n].ends_with("/run.log"))
      at = static_cast<long>(n + 1);
  }
  ASSERT_NE(at, 0) << "no log write after the rename";
  const std::string root = dir / "cut";
  fs::create_directories(root);
  fs::copy(dir.path() + "/in", root + "/in", fs::copy_options::recursive);
  const RunResult run = RunWithFault(root, at, EIO, arguments, SIGSEGV);
  EXPECT_EQ(run.exit_code, 128 + SIGSEGV) << run.output;
  ASSERT_TRUE(Exists(root + "/in/r.COM")) << run.output;
  EXPECT_NE(ReadFile(root + "/run.log").find("Renamed " + root + "/in/r.dat to " + root + "/in/r.COM\n"),
            std::string::npos)
      << ReadFile(root + "/run.log");
}

// The moves of -Move and the restores of -Restore: every call of either
// fails once in turn, and every copy is then at its old name or in the
// folder with a journal line naming it (not taken back), never in neither,
// never with other bytes.
class MoveFaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = scene_.path();
    MakeOriginals(root);
    WriteFile(root + "/tree/copy-a.exe", "original a, an executable of sorts");
    WriteFile(root + "/tree/deep/copy-b.exe", "original b, another executable");
    WriteFile(root + "/tree/deep/er/copy-a2.exe", "original a, an executable of sorts");
    copies_ = FilesBelow(root + "/tree");
  }

  std::string CopyOf(const std::string& from, const std::string& name) {
    const std::string root = work_ / name;
    fs::copy(from, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root;
  }

  // Each copy is at its old name with its bytes, or in the folder under a
  // journal line not taken back, with its bytes; none is anywhere else.
  void ExpectEveryFileKept(const std::string& root, const std::string& what) {
    const std::string tree = fs::canonical(root + "/tree").string();
    std::map<std::string, std::string> pending;  // `to` -> `from`
    const std::string journal = root + "/aside/" + kJournalName;
    if (Exists(journal)) {
      for (const std::string& line : Lines(ReadFile(journal))) {
        const JournalLine parsed = ParseJournalLine(line);
        if (parsed.kind == JournalLine::Kind::kMoved) pending[parsed.moved.to] = parsed.moved.from;
        if (parsed.kind == JournalLine::Kind::kRestored) pending.erase(parsed.restored);
      }
    }
    const std::map<std::string, std::string> in_tree = FilesBelow(root + "/tree");
    for (const auto& [path, content] : copies_) {
      const std::string from = tree + "/" + path;
      if (in_tree.count(path) != 0) {
        EXPECT_EQ(in_tree.at(path), content) << what << "\n" << path;
        continue;
      }
      bool found = false;
      for (const auto& [to, named_from] : pending)
        if (named_from == from && Exists(to)) {
          found = true;
          EXPECT_EQ(ReadFile(to), content) << what << "\n" << to;
        }
      EXPECT_TRUE(found) << what << "\n" << path << " is neither in the tree nor in the folder";
    }
    // Nothing else in the folder: the copies of lines not taken back, a temporary copy at most.
    if (!fs::exists(root + "/aside")) return;
    for (const auto& entry : fs::recursive_directory_iterator(root + "/aside")) {
      if (!entry.is_regular_file() || entry.path().filename() == kJournalName) continue;
      EXPECT_TRUE(entry.path().filename().string().rfind(".kyt-copy-", 0) == 0 ||
                  pending.count(entry.path().string()) != 0)
          << what << "\n" << entry.path();
    }
  }

  // A fresh copy of the scene, made ready by `prepare`.
  std::string Prepared(const std::string& name, const std::function<void(const std::string&)>& prepare) {
    const std::string root = CopyOf(scene_.path(), name);
    if (prepare) prepare(root);
    return root;
  }

  // Fails each call of the run with `arguments` on a fresh prepared copy of
  // the scene in turn (with `signal_number`, the run is killed there
  // instead); `expected_clean` is the exit code without a fault.
  void FailEachCall(const std::function<void(const std::string&)>& prepare, const std::vector<std::string>& arguments,
                    int expected_clean, const std::vector<std::string>& expected_calls, int signal_number = 0) {
    const std::string clean = Prepared("clean", prepare);
    const RunResult clean_run = RunWithFault(clean, 0, 0, arguments);
    ASSERT_EQ(clean_run.exit_code, expected_clean) << clean_run.output;
    const CallRecord calls = ReadCalls(clean + "/calls");
    for (const std::string& call : expected_calls)
      EXPECT_TRUE(AnyCall(calls, call.substr(0, call.find(' ')), call.substr(call.find(' ') + 1)))
          << call << "\n" << clean_run.output;
    ExpectEveryFileKept(clean, "clean");
    const long count = static_cast<long>(calls.calls.size());
    for (long at = 1; at <= count; ++at) {
      const std::string name = "at" + std::to_string(at);
      const std::string root = Prepared(name, prepare);
      const RunResult run = RunWithFault(root, at, EIO, arguments, signal_number);
      const CallRecord record = ReadCalls(root + "/calls");
      const std::string what = name + " (" + record.failed + ")\n" + run.output;
      if (record.failed.empty()) continue;
      // A run killed says nothing more; one that met a failure says so.
      if (signal_number == 0) {
        EXPECT_NE(run.exit_code, expected_clean == 0 ? 10 : 0) << what;
        EXPECT_NE(run.output.find("ERROR"), std::string::npos) << what;
      }
      ExpectEveryFileKept(root, what);
      fs::remove_all(root);
    }
  }

  TempDir scene_;
  TempDir work_;
  std::map<std::string, std::string> copies_;
};

TEST_F(MoveFaultsE2E, EveryCallOfAMoveFailsOnceInTurnAndNoFileIsLost) {
  FailEachCall(nullptr, {"-Del", "-File", "-Move=aside", "-StdOut", "-Base=db/kyt.dat", "tree"}, 10,
               {"mkdirat aside", "fdatasync /aside/kyt-journal.jsonl", "renameat2 copy-a.exe"});
}

// A run killed at any call of a move or of a restore leaves every file at
// its old name or in the folder under a journal line, a temporary copy at
// most beside them.
TEST_F(MoveFaultsE2E, AMoveKilledAtAnyCallLosesNoFile) {
  FailEachCall(nullptr, {"-Del", "-File", "-Move=aside", "-StdOut", "-Base=db/kyt.dat", "tree"}, 10,
               {"renameat2 copy-a.exe"}, SIGKILL);
}

TEST_F(MoveFaultsE2E, ARestoreKilledAtAnyCallLosesNoFile) {
  const auto moved_aside = [](const std::string& root) {
    const RunResult moved =
        RunKyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "tree"}, {.working_directory = root});
    ASSERT_EQ(moved.exit_code, 10) << moved.output;
  };
  FailEachCall(moved_aside, {"-Restore=aside", "-StdOut"}, 0, {"renameat2 copy-a.exe"}, SIGKILL);
}

// A restore that crashes right after a file came back, at the write of
// its log line: the crash writes the line it was owed.
TEST_F(MoveFaultsE2E, ARestoreCutOffBeforeItsLogLineIsStillInTheLog) {
  const auto moved_aside = [](const std::string& root) {
    const RunResult moved =
        RunKyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "tree"}, {.working_directory = root});
    ASSERT_EQ(moved.exit_code, 10) << moved.output;
  };
  const std::vector<std::string> arguments = {"-Restore=aside", "-StdOut", "-Log=run.log"};
  const std::string clean = Prepared("clean", moved_aside);
  ASSERT_EQ(RunWithFault(clean, 0, 0, arguments).exit_code, 0);
  const CallRecord calls = ReadCalls(clean + "/calls");
  long at = 0;
  bool back = false;
  for (size_t n = 0; n < calls.calls.size() && at == 0; ++n) {
    if (calls.calls[n].rfind("renameat2 copy-a.exe", 0) == 0) back = true;
    if (back && calls.calls[n].find("write ") == 0 && calls.calls[n].ends_with("/run.log")) at = static_cast<long>(n + 1);
  }
  ASSERT_NE(at, 0) << "no log write after the restore";
  const std::string root = Prepared("cut", moved_aside);
  const RunResult run = RunWithFault(root, at, EIO, arguments, SIGSEGV);
  EXPECT_EQ(run.exit_code, 128 + SIGSEGV) << run.output;
  const std::string home = fs::canonical(root + "/tree").string() + "/copy-a.exe";
  ASSERT_TRUE(Exists(home)) << run.output;
  EXPECT_NE(ReadFile(root + "/run.log").find("\xE2\x96\xA0 Restored " + home + "\n"), std::string::npos)
      << ReadFile(root + "/run.log");
}

TEST_F(MoveFaultsE2E, EveryCallOfARestoreFailsOnceInTurnAndNoFileIsLost) {
  const auto moved_aside = [](const std::string& root) {
    const RunResult moved =
        RunKyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "tree"}, {.working_directory = root});
    ASSERT_EQ(moved.exit_code, 10) << moved.output;
    // A folder of the tree is gone: the restore makes it again.
    fs::remove(root + "/tree/deep/er");
  };
  FailEachCall(moved_aside, {"-Restore=aside", "-StdOut"}, 0,
               {"mkdirat er", "renameat2 copy-a.exe", "write /aside/kyt-journal.jsonl"});
}

}  // namespace
}  // namespace kyt::testing
