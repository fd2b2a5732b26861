// End-to-end tests of the index cache (kyt.idx beside kyt.dat): the same
// weeding runs give the same reports, files and exit codes with the cache
// and without it; a cache of another database, or a damaged one, is never
// trusted; a run without -Add writes the cache and nothing of the database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/weeding_text.h"
#include "engine/database.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// Lowered so that the small databases of these tests get a cache.
const std::map<std::string, std::string> kCacheEnvironment = {{"KYT_INDEX_CACHE_RECORDS", "1"}};
const std::map<std::string, std::string> kNoCacheEnvironment = {};

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Every regular file below `root` but the cache, by path relative to it,
// with its content.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file() && relative != "db/kyt.idx") files[relative] = ReadFile(entry.path().string());
  }
  return files;
}

// A database of many records of files long gone, then two originals that
// are there, and a tree with copies of them and new files.
void MakeScene(const std::string& root) {
  std::string records;
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    const ChecksumRecord record{1000 + i * 37, 0x9E3779B9u * static_cast<uint32_t>(i + 1), i * 7919};
    uint8_t bytes[kRecordSize];
    EncodeRecord(record, bytes);
    records.append(reinterpret_cast<const char*>(bytes), kRecordSize);
    lines += FormatNameLine("/archive/sample-" + std::to_string(i) + ".bin", record) + "\r\n";
  }
  WriteFile(root + "/db/kyt.dat", records);
  WriteFile(root + "/db/kyt.lst", lines);
  WriteFile(root + "/orig/a.exe", "original a, an executable of sorts");
  WriteFile(root + "/orig/b.exe", "original b, another executable");
  WriteFile(root + "/orig/c.exe", "original c, a third executable");
  const RunResult built = RunKyt({"-Add", "-All", "-Base=db/kyt.dat", "orig"}, {.working_directory = root});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  WriteFile(root + "/tree/copy-a.exe", "original a, an executable of sorts");
  WriteFile(root + "/tree/deeper/copy-b.exe", "original b, another executable");
  WriteFile(root + "/tree/copy-c.exe", "original c, a third executable");
  WriteFile(root + "/tree/new-1.exe", "a new file, first of two");
  WriteFile(root + "/tree/new-2.exe", "a new file, second of two");
  WriteFile(root + "/more/again-1.exe", "a new file, first of two");
  WriteFile(root + "/more/third.exe", "a third new file");
}

struct Outcome {
  std::vector<std::string> outputs;
  std::vector<int> exit_codes;
  std::map<std::string, std::string> files;
};

RunResult RunIn(const std::string& root, std::vector<std::string> arguments,
              const std::map<std::string, std::string>& environment) {
  arguments.insert(arguments.begin(), "-Base=db/kyt.dat");
  RunResult result = RunKyt(arguments, {.working_directory = root, .environment = environment});
  result.output = MaskClock(result.output);
  return result;
}

Outcome RunAll(const std::string& root, const std::vector<std::vector<std::string>>& runs,
               const std::map<std::string, std::string>& environment) {
  Outcome outcome;
  for (const std::vector<std::string>& arguments : runs) {
    const RunResult result = RunIn(root, arguments, environment);
    outcome.outputs.push_back(result.output);
    outcome.exit_codes.push_back(result.exit_code);
  }
  outcome.files = FilesBelow(root);
  return outcome;
}

void ExpectSame(const Outcome& cached, const Outcome& loaded, const std::string& what) {
  ASSERT_EQ(cached.outputs.size(), loaded.outputs.size()) << what;
  for (size_t i = 0; i < cached.outputs.size(); ++i) {
    EXPECT_EQ(cached.outputs[i], loaded.outputs[i]) << what << ", run " << i + 1;
    EXPECT_EQ(cached.exit_codes[i], loaded.exit_codes[i]) << what << ", run " << i + 1;
  }
  EXPECT_EQ(cached.files, loaded.files) << what;
}

// Each case runs in the same place twice, from the same scene: once with
// the cache written by a run before it and kept by the case's runs, once
// with no cache at all.
class IndexCacheE2E : public ::testing::Test {
 protected:
  std::string FreshScene() {
    if (fs::exists(root_)) fs::remove_all(root_);
    MakeScene(root_);
    return root_;
  }
  // A run with the fault library preloaded, its calls recorded in
  // dir_/calls, call `at` made to fail as `fault` says (0: none).
  RunResult RunWithFault(const std::vector<std::string>& arguments, long at,
                         const std::map<std::string, std::string>& fault) {
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    std::map<std::string, std::string> environment = kCacheEnvironment;
    environment.insert(fault.begin(), fault.end());
    environment["LD_PRELOAD"] = KYT_WRITE_FAULTS;
    environment["KYT_FAULT_RECORD"] = dir_ / "calls";
    environment["KYT_FAULT_AT"] = std::to_string(at);
    environment["ASAN_OPTIONS"] = asan;
    fs::remove(dir_ / "calls");
    return RunIn(root_, arguments, environment);
  }
  // The cache written by a run without -Add, and checked there.
  void WriteCache() {
    const RunResult info = RunIn(root_, {"-Info"}, kCacheEnvironment);
    ASSERT_EQ(info.exit_code, 0) << info.output;
    ASSERT_TRUE(Exists(root_ + "/db/kyt.idx")) << info.output;
  }

