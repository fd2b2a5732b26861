// End-to-end tests on a terminal: kyt runs on a pseudo-terminal, where it
// reads keys one by one, shows status lines, and restores the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

struct TerminalRun {
  std::string output;
  int exit_code = -1;
  bool echo_restored = false;
};

// Runs kyt on a pseudo-terminal and types `keys` once its output holds
// `wait_for`.
TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, const std::string& directory,
                          const std::string& wait_for, const std::string& keys) {
  TerminalRun run;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    std::string binary = KytBinary();
    std::vector<char*> argv = {binary.data()};
    std::vector<std::string> copy = arguments;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::setenv("NO_COLOR", "1", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  bool typed = false;
  char buffer[4096];
  for (;;) {
    struct pollfd poll_fd = {master, POLLIN, 0};
    if (::poll(&poll_fd, 1, 20000) <= 0) break;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    run.output.append(buffer, static_cast<size_t>(n));
    if (!typed && run.output.find(wait_for) != std::string::npos) {
      if (!keys.empty() && ::write(master, keys.data(), keys.size()) < 0) break;
      typed = true;
    }
  }
  struct termios mode;
  if (::tcgetattr(master, &mode) == 0) run.echo_restored = (mode.c_lflag & ECHO) && (mode.c_lflag & ICANON);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(master);
  return run;
}

void MakeBigTree(const TempDir& dir) {
  for (int i = 0; i < 20000; ++i)
    WriteFile(dir / ("big/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".exe"), std::to_string(i));
  WriteFile(dir / "second/a.exe", "second");
}

TEST(TerminalE2E, EscapeStopsTheWalkAndTheTerminalIsRestored) {
  TempDir dir;
  MakeBigTree(dir);
  TerminalRun run = RunOnTerminal({"-Add", "big", "second"}, dir.path(), "Scan started at", "\x1b");
  EXPECT_NE(run.output.find("Weeding process aborted due to user break!"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Weeding finished! Have a virus free time!"), std::string::npos);
  EXPECT_EQ(run.output.find("/second  ("), std::string::npos) << "the second path was walked";
  EXPECT_TRUE(run.echo_restored);
  EXPECT_EQ(run.exit_code, 0);
}

TEST(TerminalE2E, ArrowKeyIsNoBreak) {
  TempDir dir;
  MakeBigTree(dir);
  TerminalRun run = RunOnTerminal({"-Add", "big", "second"}, dir.path(), "Scan started at", "\x1b[A");
  EXPECT_EQ(run.output.find("user break"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("/second  ("), std::string::npos);
  EXPECT_TRUE(run.echo_restored);
}

TEST(TerminalE2E, ProgressGoesToTheTerminalAsStatusLines) {
  TempDir dir;
  WriteFile(dir / "tree/a.exe", "a");
  TerminalRun run = RunOnTerminal({"-Add", "tree"}, dir.path(), "", "");
  // The progress line: the file's name, clear to the end of the line, carriage return.
  EXPECT_NE(run.output.find("/tree/a.exe\x1b[K\r"), std::string::npos) << run.output;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace kyt::testing
