// End-to-end tests of -Move=DIR and -Restore=DIR: duplicates go into the
// folder under their full path with a journal line each, and come back
// only as they left. Every outcome is read from the trees, the bytes and
// the journal; the report lines are checked as well.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "engine/move_journal.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// Drives the program as a child process over small trees in a temporary directory. The fixture
// adds orig/ to a database, fills coll/ with copies and keeps a snapshot of coll/ in before_,
// which later states are compared with. Most tests then move the duplicates aside, change the
// folder, the tree or the owners, restore, and compare the files on both sides. The order counts:
// the database must exist before the move, and a restore has only the journal of an earlier move
// to go by. The helpers turn a tree into a map from path to content and a journal into parsed
// lines, so that one comparison covers a whole tree.
const std::string kBullet = "\xE2\x96\xA0 ";

// Compares whole lines, so extra text before or after the expected words fails the check; most
// callers therefore put kBullet in front.
bool HasLine(const std::string& output, const std::string& line) {
  const std::vector<std::string> lines = Lines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every regular file below `root` (the journal left out), by path relative to it, with its content.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map, because the iterator would throw on it.
  if (!fs::exists(root)) return files;
  // The walk does not descend into linked directories, but is_regular_file follows a link to a
  // file, so such a link is entered with its target's content. Empty directories leave no trace in
  // the map.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().filename() != kJournalName)
      files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path().string());
  return files;
}

// The content under `key`, "<missing>" when there is none.
std::string At(const std::map<std::string, std::string>& files, const std::string& key) {
  // Uses find, since at() would throw on a missing key and end the test instead of failing one
  // comparison.
  const auto found = files.find(key);
  return found == files.end() ? "<missing>" : found->second;
}

// Keeps the order of the file, which callers rely on when they take the first three lines as moves
// and the next three as restores.
std::vector<JournalLine> Journal(const std::string& folder) {
  std::vector<JournalLine> lines;
  for (const std::string& line : Lines(ReadFile(folder + "/" + kJournalName))) lines.push_back(ParseJournalLine(line));
  return lines;
}

// A scene: originals known to the database, and a collection holding a
// copy of each (two in a subfolder) and a file of its own.
class MoveRestoreE2E : public ::testing::Test {
 protected:
  // The two contents differ in length, 34 bytes for a and 30 for b; the 30 comes back in the
  // expected report line and in the hand-made journal line.
  void SetUp() override {
    WriteFile(dir_ / "orig/a.exe", "original a, an executable of sorts");
    WriteFile(dir_ / "orig/b.exe", "original b, another executable");
    // The database has a directory of its own outside coll/, so its files never show up in the
    // snapshots of the collection.
    MakeDirectories(dir_ / "db");
    RunResult built = RunKyt({"-Add", "-Base=db/kyt.dat", "orig"}, {.working_directory = dir_.path()});
    ASSERT_EQ(built.exit_code, 0) << built.output;
    WriteFile(dir_ / "coll/a.exe", "original a, an executable of sorts");
    WriteFile(dir_ / "coll/sub/b.exe", "original b, another executable");
    WriteFile(dir_ / "coll/sub/a-again.exe", "original a, an executable of sorts");
    WriteFile(dir_ / "coll/own.exe", "a file of the collection's own");
    // Taken last, so it holds all four files: a.exe, own.exe, sub/a-again.exe and sub/b.exe.
    before_ = FilesBelow(dir_ / "coll");
  }

  // Works on a copy of the caller's options and sets the working directory in it, so a test passes
  // only what differs, such as the user, and relative arguments resolve inside dir_.
  RunResult Kyt(std::vector<std::string> arguments, const RunOptions& extra = {}) {
    RunOptions options = extra;
    options.working_directory = dir_.path();
    arguments.push_back("-StdOut");
    return RunKyt(arguments, options);
  }

  // The collection's full name as the run sees it.
  std::string Coll() const { return fs::canonical(dir_ / "coll").string(); }

  TempDir dir_;
  // The collection as SetUp left it, keyed by path relative to coll/; no test writes to it.
  std::map<std::string, std::string> before_;
};

