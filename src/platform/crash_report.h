// A clear word on a crash: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the
// handler restores the terminal, writes a short report to standard error
// (the signal, the fault address, the program's identification, a
// backtrace), adds one line to the log when one is open, and ends the
// process by the same signal, so that a core dump and the shell's status
// are what they would have been. It uses async-signal-safe calls only
// (the backtrace's library is loaded at installation) and waits for nothing.
#pragma once

namespace kyt {

// Installs the handlers on an alternate stack (a stack overflow is reported
// too). `identification` (such as "kyt 2.00 beta2 (revision ...)") is
// copied; a longer text is cut at 255 bytes.
void InstallCrashReport(const char* identification);

// The descriptor of the open log, which gets one line on a crash; -1 for
// none. REQUIRES: set to -1 before the descriptor is closed.
void SetCrashLog(int fd);

}  // namespace kyt
