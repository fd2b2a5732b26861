/*
 * Switches a terminal on standard input to key-by-key reading, polls it without waiting for a
 * first key, and turns SIGINT and SIGTERM into a flag. The session's constructor saves the old
 * mode in file-wide state; the second signal, the exit hook and the destructor restore it through
 * one function. Until a mode is saved, polling and discarding keys do nothing.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace kyt {
namespace {

volatile sig_atomic_t g_break_signals = 0;
struct termios g_saved_mode;
volatile sig_atomic_t g_mode_saved = 0;

void OnBreakSignal(int signal_number) {
  // The second signal leaves by _exit, which runs no exit hooks, so the terminal is restored
  // first. The exit code for SIGINT is 128 + 2 = 130.
  if (g_break_signals > 0) {
    RestoreTerminal();
    ::_exit(128 + signal_number);
  }
  g_break_signals = g_break_signals + 1;
}

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool KeyWaiting() {
  struct pollfd poll_fd = {STDIN_FILENO, POLLIN, 0};
  return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLIN);
}

int ReadByte() {
  unsigned char c;
  return ::read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

}  // namespace

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int TerminalWidth() {
  if (!StdoutIsTerminal()) return 80;
  struct winsize size;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void BlockBreakSignalsInThisThread() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

TerminalSession::TerminalSession() {
  struct sigaction action = {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (InputIsTerminal() && ::tcgetattr(STDIN_FILENO, &g_saved_mode) == 0) {
    g_mode_saved = 1;
    std::atexit(RestoreTerminal);
    struct termios raw = g_saved_mode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
}

TerminalSession::~TerminalSession() { RestoreTerminal(); }

void RestoreTerminal() {
  if (g_mode_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
}

int PollKey() {
  if (!g_mode_saved || !KeyWaiting()) return -1;
  int key = ReadByte();
  if (key != 27) return key;
  // A lone Escape has nothing behind it; an escape sequence follows at once.
  struct pollfd poll_fd = {STDIN_FILENO, POLLIN, 0};
  if (::poll(&poll_fd, 1, 30) != 1) return 27;
  // Eats the sequence up to its final byte: for an arrow key, 27 [ A, the '[' is passed over and
  // 'A' ends the loop.
  while (KeyWaiting()) {
    int c = ReadByte();
    if (c < 0 || (c >= 0x40 && c <= 0x7E && c != '[' && c != 'O')) break;
  }
  return 0;
}

void DiscardKeys() {
  if (!g_mode_saved) return;
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

bool BreakSignalled() { return g_break_signals > 0; }

void SleepMilliseconds(int milliseconds) {
  struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // When a signal interrupts it, nanosleep writes the time left into `pause`, so the next round
  // sleeps only the remainder.
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

}  // namespace kyt