  TempDir dir_;
  const std::string root_ = dir_ / "scene";
};

TEST_F(IndexCacheE2E, TheSameReportsFilesAndExitCodesWithAndWithoutTheCache) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;
  };
  const Case cases[] = {
      {"duplicates reported", {{"-All", "tree"}}},
      {"duplicates deleted", {{"-All", "-Del", "tree"}}},
      {"compared with the original and deleted", {{"-All", "-File", "-Del", "tree"}}},
      {"new files added, then weeded again", {{"-All", "-Add", "tree"}, {"-All", "-File", "tree"}}},
      {"added twice, then weeded", {{"-All", "-Add", "tree"}, {"-All", "-Add", "more"}, {"-All", "-FC", "more"}}},
  };
  for (const Case& c : cases) {
    FreshScene();
    WriteCache();
    const uint64_t cache_inode = InodeOf(root_ + "/db/kyt.idx");
    const Outcome cached = RunAll(root_, c.runs, kCacheEnvironment);
    // Kept current by the runs (appends tie it anew in place), never
    // written anew: every run used it.
    EXPECT_EQ(InodeOf(root_ + "/db/kyt.idx"), cache_inode) << c.name;

    FreshScene();
    const Outcome loaded = RunAll(root_, c.runs, kNoCacheEnvironment);
    EXPECT_FALSE(Exists(root_ + "/db/kyt.idx")) << c.name << ": a database below the threshold has no cache";
    ExpectSame(cached, loaded, c.name);
    EXPECT_NE(loaded.outputs.front().find("DUP:"), std::string::npos) << c.name << ": the case finds duplicates";
  }
}

TEST_F(IndexCacheE2E, ARunWithoutAddWritesTheCacheAndNothingOfTheDatabase) {
  FreshScene();
  std::map<std::string, std::string> before = FilesBelow(root_);
  const RunResult run = RunIn(root_, {"-All", "-File", "tree"}, kCacheEnvironment);
  EXPECT_EQ(run.exit_code, 10) << run.output;  // duplicates found
  EXPECT_TRUE(Exists(root_ + "/db/kyt.idx"));
  EXPECT_EQ(FilesBelow(root_), before) << "kyt.dat, kyt.lst and kyt.sha byte for byte as they were";
  // The cache is one of the run's own files: never weeded, even when the
  // walk meets it.
  const RunResult over_db = RunIn(root_, {"-All", "-Del", "db"}, kCacheEnvironment);
  EXPECT_EQ(over_db.output.find("kyt.idx"), std::string::npos) << over_db.output;
  EXPECT_TRUE(Exists(root_ + "/db/kyt.idx"));
  EXPECT_EQ(FilesBelow(root_), before);
}

TEST_F(IndexCacheE2E, AForeignOrDamagedCacheIsNeverTrusted) {
  const std::vector<std::vector<std::string>> runs = {{"-All", "-File", "tree"}, {"-All", "tree"}};
  FreshScene();
  const Outcome loaded = RunAll(root_, runs, kNoCacheEnvironment);

  // A cache of another database: the same names, other records.
  TempDir other;
  WriteFile(other / "db/kyt.dat", std::string(12 * 50, '\x5A'));
  WriteFile(other / "db/kyt.lst", "");
  ASSERT_EQ(RunKyt({"-Info", "-Base=db/kyt.dat"}, {.working_directory = other.path(), .environment = kCacheEnvironment})
                .exit_code,
            0);
  const std::string foreign = ReadFile(other / "db/kyt.idx");

  struct Case {
    const char* name;
    std::function<void(std::string&)> change;  // of the scene's own cache
  };
  const Case cases[] = {
      {"another database's cache copied in place", [&foreign](std::string& cache) { cache = foreign; }},
      // The entries of this database fill two chunks: one byte in each.
      {"a flipped byte in its entries",
       [](std::string& cache) {
         cache[cache.size() - 1] = static_cast<char>(cache[cache.size() - 1] ^ 1);
         cache[cache.size() - 1 - 4096] = static_cast<char>(cache[cache.size() - 1 - 4096] ^ 1);
       }},
      {"a flipped byte in its header", [](std::string& cache) { cache[60] = static_cast<char>(cache[60] ^ 1); }},
      {"a flipped byte in its filters", [](std::string& cache) { cache[5000] = static_cast<char>(cache[5000] ^ 1); }},
      {"cut short", [](std::string& cache) { cache.resize(cache.size() / 2); }},
  };
  for (const Case& c : cases) {
    FreshScene();
    WriteCache();
    std::string cache = ReadFile(root_ + "/db/kyt.idx");
    c.change(cache);
    WriteFile(root_ + "/db/kyt.idx", cache);
    const Outcome tampered = RunAll(root_, runs, kCacheEnvironment);
    ExpectSame(tampered, loaded, c.name);
    // Written anew (a new file) by the run that refused it, or by the next
    // one when the damage was found only in a look-up.
    EXPECT_NE(ReadFile(root_ + "/db/kyt.idx"), cache) << c.name;
    const RunResult healed = RunIn(root_, {"-Info"}, kCacheEnvironment);
    const uint64_t inode = InodeOf(root_ + "/db/kyt.idx");
    EXPECT_EQ(RunIn(root_, runs.back(), kCacheEnvironment).output, loaded.outputs.back()) << c.name;
    EXPECT_EQ(InodeOf(root_ + "/db/kyt.idx"), inode) << c.name << ": the healed cache is used";
    EXPECT_EQ(healed.exit_code, 0) << c.name;
  }
}

