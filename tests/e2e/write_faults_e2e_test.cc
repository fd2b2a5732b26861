// Every write of a run fails once in turn. A library preloaded into kyt
// makes the n-th call that changes a file or a folder fail (with ENOSPC,
// then with EIO): each write of the database files, the log and the JSON
// report, each rename, deletion and folder removal. For each, the run says
// so, ends with the failure code, and loses nothing: the database files
// stay in step, and every file is where it was or told where it went.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "engine/database.h"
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

// The scene of one run: originals known to the database, a tree with a
// copy of each (one alone in its folder), two new files and one to rename.
void MakeScene(const std::string& root) {
  WriteFile(root + "/orig/a.exe", "original a, an executable of sorts");
  WriteFile(root + "/orig/b.exe", "original b, another executable");
  MakeDirectories(root + "/db");
  RunResult built = RunKyt({"-Add", "-Base=db/kyt.dat", "orig"}, {.working_directory = root});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  WriteFile(root + "/tree/copy-a.exe", "original a, an executable of sorts");
  WriteFile(root + "/tree/lonely/copy-b.exe", "original b, another executable");
  WriteFile(root + "/tree/new-1.exe", "a new file, first of two");
  WriteFile(root + "/tree/new-2.exe", "a new file, second of two");
  WriteFile(root + "/tree/picture.dat", kGif);
}

const std::vector<std::string> kRunArguments = {"-Add", "-Del",   "-File",         "-Dir",         "-Rename",
                                                "-StdOut", "-Log=run.log", "-Json=run.json", "-Base=db/kyt.dat", "tree"};

RunResult RunWithFault(const std::string& root, long at, int error_number) {
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  // The library comes before the sanitizer's runtime in a sanitized build.
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return RunKyt(kRunArguments, {.working_directory = root,
                                .environment = {{"LD_PRELOAD", KYT_WRITE_FAULTS},
                                                {"KYT_FAULT_RECORD", root + "/calls"},
                                                {"KYT_FAULT_AT", std::to_string(at)},
                                                {"KYT_FAULT_ERRNO", std::to_string(error_number)},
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

}  // namespace
}  // namespace kyt::testing