// Follows three files through the whole round: move, restore, and a second restore that must find
// nothing left to do.
TEST_F(MoveRestoreE2E, DuplicatesMoveAsideWithTheirJournalAndComeBackWhole) {
  // A name already taken in the folder gets a suffix, never a replacement.
  const std::string folder = (dir_ / "aside");
  // Coll() starts with a slash, so appending it to the folder gives the place where the full path
  // of a copy is rebuilt.
  const std::string taken = folder + Coll() + "/a.exe";
  WriteFile(taken, "something else already here");

  const RunResult moved = Kyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "-Json=run.json", "coll"});
  ASSERT_EQ(moved.exit_code, 10) << moved.output;
  // The tree: the copies left it, the file of its own stayed.
  const std::map<std::string, std::string> after = FilesBelow(dir_ / "coll");
  // Only files are compared, so this does not say whether the emptied sub directory is still
  // there.
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"own.exe", before_.at("own.exe")}}));
  // The folder: each copy under its full path, with its bytes.
  const std::string root = folder + Coll();
  EXPECT_EQ(ReadFile(taken), "something else already here");
  // The occupied name makes this copy land at a.exe~1, while the two copies below sub keep their
  // plain names.
  EXPECT_EQ(ReadFile(root + "/a.exe~1"), before_.at("a.exe"));
  EXPECT_EQ(ReadFile(root + "/sub/b.exe"), before_.at("sub/b.exe"));
  EXPECT_EQ(ReadFile(root + "/sub/a-again.exe"), before_.at("sub/a-again.exe"));
  // The journal: a line a file, naming where it was and where it went.
  const std::vector<JournalLine> journal = Journal(folder);
  ASSERT_EQ(journal.size(), 3u);
  for (const JournalLine& line : journal) {
    ASSERT_EQ(line.kind, JournalLine::Kind::kMoved);
    // For the copy of a.exe the two names differ by the ~1 suffix, so the match has to accept a
    // suffixed place as well.
    ASSERT_TRUE(NamesMatch(fs::canonical(folder).string(), line.moved.from, line.moved.to)) << line.moved.to;
    // The old path, made relative to the collection, is the key into before_; at() throws if the
    // journal names a file that was never there.
    const std::string content = before_.at(fs::relative(line.moved.from, Coll()).string());
    EXPECT_EQ(ReadFile(line.moved.to), content);
    EXPECT_EQ(line.moved.sha256, Sha256Of(content));
    EXPECT_EQ(line.moved.size, content.size());
  }
  // The report: its own mark, the JSON action and the statistics' line.
  const std::string json = ReadFile(dir_ / "run.json");
  // Finds b's object by its full path, so that the searches below start there and do not pick up
  // the sums of another file.
  const size_t b_object = json.find("\"path\":\"" + Coll() + "/sub/b.exe\"");
  ASSERT_NE(b_object, std::string::npos) << json;
  // The 7 is the length of the key with its quotes and colon, and the 8 that of the sum; for
  // head_sum the key takes 12. Reading the sums from the JSON ties the report line to it without
  // computing them here.
  const std::string crc = json.substr(json.find("\"crc\":\"", b_object) + 7, 8);
  const std::string head_sum = json.substr(json.find("\"head_sum\":\"", b_object) + 12, 8);
  const std::string original = fs::canonical(dir_ / "orig").string() + "/b.exe";
  // The original's name is padded to 41 columns before the size: a name of 20 characters gets 21
  // spaces. The subtraction is unsigned, so the name must not be longer than 41.
  EXPECT_TRUE(HasLine(moved.output, " ->  " + original + std::string(41 - original.size(), ' ') + "30, CRC=" + crc +
                                        "/" + head_sum + " (moved)"))
      << moved.output;
  // Moved files count as deleted too, so this line and the next both say 3.
  EXPECT_TRUE(HasLine(moved.output, kBullet + "Files deleted ............................          3         (100.0%)"));
  EXPECT_TRUE(HasLine(moved.output, kBullet + "Files moved to the folder of -Move .......          3"));
  EXPECT_NE(json.find("\"action\":\"moved\",\"to\":\"" + root + "/sub/b.exe\",\"reason\":null}"), std::string::npos)
      << json;

  // A restore puts every file back, byte for byte, and marks it.
  const RunResult restored = Kyt({"-Restore=aside"});
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(FilesBelow(dir_ / "coll"), before_);
  // The file that occupied the name was never in the journal, so it is the only one left in the
  // folder.
  EXPECT_EQ(FilesBelow(folder), (std::map<std::string, std::string>{
                                    {fs::relative(taken, folder).string(), "something else already here"}}));
  EXPECT_TRUE(HasLine(restored.output, kBullet + "Restored " + Coll() + "/sub/b.exe")) << restored.output;
  EXPECT_TRUE(HasLine(restored.output, kBullet + "Files restored ...........................          3"));
  const std::vector<JournalLine> marked = Journal(folder);
  // A restore adds a line for each file behind the three moves and rewrites none of them: 3 + 3 =
  // 6.
  ASSERT_EQ(marked.size(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(marked[i].kind, JournalLine::Kind::kRestored);

  // A second restore does nothing.
  const RunResult again = Kyt({"-Restore=aside"});
  // The restore marks settle all three moves, so nothing is tried again, no file counts as
  // missing, and the journal does not grow.
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_TRUE(HasLine(again.output, kBullet + "Files restored ...........................          0"));
  EXPECT_EQ(FilesBelow(dir_ / "coll"), before_);
  EXPECT_EQ(Journal(folder).size(), 6u);
}

TEST_F(MoveRestoreE2E, RestoreOfAPathBringsBackOnlyTheFilesBelowIt) {
  ASSERT_EQ(Kyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "coll"}).exit_code, 10);
  const RunResult restored = Kyt({"-Restore=aside", "coll/sub"});
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  std::map<std::string, std::string> expected = before_;
  // a.exe lies beside coll/sub and not below it, so it stays aside and is the one file counted in
  // the folder.
  expected.erase("a.exe");
  EXPECT_EQ(FilesBelow(dir_ / "coll"), expected);
  EXPECT_EQ(FilesBelow(dir_ / "aside").size(), 1u);
}