// The calls on the cache that a run made, as the preloaded library
// recorded them (tests/faults/write_faults.cc): "<n> <call> <path>".
std::vector<long> CacheCalls(const std::string& record_file, std::vector<std::string>* names) {
  std::vector<long> numbers;
  for (const std::string& line : Lines(ReadFile(record_file))) {
    // The cache by its name, or while it is written without one: the
    // folder opened for it, and the file itself, "db/#<inode> (deleted)".
    const bool cache = line.find("/db/kyt.idx") != std::string::npos || line.find("/db/#") != std::string::npos ||
                       line.ends_with("/db");
    if (!cache) continue;
    numbers.push_back(std::stol(line));
    names->push_back(line);
  }
  return numbers;
}

// Every write of the cache failing in turn: the run ends as it would have
// without the failure, says nothing of it, and the database files are
// what they would have been.
TEST_F(IndexCacheE2E, ACacheThatCannotBeWrittenIsNoFailureOfTheRun) {
  const std::vector<std::string> arguments = {"-All", "-Add", "-File", "tree"};
  auto run_with_fault = [&](long at) {
    return RunWithFault(arguments, at, {{"KYT_FAULT_ERRNO", std::to_string(ENOSPC)}});
  };
  // Two runs make every kind of write of the cache: the first writes it
  // anew (a new file, its parts, the rename), the second ties it anew
  // after its appends.
  for (const bool cache_there : {false, true}) {
    const std::string what = cache_there ? "tied anew" : "written anew";
    FreshScene();
    if (cache_there) WriteCache();
    const RunResult clean = run_with_fault(0);
    const std::map<std::string, std::string> clean_files = FilesBelow(root_);
    std::vector<std::string> names;
    const std::vector<long> cache_calls = CacheCalls(dir_ / "calls", &names);
    ASSERT_FALSE(cache_calls.empty()) << what << "\n" << clean.output;
    for (size_t i = 0; i < cache_calls.size(); ++i) {
      FreshScene();
      if (cache_there) WriteCache();
      const RunResult failed = run_with_fault(cache_calls[i]);
      ASSERT_NE(ReadFile(dir_ / "calls").find("FAILED"), std::string::npos) << names[i];
      EXPECT_EQ(failed.exit_code, clean.exit_code) << what << ", " << names[i] << "\n" << failed.output;
      EXPECT_EQ(failed.output, clean.output) << what << ", " << names[i];
      EXPECT_EQ(FilesBelow(root_), clean_files) << what << ", " << names[i];
    }
  }
}

// A run cut off while it writes the cache leaves no part of it behind
// under any name (a cache is 1.5 GB at 100 million records); only one cut
// off between naming it and putting it in place leaves a temporary.
TEST_F(IndexCacheE2E, ARunCutOffWhileWritingTheCacheLeavesNothingBehind) {
  const std::vector<std::string> arguments = {"-All", "tree"};
  auto run_cut_at = [&](long at) {
    return RunWithFault(arguments, at, {{"KYT_FAULT_SIGNAL", std::to_string(SIGKILL)}});
  };
  FreshScene();
  run_cut_at(0);
  std::vector<std::string> names;
  const std::vector<long> cache_calls = CacheCalls(dir_ / "calls", &names);
  ASSERT_FALSE(cache_calls.empty());
  for (size_t i = 0; i < cache_calls.size(); ++i) {
    if (names[i].find(" rename") != std::string::npos) continue;  // named already: the one window
    FreshScene();
    run_cut_at(cache_calls[i]);
    ASSERT_NE(ReadFile(dir_ / "calls").find("FAILED"), std::string::npos) << names[i];
    for (const auto& entry : fs::directory_iterator(root_ + "/db"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("kyt.idx.tmp")) << names[i];
  }
}

}  // namespace
}  // namespace kyt::testing
