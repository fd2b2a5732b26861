// End-to-end test of a run that meets another run's lock on the database:
// it says once that it waits, and again when it has the lock, through the
// message writer (the log gets both lines), and then runs to its end.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "e2e/report_lines.h"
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

}  // namespace
}  // namespace kyt::testing
