// End-to-end tests of contents known by SHA-256: a forged file that shares
// a record's size, checksum and head sum is never its duplicate, and a
// database written without hashes keeps its duplicates, byte-compared where
// a deletion relies on them, until a run that adds fills the hashes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/expected_text.h"
#include "support/forged_content.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

int CountContaining(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// A 4,096-byte program: the header most programs share, then a body.
std::string Program() {
  std::string program(4096, '\0');
  program[0] = 'M';
  program[1] = 'Z';
  program[2] = static_cast<char>(0x90);
  for (size_t i = 64; i < program.size(); ++i) program[i] = static_cast<char>((i * 7 + i / 13) & 0xFF);
  return program;
}

std::string SharedKeyWarning(const std::string& file, int record, const std::string& original) {
  return kBullet + "WARNING: " + file + " has the size and checksums of record " + std::to_string(record) + " (" +
         original + ") but another SHA-256: no duplicate!";
}

TEST(ForgedContent, SharesTheKeyButNotTheContent) {
  const std::string program = Program();
  const std::string forged = ForgeSameChecksum(program);
  ASSERT_EQ(forged.size(), program.size());
  EXPECT_EQ(forged.substr(0, 32), program.substr(0, 32));
  EXPECT_EQ(CrcOfBuffer(forged.data(), forged.size()), CrcOfBuffer(program.data(), program.size()));
  EXPECT_NE(forged, program);
}

// A collection of one program in the database, and a folder with a copy
// of it and a forged variant.
class ForgedCollisionE2E : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "coll/prog.exe", Program());
    const RunResult add = RunKyt({"-Add", "coll"}, {.working_directory = dir_.path()});
    ASSERT_EQ(add.exit_code, 0) << add.output;
    WriteFile(dir_ / "new/copy.exe", Program());
    WriteFile(dir_ / "new/variant.exe", ForgeSameChecksum(Program()));
  }
  RunResult Weed(std::vector<std::string> options) {
    options.push_back("new");
    return RunKyt(options, {.working_directory = dir_.path()});
  }
  TempDir dir_;
};

TEST_P(ForgedCollisionE2E, TheVariantIsNeverADuplicateAndNeverDeleted) {
  const std::vector<std::string> options = GetParam();
  const RunResult weed = Weed(options);
  const std::vector<std::string> lines = Lines(weed.output);
  EXPECT_TRUE(Exists(dir_ / "new/variant.exe"));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      SharedKeyWarning(dir_ / "new/variant.exe", 2, dir_ / "coll/prog.exe")),
            lines.end())
      << weed.output;
  // No report line of its own, as a duplicate has.
  const std::string shown = Shorten(dir_ / "new/variant.exe", 41);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(shown); }), 0)
      << weed.output;
  // The true copy is still the original's duplicate.
  EXPECT_EQ(CountContaining(weed.output, "DUP:  2"), 1) << weed.output;
  EXPECT_EQ(weed.exit_code, 10);
  const bool deletes = std::find(options.begin(), options.end(), "-Del") != options.end();
  EXPECT_EQ(Exists(dir_ / "new/copy.exe"), !deletes);
  EXPECT_TRUE(Exists(dir_ / "coll/prog.exe"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ForgedCollisionE2E,
                         ::testing::Values(std::vector<std::string>{"-Del"},
                                           std::vector<std::string>{"-File", "-Del"},
                                           std::vector<std::string>{"-FC", "-Del"},
                                           std::vector<std::string>{"-Add"}));

TEST_F(ForgedCollisionE2E, AddStoresTheVariantAsAContentOfItsOwn) {
  ASSERT_EQ(Weed({"-Add"}).exit_code, 10);
  EXPECT_EQ(ReadFile(dir_ / "kyt.dat").size(), 3 * 12u);
  // Later look-ups find the variant's own record among the two of its key:
  // a copy of the variant is its duplicate, the variant itself is none.
  WriteFile(dir_ / "new/variant-copy.exe", ForgeSameChecksum(Program()));
  const RunResult again = Weed({});
  EXPECT_EQ(CountContaining(again.output, "DUP:  2"), 1) << again.output;
  EXPECT_EQ(CountContaining(again.output, "DUP:  3"), 1) << again.output;
  EXPECT_EQ(CountContaining(again.output, "WARNING"), 0) << again.output;
  EXPECT_EQ(ReadFile(dir_ / "kyt.dat").size(), 3 * 12u);
}

// A database written before hashes: the checksum and filename databases alone.
TEST_F(ForgedCollisionE2E, WithoutHashesFileDelComparesBytesUntilAddFillsTheHashesIn) {
  ASSERT_EQ(std::remove((dir_ / "kyt.sha").c_str()), 0);
  const RunResult reported = Weed({"-File"});
  EXPECT_EQ(CountContaining(reported.output, "DUP:  2"), 2) << reported.output;

  WriteFile(dir_ / "new/copy2.exe", Program());
  const RunResult weed = Weed({"-File", "-Del"});
  EXPECT_FALSE(Exists(dir_ / "new/copy.exe"));
  EXPECT_FALSE(Exists(dir_ / "new/copy2.exe"));
  EXPECT_TRUE(Exists(dir_ / "new/variant.exe"));
  EXPECT_EQ(CountContaining(weed.output, "(kept: not identical to original)"), 1) << weed.output;
  EXPECT_FALSE(Exists(dir_ / "kyt.sha"));  // a run without Add writes no database file

  // A run that adds reads the record's own original and gives it its hash;
  // the original is no duplicate of itself.
  const RunResult add = RunKyt({"-Add", "coll"}, {.working_directory = dir_.path()});
  EXPECT_EQ(add.exit_code, 0) << add.output;
  EXPECT_EQ(ReadFile(dir_ / "kyt.dat").size(), 2 * 12u);
  EXPECT_EQ(ReadFile(dir_ / "kyt.sha").size(), 2 * 36u);
  const RunResult known = Weed({"-File", "-Del"});
  EXPECT_TRUE(Exists(dir_ / "new/variant.exe"));
  const std::vector<std::string> lines = Lines(known.output);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      SharedKeyWarning(dir_ / "new/variant.exe", 2, dir_ / "coll/prog.exe")),
            lines.end())
      << known.output;
  EXPECT_EQ(known.exit_code, 0);
}

}  // namespace
}  // namespace kyt::testing
