// End-to-end tests on a terminal: kyt runs on a pseudo-terminal, where it
// reads keys one by one, shows status lines, and restores the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>

#include "e2e/terminal_run.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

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

// The progress line counts the files and bytes met and gives the rate
// beside the shortened name, within the console's 80 columns, on a
// terminal only: a pipe and -StdOut get none of it.
TEST(TerminalE2E, ProgressLineCountsFilesBytesAndRate) {
  struct Case {
    const char* name;
    bool on_terminal;
    std::vector<std::string> options;
    bool progress;
  };
  const Case cases[] = {
      {"on a terminal", true, {}, true},
      {"on a terminal with -StdOut", true, {"-StdOut"}, false},
      {"in a pipe", false, {}, false},
  };
  const std::string deep = "tree/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  // The first file met is always shown; later ones no more often than a
  // person can read.
  const std::regex first_line("(^|[\\r\\n])1 file  19 KB  [0-9.]+ (B|KB|MB|GB|TB)/s  ([^\\r\\n\\x1b]*)\\x1b\\[K\\r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / (deep + "/a.exe"), std::string(20000, 'a'));
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"-Add", "tree"});
    const RunResult run = RunOnTerminalOrInPipe(c.on_terminal, arguments, dir.path(), {{"NO_COLOR", "1"}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::smatch found;
    const bool shown = std::regex_search(run.output, found, first_line);
    EXPECT_EQ(shown, c.progress) << run.output;
    if (!shown) {
      EXPECT_EQ(run.output.find("B/s"), std::string::npos) << run.output;
      continue;
    }
    // The name, shortened to what 79 columns leave, ends in the file's name.
    const std::string name = found[3].str();
    EXPECT_EQ(found.length(0) - found.length(1) - std::string("\x1b[K\r").size(), 79u) << found[0].str();
    ASSERT_GE(name.size(), 6u);
    EXPECT_EQ(name.substr(name.size() - 6), "/a.exe") << name;
    EXPECT_NE(name.find(".."), std::string::npos) << name;
  }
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
      const RunResult run = RunOnTerminalOrInPipe(on_terminal, arguments, dir.path(), c.environment);
      const std::string& output = run.output;
      const int exit_code = run.exit_code;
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