TEST_F(MoveRestoreE2E, WithoutDelMovePreviewsAndMakesNothing) {
  const RunResult preview = Kyt({"-File", "-Move=aside", "-Base=db/kyt.dat", "coll"});
  // A preview that meets duplicates ends with 10, as the run that moves them does.
  EXPECT_EQ(preview.exit_code, 10) << preview.output;
  EXPECT_EQ(FilesBelow(dir_ / "coll"), before_);
  // Not even the empty folder may appear.
  EXPECT_FALSE(Exists(dir_ / "aside"));
  EXPECT_NE(preview.output.find(" (would be moved)"), std::string::npos) << preview.output;
}

TEST_F(MoveRestoreE2E, AFolderInsideTheTreeIsPassedOver) {
  ASSERT_EQ(Kyt({"-Del", "-File", "-Move=coll/aside", "-Base=db/kyt.dat", "coll"}).exit_code, 10);
  const std::map<std::string, std::string> moved = FilesBelow(dir_ / "coll/aside");
  ASSERT_EQ(moved.size(), 3u);
  // A second run over the same tree meets nothing of the folder.
  const RunResult second = Kyt({"-Del", "-File", "-Move=coll/aside", "-Base=db/kyt.dat", "coll"});
  // Had the walk entered the folder, the three moved copies would be duplicates once more and the
  // run would end with 10.
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(FilesBelow(dir_ / "coll/aside"), moved);
  EXPECT_EQ(Journal(dir_ / "coll/aside").size(), 3u);
}

