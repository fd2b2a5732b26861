#include "platform/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/terminal.h"

namespace kyt {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

char g_identification[256] = "kyt";
volatile sig_atomic_t g_log_fd = -1;
alignas(16) char g_alternate_stack[64 * 1024];

// The log line owed for a deletion in flight. Two slots in turn: a new
// line never goes into the slot last in force, so that a handler that runs
// on another thread while the walk goes on reads a whole line.
struct OwedLine {
  int directory_fd = -1;
  char name[NAME_MAX + 1] = {};
  size_t length = 0;
  char line[48 * 1024] = {};
};
OwedLine g_owed[2];
std::atomic<int> g_owed_slot{-1};  // the slot in force, -1 for none
int g_owed_next = 0;               // the slot the next line goes into
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void WriteAll(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// A removal under way, and a crash begun: each side sets its own flag and
// then reads the other's, so that at least one of them sees the other.
std::atomic<bool> g_removing{false};
std::atomic<bool> g_crashed{false};

// Waits, no longer than about a tenth of a second (the crash may be the
// removing thread's own), until no removal is under way.
void WaitForRemoval() {
  for (int i = 0; i < 100 && g_removing.load(); ++i) {
    struct timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

// The owed line, when its deletion was made: the entry is gone.
void WriteOwedLine(int log_fd) {
  const int slot = g_owed_slot.load(std::memory_order_acquire);
  if (slot < 0) return;
  const OwedLine& owed = g_owed[slot];
  struct stat entry;
  if (::fstatat(owed.directory_fd, owed.name, &entry, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  WriteAll(log_fd, owed.line, owed.length);
  WriteAll(log_fd, "\n", 1);
}

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGFPE:
      return "SIGFPE (arithmetic error)";
    case SIGABRT:
      return "SIGABRT (aborted)";
  }
  return "unknown signal";
}

// A small line builder on the stack: no allocation, no locale, no stdio.
class Line {
 public:
  Line& Text(const char* text) {
    while (*text != '\0' && length_ < sizeof buffer_) buffer_[length_++] = *text++;
    return *this;
  }
  Line& Decimal(long value) {
    char digits[24];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Text("-");
    while (n > 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--n];
    return *this;
  }
  Line& Hex(uintptr_t value) {
    Text("0x");
    for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
      if (length_ < sizeof buffer_) buffer_[length_++] = "0123456789abcdef"[(value >> shift) & 0xF];
    }
    return *this;
  }
  void WriteTo(int fd) const { WriteAll(fd, buffer_, length_); }

 private:
  char buffer_[512];
  size_t length_ = 0;
};

void OnCrash(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  g_crashed.store(true);  // first of all: no removal begins after this
  RestoreTerminal();
  // Colours off on a terminal, and the report on a line of its own.
  if (::isatty(STDOUT_FILENO) == 1) Line().Text("\x1b[0m\n").WriteTo(STDOUT_FILENO);
  Line cause;
  cause.Text("crashed on signal ").Decimal(signal_number).Text(", ").Text(SignalName(signal_number));
  // A signal sent, rather than raised by a fault, has no fault address.
  if (info != nullptr && info->si_code <= 0 && info->si_pid == ::getpid()) {
    cause.Text(", raised by kyt itself");
  } else if (info != nullptr && info->si_code <= 0) {
    cause.Text(", sent by process ").Decimal(info->si_pid);
  } else {
    cause.Text(", at address ").Hex(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr));
  }
  Line().Text("\nkyt: ").WriteTo(STDERR_FILENO);
  cause.WriteTo(STDERR_FILENO);
  Line().Text("\n").Text(g_identification).Text("\nbacktrace:\n").WriteTo(STDERR_FILENO);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  const int log_fd = g_log_fd;
  if (log_fd >= 0) {
    WaitForRemoval();
    WriteOwedLine(log_fd);
    Line().Text("\xE2\x96\xA0 FATAL: kyt ").WriteTo(log_fd);
    cause.WriteTo(log_fd);
    Line().Text(" (").Text(g_identification).Text(")\n").WriteTo(log_fd);
  }
  // The handler was reset to the default on entry; the signal, blocked
  // while the handler runs, ends the process as soon as it returns, also
  // when it was sent rather than raised by a fault.
  errno = saved_errno;
  ::raise(signal_number);
}

}  // namespace

void InstallCrashReport(const char* identification) {
  ::strncpy(g_identification, identification, sizeof g_identification - 1);
  g_identification[sizeof g_identification - 1] = '\0';
  // The first backtrace loads the unwinder, which is not safe in a handler.
  void* frame[1];
  ::backtrace(frame, 1);
  stack_t stack = {};
  stack.ss_sp = g_alternate_stack;
  stack.ss_size = sizeof g_alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action = {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) ::sigaction(signal_number, &action, nullptr);
}

void SetCrashLog(int fd) { g_log_fd = fd; }

void OweLogLine(int directory_fd, std::string_view name, std::string_view line) {
  if (name.size() > NAME_MAX) return;
  const int slot = g_owed_next;
  g_owed_next = 1 - slot;
  OwedLine& owed = g_owed[slot];
  owed.directory_fd = directory_fd;
  name.copy(owed.name, name.size());
  owed.name[name.size()] = '\0';
  owed.length = line.copy(owed.line, sizeof owed.line);
  g_owed_slot.store(slot, std::memory_order_release);
}

void ForgetOwedLogLine() { g_owed_slot.store(-1, std::memory_order_release); }

bool BeginRemoval() {
  g_removing.store(true);
  if (!g_crashed.load()) return true;
  g_removing.store(false);
  return false;
}

void EndRemoval() { g_removing.store(false); }

}  // namespace kyt
