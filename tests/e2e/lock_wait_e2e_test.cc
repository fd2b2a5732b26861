// End-to-end tests of a run that meets another run's lock on the database:
// it says once that it waits, and again when it has the lock, through the
// message writer (the log gets both lines), and then runs to its end; a
// break while it waits ends the run at once, as a break in the walk does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/report_lines.h"
#include "e2e/terminal_run.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

const std::string kBullet = "\xE2\x96\xA0 ";

// Holds an exclusive lock on `path` as another run's append would, until
// Release (or, so that a run that never says it waits cannot hang the
// test, until `most_seconds` have passed). The descriptor is not handed
// on to kyt, which would otherwise hold the lock itself.
class HeldLock {
 public:
  HeldLock(const std::string& path, int most_seconds) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    watchdog_ = std::thread([this, most_seconds] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(most_seconds);
      while (!released_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Release();
    });
  }
  ~HeldLock() {
    released_ = true;
    watchdog_.join();
  }
  bool locked() const { return locked_; }
  // Still held: neither released nor run out.
  bool held() const { return locked_ && !closed_; }
  void Release() {
    if (fd_ >= 0 && !closed_.exchange(true)) ::close(fd_);
    released_ = true;
  }

 private:
  int fd_;
  bool locked_ = false;
  std::atomic<bool> released_ = false;
  std::atomic<bool> closed_ = false;
  std::thread watchdog_;
};

