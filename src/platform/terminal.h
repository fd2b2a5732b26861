// Terminal, keyboard, signals and sound.
#pragma once

#include <cstdio>

namespace kyt {

bool StdoutIsTerminal();
// Columns of the terminal on standard output; 80 when it is no terminal or
// the width cannot be read.
int TerminalWidth();

// While it lives, standard input (when it is a terminal) delivers keys one by
// one without echo, and SIGINT and SIGTERM set the break flag instead of
// ending the program; a second signal restores the terminal and ends the
// program at once. The terminal is restored when it goes, at exit and on a
// fatal stop (RestoreTerminal).
class TerminalSession {
 public:
  TerminalSession();
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
};

// Puts the terminal back into the mode it had at start. Safe to call often.
void RestoreTerminal();

// The next key waiting on standard input, or -1 when none is waiting. An
// escape sequence (an arrow key) is read whole and reported as 0, so that
// only a lone Escape is 27.
int PollKey();
// Drops every key waiting.
void DiscardKeys();
// True once SIGINT or SIGTERM arrived.
bool BreakSignalled();
// Keeps SIGINT and SIGTERM from the calling thread, so that they reach the
// thread that polls for them and interrupt no other thread's reads.
void BlockBreakSignalsInThisThread();

void SleepMilliseconds(int milliseconds);

}  // namespace kyt
