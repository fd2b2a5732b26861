// A clear word on a crash: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the
// handler restores the terminal, writes a short report to standard error
// (the signal, the fault address, the program's identification, a
// backtrace), adds one line to the log when one is open (after the line
// of a deletion in flight that the log still owes), and ends the
// process by the same signal, so that a core dump and the shell's status
// are what they would have been. It uses async-signal-safe calls only
// (the backtrace's library is loaded at installation) and waits for nothing.
#pragma once

#include <string_view>

namespace kyt {

// Installs the handlers on an alternate stack (a stack overflow is reported
// too). `identification` (such as "kyt 2.00 beta2 (revision ...)") is
// copied; a longer text is cut at 255 bytes.
void InstallCrashReport(const char* identification);

// The descriptor of the open log, which gets one line on a crash; -1 for
// none. REQUIRES: set to -1 before the descriptor is closed.
void SetCrashLog(int fd);

// The log line of a deletion about to be made (the entry `name` in the
// directory `directory_fd`): a crash before ForgetOwedLogLine writes it to
// the log, ahead of its own line, when the entry is gone by then, so that
// the log names every deletion made. A line longer than 48 KiB is cut
// there; a name longer than an entry's name is not owed.
// REQUIRES: `directory_fd` stays open until ForgetOwedLogLine.
void OweLogLine(int directory_fd, std::string_view name, std::string_view line);
void ForgetOwedLogLine();

// Brackets the removal of a duplicate, so that a crash on another thread
// cannot overtake it: once a crash has begun, BeginRemoval answers false
// and nothing may be removed any more; a crash that meets a removal under
// way waits for its end before it looks whether the owed line's entry is
// gone. REQUIRES: EndRemoval after every BeginRemoval that answered true.
bool BeginRemoval();
void EndRemoval();

}  // namespace kyt
