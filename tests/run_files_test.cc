/*
 * Checks how a run recognises its own files, so that a file it reads or writes is known again
 * under another name. Files are added with a role, then looked up by path through RoleOf, IsFileOf
 * and HasName, or by device and inode through HasFile. A name can be known before its file exists;
 * the identity is picked up from disk by Refresh.
 */
#include "engine/run_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/file.h"
#include "support/capture.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::PutFile;
using testing::ScratchDir;

TEST(RunFilesTest, AFileIsOwnByItsNameOrByAnyPathToIt) {
  ScratchDir dir;
  PutFile(dir / "s5.dat", "records");
  PutFile(dir / "s5.lst", "lines");
  PutFile(dir / "rules.yar", "rule x { condition: true }");
  PutFile(dir / "other.lst", "lines");  // the same bytes, another file
  fs::create_directories(dir / "sub");
  // The hard link shares the inode of s5.lst under a different name, so it can be matched by
  // identity alone. other.lst is the opposite case: equal bytes but its own inode, so it must have
  // no role.
  fs::create_hard_link(dir / "s5.lst", dir / "hard.lst");
  fs::create_symlink(dir / "rules.yar", dir / "sym.yar");
  fs::create_directory_symlink(dir.path(), dir / "linked");
  RunFiles files;
  files.Add(dir / "s5.dat", RunFileRole::kMergeSource);
  files.Add(dir / "s5.lst", RunFileRole::kMergeSource);
  files.Add(dir / "rules.yar", RunFileRole::kScanRules);
  files.Add(dir / "new.log", RunFileRole::kLog);  // not made yet
  // An empty name stands for an option not given. It must not be registered, or the lookup of ""
  // below would find a role.
  files.Add("", RunFileRole::kJsonReport);         // no report

  struct Case {
    std::string name;
    std::optional<RunFileRole> role;
  };
  const Case cases[] = {
      {dir / "s5.dat", RunFileRole::kMergeSource},
      {dir / "hard.lst", RunFileRole::kMergeSource},
      {dir / "linked/s5.dat", RunFileRole::kMergeSource},
      {dir / "sub/../s5.lst", RunFileRole::kMergeSource},
      {dir / "sym.yar", RunFileRole::kScanRules},
      {dir / "new.log", RunFileRole::kLog},
      {dir / "other.lst", std::nullopt},
      {dir / "missing.dat", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files.RoleOf(c.name), c.role) << c.name;
    // The role has to match as well: rules.yar belongs to the run but is no merge source.
    EXPECT_EQ(files.IsFileOf(c.name, RunFileRole::kMergeSource), c.role == RunFileRole::kMergeSource) << c.name;
  }
  EXPECT_TRUE(files.HasName(dir / "new.log"));
  EXPECT_FALSE(files.HasName(dir / "hard.lst"));  // the walk finds that one by its identity
  FileStat hard;
  // KindOf also fills in the device and inode, which HasFile needs, so a missing file ends the
  // test here.
  ASSERT_NE(KindOf(dir / "hard.lst", &hard), PathKind::kMissing);
  EXPECT_TRUE(files.HasFile(hard.device, hard.inode));
}

TEST(RunFilesTest, AFileMadeLaterIsKnownByItsIdentityAfterARefresh) {
  ScratchDir dir;
  RunFiles files;
  files.Add(dir / "t5.dat", RunFileRole::kDatabase);
  PutFile(dir / "t5.dat", "made by the load");
  // The link is made after Add, and its name was not registered. RoleOf can know it only through
  // the inode that it shares with t5.dat.
  fs::create_hard_link(dir / "t5.dat", dir / "hard.dat");
  FileStat made;
  ASSERT_NE(KindOf(dir / "t5.dat", &made), PathKind::kMissing);
  // Add ran while t5.dat did not exist, so there is no identity on record until Refresh.
  EXPECT_FALSE(files.HasFile(made.device, made.inode));
  EXPECT_EQ(files.RoleOf(dir / "hard.dat"), std::nullopt);
  files.Refresh();
  EXPECT_TRUE(files.HasFile(made.device, made.inode));
  EXPECT_EQ(files.RoleOf(dir / "hard.dat"), RunFileRole::kDatabase);
}

}  // namespace
}  // namespace kyt
