// End-to-end tests on a terminal: kyt runs on a pseudo-terminal, where it
// reads keys one by one, shows status lines, and restores the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>

#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

struct TerminalRun {
  std::string output;
  int exit_code = -1;
  int end_signal = 0;  // the signal that ended kyt, 0 when it exited
  bool echo_restored = false;
};

// Runs kyt on a pseudo-terminal and types `keys` once its output holds
// `wait_for`, then sends it `signal_number` when that is not 0. NO_COLOR and
// KYT are taken from `environment` alone.
TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, const std::string& directory,
                          const std::string& wait_for, const std::string& keys,
                          const std::map<std::string, std::string>& environment = {{"NO_COLOR", "1"}},
                          int signal_number = 0) {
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
    ::unsetenv("NO_COLOR");
    ::unsetenv("KYT");
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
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
      if (signal_number != 0) ::kill(pid, signal_number);
      typed = true;
    }
  }
  struct termios mode;
  if (::tcgetattr(master, &mode) == 0) run.echo_restored = (mode.c_lflag & ECHO) && (mode.c_lflag & ICANON);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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

// kyt waits for the database's lock, which the test holds, when the signal
// comes: it restores the terminal, reports on standard error, adds a line
// to the log and ends by the same signal.
TEST(TerminalE2E, CrashIsReportedAndEndsByTheSameSignal) {
  struct Case {
    int signal_number;
    const char* name;
  };
  const Case cases[] = {
      {SIGSEGV, "SIGSEGV (invalid memory access)"}, {SIGBUS, "SIGBUS (bus error)"},
      {SIGILL, "SIGILL (illegal instruction)"},     {SIGFPE, "SIGFPE (arithmetic error)"},
      {SIGABRT, "SIGABRT (aborted)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "tree/a.exe", "a");
    ASSERT_EQ(RunKyt({"-Add", "tree"}, {.working_directory = dir.path()}).exit_code, 0);
    const int database = ::open((dir / "kyt.dat").c_str(), O_RDWR);
    ASSERT_EQ(::flock(database, LOCK_EX), 0);
    TerminalRun run = RunOnTerminal({"-Log=run.log", "tree"}, dir.path(), "Creating hash tables", "",
                                    {{"NO_COLOR", "1"}}, c.signal_number);
    ::close(database);
    const std::string cause = std::string("crashed on signal ") + std::to_string(c.signal_number) + ", " + c.name +
                              ", sent by process " + std::to_string(::getpid());
    EXPECT_NE(run.output.find("kyt: " + cause + "\r\n"), std::string::npos) << c.name << "\n" << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("\\r\\nkyt 2\\.00 beta2 \\(revision [0-9a-z-]+\\)\\r\\nbacktrace:\\r\\n")))
        << c.name << "\n" << run.output;
    EXPECT_TRUE(run.echo_restored) << c.name;
    EXPECT_EQ(run.end_signal, c.signal_number) << c.name;
    const std::vector<std::string> log = Lines(ReadFile(dir / "run.log"));
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.back().rfind("\xE2\x96\xA0 FATAL: kyt " + cause + " (kyt 2.00 beta2 (revision ", 0), 0u)
        << c.name << "\n" << log.back();
  }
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

// With StdOut the output is plain wherever it goes: no colour, no clearing
// to the end of the line, no status line, on a terminal (where colours would
// be allowed) as in a pipe.
TEST(TerminalE2E, PlainOutputHoldsNoEscapeSequence) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> environment;
    std::string expected_line;  // shows that the option set did its part
  };
  const Case cases[] = {
      {"-StdOut", {"-StdOut"}, {}, "Duplicate files"},
      {"StdOut from KYT", {}, {{"KYT", "-StdOut"}}, "Duplicate files"},
      {"-StdOut -Log", {"-StdOut", "-Log"}, {}, "DUP:"},
      {"-StdOut -Rename", {"-StdOut", "-Rename"}, {}, "Renamed files"},
      {"-StdOut -Dir", {"-StdOut", "-Dir"}, {}, "/tree/empty removed!"},
  };
  for (const Case& c : cases) {
    for (bool on_terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on_terminal ? " on a terminal" : " in a pipe"));
      TempDir dir;
      WriteFile(dir / "tree/a.exe", "same content");
      WriteFile(dir / "tree/sub/b.exe", "same content");
      WriteFile(dir / "tree/c.exe", std::string("\xE9\x10\x00", 3) + std::string(200, 'x'));
      MakeDirectories(dir / "tree/empty");
      std::vector<std::string> arguments = c.options;
      arguments.insert(arguments.end(), {"-Add", "tree"});
      std::string output;
      int exit_code = -1;
      if (on_terminal) {
        TerminalRun run = RunOnTerminal(arguments, dir.path(), "", "", c.environment);
        output = run.output;
        exit_code = run.exit_code;
      } else {
        RunResult run = RunKyt(arguments, {.working_directory = dir.path(), .environment = c.environment});
        output = run.output;
        exit_code = run.exit_code;
      }
      const size_t escape = output.find('\x1b');
      EXPECT_EQ(escape, std::string::npos)
          << "at: " << output.substr(escape < 60 ? 0 : escape - 60, 70);
      EXPECT_NE(output.find(c.expected_line), std::string::npos) << output;
      EXPECT_NE(output.find("Weeding finished! Have a virus free time!"), std::string::npos) << output;
      EXPECT_EQ(exit_code, 10) << output;
    }
  }
}

}  // namespace
}  // namespace kyt::testing
