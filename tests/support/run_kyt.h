// Test support: temporary directories and running the built kyt binary.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kyt::testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes a file, creating its parent directories.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirectories(const std::string& path);

struct RunResult {
  std::string output;  // standard output and standard error, interleaved
  int exit_code = -1;
};

struct RunOptions {
  std::string working_directory;
  // Variables set on top of a clean environment (PATH, HOME and TMPDIR are
  // passed through unless given here).
  std::map<std::string, std::string> environment;
  // Run as this unprivileged user (through setpriv), e.g. "nobody".
  std::optional<std::string> user;
  std::string binary;  // defaults to the built kyt
  // When above 0, a run still going after this many seconds is killed
  // (SIGKILL), so that a run that hangs fails its test instead of the suite.
  int kill_after_seconds = 0;
  // When set, no file may grow past this many bytes in the run: a write
  // beyond fails with EFBIG (SIGXFSZ is ignored) instead of ending it.
  std::optional<uint64_t> file_size_limit;
};

RunResult RunKyt(const std::vector<std::string>& arguments, const RunOptions& options);

// Runs kyt and sends it `signal_number` as soon as its output holds
// `wait_for`; returns the whole output and the exit code.
RunResult RunKytAndSignal(const std::vector<std::string>& arguments, const RunOptions& options,
                          const std::string& wait_for, int signal_number);

// Runs kyt and calls `act` as soon as its output holds `wait_for`, while
// reading no further: a run that writes more than a pipe holds waits
// until `act` returns. *spawned (when given) gets kyt's process id first.
RunResult RunKytAndAct(const std::vector<std::string>& arguments, const RunOptions& options,
                       const std::string& wait_for, const std::function<void()>& act, pid_t* spawned = nullptr);

// One step of a run acted on: `act` is called as soon as the output holds
// `wait_for` (and the steps before have acted).
struct RunStep {
  std::string wait_for;
  std::function<void()> act;
};
// RunKytAndAct with steps taken in turn, each while reading no further.
RunResult RunKytInSteps(const std::vector<std::string>& arguments, const RunOptions& options,
                        const std::vector<RunStep>& steps, pid_t* spawned = nullptr);

// Runs kyt, sends it `signal_number` after `delay_microseconds`, and returns
// what it wrote and how it ended (128 + the signal when it was killed).
RunResult RunKytAndKill(const std::vector<std::string>& arguments, const RunOptions& options,
                        int delay_microseconds, int signal_number);

// The path of the built kyt binary.
std::string KytBinary();

// Splits output into lines (LF), dropping a final empty piece.
std::vector<std::string> Lines(const std::string& text);

}  // namespace kyt::testing
