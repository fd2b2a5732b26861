/*
 * Starts the program under test as a child process, gathers what it writes and reports how it
 * ended, beside the file helpers that tests build their trees with. Each runner goes through
 * Spawn, which hands back a process id and the read end of one pipe for both output streams, and
 * finishes in Collect, which drains and closes the pipe and reaps the child. The runners differ in
 * what happens between the two: nothing, a thread that kills after a time limit, a fixed delay, or
 * steps triggered by the output.
 */
#include "support/run_kyt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kyt::testing {

namespace fs = std::filesystem;

RunResult Collect(pid_t pid, int output_fd);

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kyt_test_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp opens the directory to its owner alone; the wider mode set next lets a run under
  // another user enter it.
  path_ = buffer.data();
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code error;
  // Make everything removable again (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // This happens before the iterator moves on, so the directory can be entered next. Links are
    // left out because chmod follows them and would change a target outside the tree.
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, error);
}

void MakeDirectories(const std::string& path) { fs::create_directories(path); }

void WriteFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  // A bare file name has no parent to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string; Exists tells the two apart.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

// KYT_TEST_BINARY runs the tests against another build, e.g. an older one.
std::string KytBinary() {
  const char* other = std::getenv("KYT_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : KYT_BINARY;
}

// A copy of the binary that every user may run: the build directory may lie
// where an unprivileged user cannot reach it.
static std::string BinaryForAnyUser(const std::string& binary) {
  static std::string copy;
  if (copy.empty()) {
    // Static, so the copy lasts until the process ends and is removed then.
    static TempDir place;
    copy = place / "kyt";
    fs::copy_file(binary, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
  }
  return copy;
}

static pid_t Spawn(const std::vector<std::string>& arguments, const RunOptions& options, int* output_fd);

RunResult RunKyt(const std::vector<std::string>& arguments, const RunOptions& options) {
  int output_fd = -1;
  pid_t pid = Spawn(arguments, options, &output_fd);
  if (options.kill_after_seconds <= 0) return Collect(pid, output_fd);
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.kill_after_seconds);
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The kill closes the child's end of the pipe, which lets Collect below finish; the exit code
    // is then 137 (128 + 9).
    if (!done) ::kill(pid, SIGKILL);
  });
  RunResult result = Collect(pid, output_fd);
  // Set before the join, which would otherwise wait for the deadline.
  done = true;
  watchdog.join();
  return result;
}

RunResult RunKytAndSignal(const std::vector<std::string>& arguments, const RunOptions& options,
                          const std::string& wait_for, int signal_number) {
  pid_t pid = -1;
  // The lambda holds pid by reference: RunKytInSteps fills it in before it reads any output, so it
  // is valid when the step acts.
  return RunKytAndAct(arguments, options, wait_for, [&] { ::kill(pid, signal_number); }, &pid);
}

RunResult RunKytAndAct(const std::vector<std::string>& arguments, const RunOptions& options,
                       const std::string& wait_for, const std::function<void()>& act, pid_t* spawned) {
  return RunKytInSteps(arguments, options, {{wait_for, act}}, spawned);
}

RunResult RunKytInSteps(const std::vector<std::string>& arguments, const RunOptions& options,
                        const std::vector<RunStep>& steps, pid_t* spawned) {
  int output_fd = -1;
  pid_t pid = Spawn(arguments, options, &output_fd);
  if (spawned != nullptr) *spawned = pid;
  RunResult result;
  char buffer[65536];
  size_t next = 0;  // the step that waits
  for (;;) {
    ssize_t n = ::read(output_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
    // One read may satisfy several steps, hence a loop. The search covers the whole output, so a
    // text split over two reads is found, and a step can also match what was written before the
    // previous step acted. Steps whose text does not appear before the output ends are not called.
    while (next < steps.size() && result.output.find(steps[next].wait_for) != std::string::npos) {
      steps[next].act();
      ++next;
    }
  }
  RunResult rest = Collect(pid, output_fd);
  result.output += rest.output;
  result.exit_code = rest.exit_code;
  return result;
}

RunResult RunKytAndKill(const std::vector<std::string>& arguments, const RunOptions& options,
                        int delay_microseconds, int signal_number) {
  int output_fd = -1;
  pid_t pid = Spawn(arguments, options, &output_fd);
  ::usleep(static_cast<useconds_t>(delay_microseconds));
  ::kill(pid, signal_number);
  // The child is not reaped before this call, so a signal that comes after its end does no harm
  // and its own exit code is returned.
  return Collect(pid, output_fd);
}

static pid_t Spawn(const std::vector<std::string>& arguments, const RunOptions& options, int* output_fd) {
  std::vector<std::string> argv_strings;
  std::string binary = options.binary.empty() ? KytBinary() : options.binary;
  // setpriv replaces itself with the binary, so the process id returned is still the one to
  // signal.
  if (options.user) {
    binary = BinaryForAnyUser(binary);
    argv_strings = {"/usr/bin/setpriv", "--reuid=" + *options.user, "--regid=nogroup", "--clear-groups",
                    "--", binary};
  } else {
    argv_strings = {binary};
  }
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());

  std::map<std::string, std::string> environment;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  // Applied last, so a TMPDIR given in the options wins over the inherited one.
  for (const auto& [name, value] : options.environment) environment[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);

  // These pointers lead into the strings above, so both string vectors must be complete by now:
  // growing one could move its strings.
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child sticks to plain system calls, as the test process may have had other threads at the
  // fork. It leaves with _exit, which skips exit handlers and buffers copied from the parent; 127
  // stands for a failed setup or execve.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // A read from standard input meets the end at once instead of waiting on a terminal.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(127);
    if (options.file_size_limit) {
      // Ignored stays ignored across execve.
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {static_cast<rlim_t>(*options.file_size_limit),
                                   static_cast<rlim_t>(*options.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  *output_fd = pipe_fds[0];
  return pid;
}

// Reads to the end before waiting: a child blocked on a full pipe would not exit.
RunResult Collect(pid_t pid, int output_fd) {
  RunResult result;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(output_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(output_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its own code; death by a signal gives 128 plus its number, as shells do.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": inner empty lines stay, and the last LF leaves start at the
  // end of the text, which stops the loop.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kyt::testing