TEST_F(MoveRestoreE2E, AFolderThatCannotBeUsedIsRefusedBeforeTheWalk) {
  WriteFile(dir_ / "plain-file", "not a folder");
  // The file is there only to bring its directory into being, which then loses its write
  // permission.
  WriteFile(dir_ / "locked/keep", "x");
  ::chmod((dir_ / "locked").c_str(), 0555);
  ::chmod(dir_.path().c_str(), 0777);
  struct Case {
    const char* folder;
    // Root is not held back by permission bits, so the case of the locked directory has to run as
    // another user.
    bool as_nobody;
    std::string message;
  };
  const Case cases[] = {
      {"plain-file", false, kBullet + "ERROR: Can not use the folder of -Move: " + dir_.path() + "/plain-file is no folder!"},
      {"locked/aside", true, kBullet + "ERROR: Can not create/open the folder of -Move: " + dir_.path() + "/locked/aside! Code=5"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    if (c.as_nobody) options.user = "nobody";
    const RunResult run = Kyt({"-Del", "-File", std::string("-Move=") + c.folder, "-Base=db/kyt.dat", "coll"}, options);
    EXPECT_EQ(run.exit_code, 5) << c.folder << "\n" << run.output;
    EXPECT_TRUE(HasLine(run.output, c.message)) << run.output;
    // An untouched collection shows that the refusal came before any file was moved.
    EXPECT_EQ(FilesBelow(dir_ / "coll"), before_) << c.folder;
  }
}

// The directory is empty and has no aside folder, so exit code 4 and the message can only come
// from the check of the options.
TEST(MoveRestoreOptionsE2E, RestoreWithAnOptionThatWeedsOrWritesIsRefused) {
  TempDir dir;
  for (const char* option : {"-Add", "-Del", "-Move=x", "-Merge=y"}) {
    const RunResult run = RunKyt({"-Restore=aside", option, "-StdOut"}, {.working_directory = dir.path()});
    EXPECT_EQ(run.exit_code, 4) << option << "\n" << run.output;
    // The message names the option without its value: -Move=x becomes -Move. For -Add, find gives
    // npos and substr keeps the whole word. This line carries no bullet.
    EXPECT_TRUE(HasLine(run.output, "ERROR: Option -Restore refused: it cannot be combined with " +
                                        std::string(option).substr(0, std::string(option).find('='))))
        << run.output;
  }
}

// What the journal says is checked against the folder and the tree: a file
// comes back only as it left and only to a free name.
TEST_F(MoveRestoreE2E, AFileThatIsNotAsItLeftStaysInTheFolder) {
  struct Case {
    const char* name;
    // Runs between the move and the restore, with the full names of the folder and the collection.
    std::function<void(const std::string& folder, const std::string& coll)> change;
    std::string kept_line;  // in the restore's output, with FOLDER and COLL put in
  };
  const Case cases[] = {
      {"bytes changed in the folder",
       [](const std::string& folder, const std::string& coll) { WriteFile(folder + coll + "/sub/b.exe", "other bytes"); },
       "WARNING: FOLDERCOLL/sub/b.exe no longer has the SHA-256 of the journal, left in the folder!"},
      {"old name taken",
       [](const std::string&, const std::string& coll) { WriteFile(coll + "/sub/b.exe", "a new file here"); },
       "WARNING: COLL/sub/b.exe is taken, FOLDERCOLL/sub/b.exe left in the folder!"},
      {"a link in the folder's place",
       [](const std::string& folder, const std::string& coll) {
         // The moved file has to go first, since create_symlink fails on a name that exists.
         fs::remove(folder + coll + "/sub/b.exe");
         fs::create_symlink(coll + "/own.exe", folder + coll + "/sub/b.exe");
       },
       "WARNING: FOLDERCOLL/sub/b.exe is no regular file, left in the folder!"},
      {"a line that points outside the folder",
       [](const std::string& folder, const std::string& coll) {
         // The file outside holds b's real bytes, so size and SHA-256 agree with the journal line
         // and only its place can get it refused.
         WriteFile(coll + "/../outside.exe", "original b, another executable");
         const std::string line = MovedLine({coll + "/sub/b2.exe", coll + "/../outside.exe", 30,
                                             Sha256Of("original b, another executable"), 2, 0});
         std::string journal = ReadFile(folder + "/" + kJournalName) + line + "\n";
         WriteFile(folder + "/" + kJournalName, journal);
       },
       "WARNING: Journal line 4 names COLL/../outside.exe, which is not the place of COLL/sub/b2.exe in the folder, left alone!"},
  };
  for (const Case& c : cases) {
    TempDir scene;
    // Each case gets a fresh copy of the scene, so one case's change cannot reach the next. The
    // copied database still names the originals below dir_, which stays in place throughout.
    fs::copy(dir_.path(), scene.path(), fs::copy_options::recursive);
    const std::string coll = fs::canonical(scene / "coll").string();
    RunResult moved = RunKyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "coll"}, {.working_directory = scene.path()});
    ASSERT_EQ(moved.exit_code, 10) << moved.output;
    const std::string folder = fs::canonical(scene / "aside").string();
    c.change(folder, coll);
    // Both snapshots are taken after the change, so they show what the restore found and not what
    // the move left.
    const std::map<std::string, std::string> folder_before = FilesBelow(folder);
    const std::map<std::string, std::string> tree_before = FilesBelow(coll);
    const RunResult restored = RunKyt({"-Restore=aside", "-StdOut"}, {.working_directory = scene.path()});
    EXPECT_EQ(restored.exit_code, 6) << c.name << "\n" << restored.output;
    std::string kept = c.kept_line;
    // Puts the real paths in for the two words, FOLDER first. The search goes on behind the
    // inserted text, so a path that contains the word itself cannot loop forever.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"FOLDER", folder}, {"COLL", coll}})
      for (size_t at = kept.find(from); at != std::string::npos; at = kept.find(from, at + to.size()))
        kept.replace(at, from.size(), to);
    EXPECT_TRUE(HasLine(restored.output, kBullet + kept)) << c.name << "\n" << restored.output;
    // The other files came back; the one in question is where it was, on both sides.
    const std::map<std::string, std::string> tree_after = FilesBelow(coll);
    EXPECT_EQ(At(tree_after, "a.exe"), before_.at("a.exe")) << c.name;
    EXPECT_EQ(At(tree_after, "sub/a-again.exe"), before_.at("sub/a-again.exe")) << c.name;
    // fs::relative resolves links, so in the link case this key becomes ../coll/own.exe.
    // FilesBelow builds its keys the same way, and the lookups still meet.
    const std::string b_in_folder = fs::relative(folder + coll + "/sub/b.exe", folder).string();
    // b.exe is the file in question, except for the line that points outside.
    const bool b_in_question = c.kept_line.find("sub/b.exe") != std::string::npos;
    if (b_in_question && folder_before.count(b_in_folder) != 0) {
      EXPECT_EQ(At(FilesBelow(folder), b_in_folder), At(folder_before, b_in_folder)) << c.name;
    }
    // Holds only where the old name was taken: the new file there must keep its own bytes.
    if (b_in_question && tree_before.count("sub/b.exe") != 0) {
      EXPECT_EQ(At(tree_after, "sub/b.exe"), At(tree_before, "sub/b.exe")) << c.name;
    }
    // In the link case this also shows that the link's target was left alone.
    EXPECT_EQ(ReadFile(coll + "/own.exe"), before_.at("own.exe")) << c.name;
    EXPECT_EQ(tree_after.count("sub/b2.exe"), 0u) << c.name;
  }
}