TEST(LockWaitE2E, AWaitForTheDatabaseLockIsToldWhenItBeginsAndWhenItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> options;  // the lock it waits for: exclusive to add, shared to load
  };
  const Case cases[] = {
      {"adding", {"-Add"}},
      {"loading", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "tree/a.exe", "the content of a");
    ASSERT_EQ(RunKyt({"-Add", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
    WriteFile(dir / "tree/b.exe", "the content of a");
    HeldLock lock(dir / "kyt.dat", 30);
    ASSERT_TRUE(lock.locked());
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-Log=run.log", "tree"});
    const std::string waiting = kBullet + "Waiting for the database lock held by another run: " + (dir / "kyt.dat");
    const RunResult run =
        RunKytAndAct(arguments, {.working_directory = dir.path()}, waiting, [&lock] { lock.Release(); });
    // b.exe is a copy of a.exe: the run ends as one that found duplicates.
    EXPECT_EQ(run.exit_code, 10) << run.output;
    EXPECT_EQ(CountContaining(run.output, waiting + "\n"), 1) << run.output;
    EXPECT_EQ(CountContaining(run.output, kBullet + "Database lock taken after "), 1) << run.output;
    EXPECT_LT(run.output.find(waiting), run.output.find(kBullet + "Database lock taken after ")) << run.output;
    EXPECT_NE(run.output.find("Weeding finished! Have a virus free time!"), std::string::npos) << run.output;
    const std::string log = ReadFile(dir / "run.log");
    EXPECT_EQ(CountContaining(log, waiting + "\n"), 1) << log;
    EXPECT_EQ(CountContaining(log, kBullet + "Database lock taken after "), 1) << log;
  }
}

// The files beside the tree (the databases), by name; the log aside.
std::map<std::string, std::string> DatabaseFiles(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (entry.is_regular_file() && name != "run.log") files[name] = ReadFile(entry.path());
  }
  return files;
}

// What every break in a lock wait ends with, whatever the stage: the break
// line, then the statistics, and no error (such as a write or an append
// that failed) nor word of the lock taken. A line ends in "\n" (a pipe) or
// "\r\n" (a terminal).
void ExpectEndedAsABreak(const std::string& output, const std::string& line_end) {
  const std::string broken = kBullet + "Weeding process aborted due to user break!" + line_end;
  const size_t break_at = output.find(broken);
  EXPECT_NE(break_at, std::string::npos) << output;
  EXPECT_EQ(CountContaining(output, broken), 1) << output;
  const size_t statistics_at = output.find(Header("Statistics") + line_end);
  EXPECT_NE(statistics_at, std::string::npos) << output;
  EXPECT_LT(break_at, statistics_at) << output;
  EXPECT_NE(output.find(Header("Weeding finished! Have a virus free time!") + line_end), std::string::npos) << output;
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
  EXPECT_EQ(output.find("Database lock taken after"), std::string::npos) << output;
  EXPECT_EQ(CountContaining(output, "Waiting for the database lock held by another run: "), 1) << output;
}

// The waits before the walk: for the exclusive lock that adding takes
// first, the shared one of a load, and the shared one on a merge's source.
struct StartWait {
  const char* name;
  std::vector<std::string> options;
  const char* locked;  // the checksum database whose lock is held
};
const StartWait kStartWaits[] = {
    {"adding", {"-Add"}, "kyt.dat"},
    {"loading", {}, "kyt.dat"},
    {"merging", {"-Merge=source.dat"}, "source.dat"},
};

struct BreakSignal {
  const char* name;
  int number;
};
const BreakSignal kBreakSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

// A database of a.exe, a tree that also holds its copy b.exe (a run that
// went on would find a duplicate), and a database to merge from.
void MakeDatabaseAndTree(const TempDir& dir) {
  WriteFile(dir / "tree/a.exe", "the content of a");
  ASSERT_EQ(RunKyt({"-Add", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
  WriteFile(dir / "tree/b.exe", "the content of a");
  WriteFile(dir / "elsewhere/c.exe", "the content of c");
  ASSERT_EQ(RunKyt({"-Add", "-Base=source.dat", "elsewhere"}, {.working_directory = dir.path()}).exit_code, 0);
}

// The break comes while the run waits before its walk (to add, load or
// merge): nothing is weeded or written, the databases stay as they were,
// and the run ends while the other still holds the lock, with the exit
// code of a break that found nothing.
TEST(LockWaitE2E, ASignalWhileWaitingForTheLockEndsTheRunAsABreak) {
  for (const StartWait& wait : kStartWaits) {
    for (const BreakSignal& signal : kBreakSignals) {
      SCOPED_TRACE(std::string(wait.name) + ", " + signal.name);
      TempDir dir;
      MakeDatabaseAndTree(dir);
      const std::map<std::string, std::string> before = DatabaseFiles(dir);
      HeldLock lock(dir / wait.locked, 20);
      ASSERT_TRUE(lock.locked());
      std::vector<std::string> arguments = wait.options;
      arguments.insert(arguments.end(), {"-Log=run.log", "tree"});
      const RunResult run = RunKytAndSignal(arguments, {.working_directory = dir.path()},
                                            "Waiting for the database lock held by another run: ", signal.number);
      EXPECT_TRUE(lock.held()) << "the run ended only once the lock was let go";
      EXPECT_EQ(run.exit_code, 0) << run.output;
      ExpectEndedAsABreak(run.output, "\n");
      EXPECT_EQ(run.output.find("Scan started at"), std::string::npos) << run.output;
      const std::string log = ReadFile(dir / "run.log");
      EXPECT_EQ(CountContaining(log, kBullet + "Weeding process aborted due to user break!\n"), 1) << log;
      EXPECT_EQ(CountContaining(log, Header("Weeding finished! Have a virus free time!") + "\n"), 1) << log;
      lock.Release();
      EXPECT_EQ(DatabaseFiles(dir), before);
    }
  }
}

// Escape on a terminal ends the wait as a signal does.
TEST(LockWaitE2E, EscapeWhileWaitingForTheLockEndsTheRunAsABreak) {
  for (const StartWait& wait : kStartWaits) {
    SCOPED_TRACE(wait.name);
    TempDir dir;
    MakeDatabaseAndTree(dir);
    const std::map<std::string, std::string> before = DatabaseFiles(dir);
    HeldLock lock(dir / wait.locked, 20);
    ASSERT_TRUE(lock.locked());
    std::vector<std::string> arguments = wait.options;
    arguments.push_back("tree");
    const TerminalRun run =
        RunOnTerminal(arguments, dir.path(), "Waiting for the database lock held by another run: ", "\x1b");
    EXPECT_TRUE(lock.held()) << "the run ended only once the lock was let go";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    ExpectEndedAsABreak(run.output, "\r\n");
    EXPECT_EQ(run.output.find("Scan started at"), std::string::npos) << run.output;
    EXPECT_TRUE(run.echo_restored);
    lock.Release();
    EXPECT_EQ(DatabaseFiles(dir), before);
  }
}

// The break comes in the walk, while the append of a new file waits for a
// lock that another run took after this one's load: the walk ends there,
// nothing of the new file is written, and the exit code is that of a
// break that found duplicates. The copies walked first write more than the
// pipe holds, so that the run is still among them when the lock is taken.
TEST(LockWaitE2E, ASignalWhileAnAppendWaitsForTheLockEndsTheWalk) {
  for (const BreakSignal& signal : kBreakSignals) {
    SCOPED_TRACE(signal.name);
    TempDir dir;
    WriteFile(dir / "seed/original.exe", "known content");
    ASSERT_EQ(RunKyt({"-Add", "seed"}, {.working_directory = dir.path()}).exit_code, 0);
    constexpr int kCopies = 4000;
    for (int i = 0; i < kCopies; ++i)
      WriteFile(dir / ("copies/d" + std::to_string(i % 20) + "/copy" + std::to_string(i) + ".exe"), "known content");
    WriteFile(dir / "new/new.exe", "content no database holds");
    std::unique_ptr<HeldLock> lock;
    std::map<std::string, std::string> before;
    pid_t pid = -1;
    const RunResult run = RunKytInSteps(
        {"-Add", "-Log=run.log", "copies", "new"}, {.working_directory = dir.path()},
        {{"Scan started at",
          [&] {
            lock = std::make_unique<HeldLock>(dir / "kyt.dat", 20);
            before = DatabaseFiles(dir);
          }},
         {"Waiting for the database lock held by another run: ", [&] { ::kill(pid, signal.number); }}},
        &pid);
    ASSERT_NE(lock, nullptr) << run.output;
    ASSERT_TRUE(lock->locked());
    EXPECT_TRUE(lock->held()) << "the run ended only once the lock was let go";
    EXPECT_EQ(run.exit_code, 10) << run.output;
    ExpectEndedAsABreak(run.output, "\n");
    EXPECT_EQ(CountContaining(run.output, "DUP:"), kCopies);
    EXPECT_TRUE(HasLine(Lines(run.output),
                        kBullet + "Duplicate files .......................... " + "     4.000" + "         (100.0%)"))
        << run.output;
    EXPECT_EQ(run.output.find("Files added to the database"), std::string::npos) << run.output;
    lock->Release();
    EXPECT_EQ(DatabaseFiles(dir), before);
  }
}

}  // namespace
}  // namespace kyt::testing
