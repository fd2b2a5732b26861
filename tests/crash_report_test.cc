#include "platform/crash_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/output.h"
#include "support/capture.h"

namespace kyt {
namespace {

using testing::ReadWhole;
using testing::ScratchDir;

// A deletion in flight when the process crashes: the log gets the line it
// owes for it when the deletion was made and its line not yet written, and
// never a line twice.
TEST(CrashReport, TheLogNamesTheDeletionInFlight) {
  struct Case {
    const char* name;
    bool deleted;       // the file was deleted before the crash
    bool line_written;  // and its line written to the log
    bool second;        // a second deletion is in flight after the first's line
    std::string expected;  // the log before the crash report's own line
  };
  const Case cases[] = {
      {"deleted, line not yet written", true, false, false, "earlier\nsample.exe  deleted\n"},
      {"deleted and its line written", true, true, false, "earlier\nsample.exe  deleted\n"},
      {"crash before the deletion", false, false, false, "earlier\n"},
      {"the next deletion in flight", true, true, true, "earlier\nsample.exe  deleted\nsecond.exe  deleted\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::PutFile(dir / "sample.exe", "x");
    testing::PutFile(dir / "second.exe", "y");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, STDERR_FILENO);
      InstallCrashReport("kyt-test");
      std::FILE* console = std::fopen("/dev/null", "w");
      Output out(console, false, false, 80);
      int error = 0;
      if (!out.OpenLog(dir / "run.log", &error)) ::_exit(2);
      out.LogLine("earlier");
      const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      out.OweLogLine(directory, "sample.exe", "sample.exe  deleted");
      if (c.deleted) ::unlinkat(directory, "sample.exe", 0);
      if (c.line_written) out.LogLine("sample.exe  deleted");
      if (c.second) {
        out.OweLogLine(directory, "second.exe", "second.exe  deleted");
        ::unlinkat(directory, "second.exe", 0);
      }
      ::raise(SIGSEGV);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << c.name;
    EXPECT_EQ(ReadWhole(dir / "run.log"),
              c.expected + "\xE2\x96\xA0 FATAL: kyt crashed on signal 11, SIGSEGV (invalid memory access), "
                           "raised by kyt itself (kyt-test)\n")
        << c.name;
  }
}

}  // namespace
}  // namespace kyt