// The journal is trusted only when the folder and the journal are the
// user's own and writable by nobody else.
TEST_F(MoveRestoreE2E, AFolderOrJournalNotTheUsersOwnIsRefused) {
  ::chmod(dir_.path().c_str(), 0777);
  ::chmod((dir_ / "coll").c_str(), 0777);
  ::chmod((dir_ / "coll/sub").c_str(), 0777);
  // The move runs as the test's own user, so the folder and the journal first belong to that user
  // and not to nobody.
  ASSERT_EQ(Kyt({"-Del", "-File", "-Move=aside", "-Base=db/kyt.dat", "coll"}).exit_code, 10);
  const std::string folder = fs::canonical(dir_ / "aside").string();
  const std::string journal = folder + "/" + kJournalName;
  struct Case {
    const char* name;
    // Changes the state the case before left behind, so the cases work only in the order given.
    std::function<void()> set_up;
    std::string refusal;
  };
  // Must be the user id of the account the runs below use by name.
  const uid_t nobody = 65534;
  // Each step removes the reason of the refusal before it and brings in the next: the folder's
  // owner, the folder's mode, the journal's owner, the journal's mode.
  const Case cases[] = {
      {"folder of another user", [] {}, "ERROR: Can not restore from " + folder + ": it belongs to another user!"},
      {"folder writable by others",
       [&] {
         ::chown(folder.c_str(), nobody, nobody);
         ::chmod(folder.c_str(), 0777);
       },
       "ERROR: Can not restore from " + folder + ": others may write to it!"},
      {"journal of another user",
       [&] { ::chmod(folder.c_str(), 0700); },
       "ERROR: Can not restore from " + journal + ": it belongs to another user!"},
      {"journal writable by others",
       [&] {
         ::chown(journal.c_str(), nobody, nobody);
         ::chmod(journal.c_str(), 0666);
       },
       "ERROR: Can not restore from " + journal + ": others may write to it!"},
  };
  for (const Case& c : cases) {
    c.set_up();
    const RunResult run = Kyt({"-Restore=aside"}, {.user = "nobody"});
    EXPECT_EQ(run.exit_code, 5) << c.name << "\n" << run.output;
    EXPECT_TRUE(HasLine(run.output, kBullet + c.refusal)) << c.name << "\n" << run.output;
    // Only own.exe is in the collection, so nothing came back before the refusal.
    EXPECT_EQ(FilesBelow(dir_ / "coll").size(), 1u) << c.name;
  }
  // Once both are nobody's own and private, nobody's restore goes through.
  ::chmod(journal.c_str(), 0600);
  // Hands over the directories below the folder too, since taking a file out needs write
  // permission on its directory. The folder itself changed hands in the second case. lchown would
  // change a link and not its target.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) ::lchown(entry.path().c_str(), nobody, nobody);
  const RunResult run = Kyt({"-Restore=aside"}, {.user = "nobody"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(FilesBelow(dir_ / "coll"), before_);
}

// Across file systems a file is copied, checked and only then removed;
// its mode and times come along.
TEST_F(MoveRestoreE2E, AcrossFileSystemsFilesAreCopiedWithModeAndTimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system for the folder needs root";
  MakeDirectories(dir_ / "other");
  // A tmpfs is a file system of its own, so a plain rename from coll/ into it cannot work and the
  // copying path has to run.
  if (::mount("tmpfs", (dir_ / "other").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  // Unmounts when the test body ends, also when an ASSERT returns early, and so before the
  // fixture's directory is destroyed. MNT_DETACH lets it succeed while the mount is still in use.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir_ / "other"};
  ::chmod((dir_ / "coll/sub/b.exe").c_str(), 0640);
  // 400 days back, so a copy that merely got the current time cannot pass the exact comparisons
  // below.
  const auto mtime = fs::last_write_time(dir_ / "coll/sub/b.exe") - std::chrono::hours(24 * 400);
  fs::last_write_time(dir_ / "coll/sub/b.exe", mtime);

  const RunResult moved = Kyt({"-Del", "-File", "-Move=other/aside", "-Base=db/kyt.dat", "coll"});
  ASSERT_EQ(moved.exit_code, 10) << moved.output;
  EXPECT_EQ(FilesBelow(dir_ / "coll").size(), 1u);
  const std::string in_folder = (dir_ / "other/aside") + Coll() + "/sub/b.exe";
  EXPECT_EQ(ReadFile(in_folder), before_.at("sub/b.exe"));
  EXPECT_EQ(fs::status(in_folder).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(in_folder), mtime);
  // No temporary copy stays behind.
  EXPECT_EQ(FilesBelow(dir_ / "other/aside").size(), 3u);

  const RunResult restored = Kyt({"-Restore=other/aside"});
  ASSERT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(FilesBelow(dir_ / "coll"), before_);
  // The way back crosses the file systems again, so mode and time must survive a second copy.
  EXPECT_EQ(fs::status(dir_ / "coll/sub/b.exe").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(dir_ / "coll/sub/b.exe"), mtime);
  EXPECT_TRUE(FilesBelow(dir_ / "other/aside").empty());
}

}  // namespace
}  // namespace kyt::testing
