// Runs the built kyt on a pseudo-terminal, as a person at a terminal would.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/run_kyt.h"

namespace kyt::testing {

struct TerminalRun {
  std::string output;
  int exit_code = -1;
  int end_signal = 0;  // the signal that ended kyt, 0 when it exited
  bool echo_restored = false;
};

// Runs kyt on a pseudo-terminal and types `keys` once its output holds
// `wait_for`, then sends it `signal_number` when that is not 0. NO_COLOR and
// KYT are taken from `environment` alone.
inline TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, const std::string& directory,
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

// Runs kyt to its end on a pseudo-terminal or with its output into a pipe.
inline RunResult RunOnTerminalOrInPipe(bool on_terminal, const std::vector<std::string>& arguments,
                                       const std::string& directory,
                                       const std::map<std::string, std::string>& environment) {
  if (!on_terminal) return RunKyt(arguments, {.working_directory = directory, .environment = environment});
  TerminalRun run = RunOnTerminal(arguments, directory, "", "", environment);
  return {run.output, run.exit_code};
}

}  // namespace kyt::testing
