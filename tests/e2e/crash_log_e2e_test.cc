// End-to-end tests of the log after a crash: every line is in the kernel's
// hands before kyt acts on the next file, so that a run ended by a crash (or
// killed) leaves a log, and redirected standard output, that name every
// deletion it made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/output.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// Enough copies that kyt writes more than a pipe holds; more where only
// the time the run takes stands between the test and the run's end.
constexpr int kCopies = 3000;
constexpr int kManyCopies = 12000;

std::string Name(int i) { return "f" + std::to_string(i) + ".exe"; }

// Originals known to the database, and a copy of each in in/.
void MakeCopies(const TempDir& dir, int copies) {
  for (int i = 0; i < copies; ++i) {
    const std::string content = "crash sample " + std::to_string(i);
    WriteFile(dir / ("orig/" + Name(i)), content);
    WriteFile(dir / ("in/" + Name(i)), content);
  }
  ASSERT_EQ(RunKyt({"-Add", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
}

std::set<std::string> Remaining(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "in")) names.insert(entry.path().filename().string());
  return names;
}

// The copies deleted that `text` does not name (as `shown` gives a name).
std::vector<std::string> Unnamed(const TempDir& dir, int copies, const std::string& text,
                                 std::string (*shown)(const std::string&)) {
  const std::set<std::string> remaining = Remaining(dir);
  std::vector<std::string> unnamed;
  for (int i = 0; i < copies; ++i) {
    if (remaining.contains(Name(i))) continue;
    if (text.find(shown(dir / ("in/" + Name(i)))) == std::string::npos) unnamed.push_back(Name(i));
  }
  return unnamed;
}

// The log names a duplicate with its whole name on a line of its own.
std::string LogForm(const std::string& path) { return "\n" + path + "  "; }
// The console shortens it into its column.
std::string ConsoleForm(const std::string& path) { return ShortenPath(path, 41) + " "; }

// Waits until kyt has deleted at least `count` copies and no more go for a
// while: it is held writing to its standard output.
void WaitUntilHeld(const TempDir& dir, int count) {
  size_t last = kCopies;
  auto still_since = std::chrono::steady_clock::now();
  const auto deadline = still_since + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t now = Remaining(dir).size();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (static_cast<int>(kCopies - now) >= count &&
               std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(500)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// kyt writes more than a pipe holds and nobody reads it: it is held
// mid-run, after deletions, when the signal comes.
TEST(CrashLogE2E, TheLogNamesEveryDeletionAfterACrashOrAKill) {
  struct Case {
    int signal_number;
    size_t most_unnamed;  // a kill may miss the deletion in flight
  };
  const Case cases[] = {{SIGSEGV, 0}, {SIGBUS, 0}, {SIGABRT, 0}, {SIGKILL, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    TempDir dir;
    MakeCopies(dir, kCopies);
    pid_t pid = -1;
    const RunResult run = RunKytAndAct(
        {"-File", "-Del", "-Log=run.log", "in"}, {.working_directory = dir.path()}, "Scan started at",
        [&] {
          WaitUntilHeld(dir, 100);
          ::kill(pid, c.signal_number);
        },
        &pid);
    EXPECT_EQ(run.exit_code, 128 + c.signal_number);
    const size_t deleted = kCopies - Remaining(dir).size();
    ASSERT_GE(deleted, 100u);
    ASSERT_LT(deleted, static_cast<size_t>(kCopies)) << "the run was not held";
    const std::string log = ReadFile(dir / "run.log");
    const std::vector<std::string> unnamed = Unnamed(dir, kCopies, "\n" + log, LogForm);
    EXPECT_LE(unnamed.size(), c.most_unnamed)
        << deleted << " deleted, not in the log: " << unnamed.front() << " and " << unnamed.size() - 1 << " more";
    if (c.signal_number != SIGKILL) {
      EXPECT_NE(log.find("\xE2\x96\xA0 FATAL: kyt crashed on signal " + std::to_string(c.signal_number)),
                std::string::npos);
    }
  }
}

// Standard output into a file, the crash at whatever moment the run is
// stopped: the log names every deletion, the output every one but the one
// in flight.
TEST(CrashLogE2E, RedirectedOutputAndLogKeepTheirLinesAfterACrash) {
  TempDir dir;
  MakeCopies(dir, kManyCopies);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::unsetenv("KYT");
    std::string binary = KytBinary();
    std::vector<std::string> arguments = {binary, "-File", "-Del", "-Log=run.log", "in"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Remaining(dir).size() > kManyCopies - 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(pid, SIGSTOP);
  ::kill(pid, SIGSEGV);
  ::kill(pid, SIGCONT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  const size_t deleted = kManyCopies - Remaining(dir).size();
  ASSERT_GE(deleted, 50u);
  ASSERT_LT(deleted, static_cast<size_t>(kManyCopies)) << "the run ended before the crash";
  const std::vector<std::string> unnamed_in_log =
      Unnamed(dir, kManyCopies, "\n" + ReadFile(dir / "run.log"), LogForm);
  EXPECT_TRUE(unnamed_in_log.empty()) << deleted << " deleted, not in the log: " << unnamed_in_log.front()
                                      << " and " << unnamed_in_log.size() - 1 << " more";
  const std::vector<std::string> unnamed_in_output =
      Unnamed(dir, kManyCopies, ReadFile(dir / "out.txt"), ConsoleForm);
  EXPECT_LE(unnamed_in_output.size(), 1u) << deleted << " deleted, not in the output: " << unnamed_in_output.front()
                                          << " and " << unnamed_in_output.size() - 1 << " more";
}

}  // namespace
}  // namespace kyt::testing
