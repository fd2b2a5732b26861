// A run in which something failed never ends with 0 or 10, the codes of a
// run that went well: it ends with 6, counts its errors in the statistics
// and the report's end, and names each failure.
#include <gtest/gtest.h>

#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;  // run in a folder with tree/ (one copy of a known file) and db/
  const char* message;                 // what the run says of the failure
  int errors;
};

class FailureExitE2E : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureExitE2E, EndsWithTheFailureCodeAndCountsTheErrors) {
  const FailureCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "orig/a.exe", "the original");
  WriteFile(dir / "tree/copy.exe", "the original");
  WriteFile(dir / "a-file.exe", "not a folder");
  MakeDirectories(dir / "db");
  ASSERT_EQ(RunKyt({"-Add", "-Base=db/kyt.dat", "orig"}, {.working_directory = dir.path()}).exit_code, 0);

  std::vector<std::string> arguments = c.arguments;
  arguments.push_back("-Json=run.json");
  const RunResult run = RunKyt(arguments, {.working_directory = dir.path()});
  EXPECT_EQ(run.exit_code, 6) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  char errors_line[96];
  std::snprintf(errors_line, sizeof errors_line, "Errors ................................... %10d", c.errors);
  EXPECT_NE(run.output.find(errors_line), std::string::npos) << run.output;
  const std::string json = ReadFile(dir / "run.json");
  EXPECT_NE(json.find("\"errors\":" + std::to_string(c.errors) + ","), std::string::npos) << json;
  EXPECT_NE(json.find("\"exit_code\":6}"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureExitE2E,
    ::testing::Values(
        FailureCase{"PathNotFound", {"-Base=db/kyt.dat", "missing", "tree"}, "ERROR: Path missing not found!", 1},
        FailureCase{"PathIsAFile", {"-Base=db/kyt.dat", "a-file.exe"}, "ERROR: Path a-file.exe not found!", 1},
        // -Err sets the code of runs that went well only.
        FailureCase{"PathNotFoundUnderErr", {"-Err=3", "-Base=db/kyt.dat", "tree", "missing"},
                    "ERROR: Path missing not found!", 1},
        FailureCase{"TwoPathsNotFound", {"-Base=db/kyt.dat", "missing", "gone"}, "ERROR: Path gone not found!", 2},
        // A database that is not there is an empty one; one that cannot be
        // opened is a failure.
        FailureCase{"DatabaseCannotBeOpened", {"-Base=a-file.exe/kyt.dat", "tree"}, "DATABASE FOPEN ERROR!", 1},
        FailureCase{"DatabaseCannotBeMadeForAdding",
                    {"-Add", "-Base=nowhere/kyt.dat", "tree"},
                    "ERROR: Can not write to the database ", 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Without failures the codes stay those of a run that went well.
TEST(FailureExitE2E, RunsWithoutFailuresKeepZeroAndTen) {
  TempDir dir;
  WriteFile(dir / "orig/a.exe", "the original");
  WriteFile(dir / "tree/copy.exe", "the original");
  WriteFile(dir / "other/new.exe", "something new");
  ASSERT_EQ(RunKyt({"-Add", "-Base=kyt.dat", "orig"}, {.working_directory = dir.path()}).exit_code, 0);
  const RunResult duplicates = RunKyt({"-Base=kyt.dat", "tree"}, {.working_directory = dir.path()});
  EXPECT_EQ(duplicates.exit_code, 10) << duplicates.output;
  EXPECT_EQ(duplicates.output.find("Errors ..."), std::string::npos) << duplicates.output;
  const RunResult clean = RunKyt({"-Base=kyt.dat", "other", "-Json=run.json"}, {.working_directory = dir.path()});
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_NE(ReadFile(dir / "run.json").find("\"errors\":0,"), std::string::npos);
  EXPECT_EQ(RunKyt({"-Err=3", "-Base=kyt.dat", "tree"}, {.working_directory = dir.path()}).exit_code, 3);
}

}  // namespace
}  // namespace kyt::testing
