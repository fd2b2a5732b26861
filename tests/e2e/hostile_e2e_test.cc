// End-to-end tests of kyt on hostile trees: FIFOs, sockets, devices, link
// loops, links out of the tree, unreadable entries, odd names, over-long
// paths, huge and deep directories, and directories swapped for links to
// the outside while the walk runs. Whatever the tree holds, kyt must end,
// must not crash, must never read, rename or delete anything outside the
// tree, and must never delete the last copy of a content.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "e2e/expected_text.h"
#include "support/run_kyt.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFinished = Header("Weeding finished! Have a virus free time!");
const std::string kTooLong = "ERROR! Path is longer than internal DIR structure, skipping!";

// ---- Looking at trees without following links, at any path length ----

struct EntryState {
  mode_t type = 0;
  std::string content;  // regular files
  std::string target;   // symbolic links
  dev_t device = 0;     // device nodes
  timespec mtime{}, ctime{}, atime{};
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Relative path -> state, for everything below a directory.
using Snapshot = std::map<std::string, EntryState>;

// Opens without touching the access time where the system allows it, so
// that looking at the outside files does not hide a read by kyt.
int OpenQuietly(int directory_fd, const char* name, int flags) {
  int fd = ::openat(directory_fd, name, flags | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EPERM) fd = ::openat(directory_fd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

std::string ReadAll(int fd) {
  std::string content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<size_t>(n));
  return content;
}

// Calls visit(directory_fd, name, relative path, stat) for every entry below
// the open directory, depth first, entering real directories only.
template <typename Visit>
void ForEachEntry(int directory_fd, const std::string& prefix, const Visit& visit) {
  int listing_fd = OpenQuietly(directory_fd, ".", O_RDONLY | O_DIRECTORY);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(dir))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    visit(directory_fd, name, relative, st);
    if (S_ISDIR(st.st_mode)) {
      int child = OpenQuietly(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      if (child < 0) continue;
      ForEachEntry(child, relative, visit);
      ::close(child);
    }
  }
}

Snapshot TakeSnapshot(const std::string& root) {
  Snapshot snapshot;
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return snapshot;
  // The root's own times, under the name ".".
  struct stat root_stat;
  if (::fstat(root_fd, &root_stat) == 0)
    snapshot["."] = {root_stat.st_mode & S_IFMT, "", "", 0, root_stat.st_mtim, root_stat.st_ctim, root_stat.st_atim};
  ForEachEntry(root_fd, "", [&](int directory_fd, const std::string& name, const std::string& relative,
                                const struct stat& st) {
    EntryState state{st.st_mode & S_IFMT, "", "", 0, st.st_mtim, st.st_ctim, st.st_atim};
    if (S_ISREG(st.st_mode)) {
      int fd = OpenQuietly(directory_fd, name.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) {
        state.content = ReadAll(fd);
        ::close(fd);
      }
    } else if (S_ISLNK(st.st_mode)) {
      char target[8192];
      ssize_t n = ::readlinkat(directory_fd, name.c_str(), target, sizeof target);
      if (n > 0) state.target.assign(target, static_cast<size_t>(n));
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      state.device = st.st_rdev;
    }
    snapshot[relative] = state;
  });
  ::close(root_fd);
  return snapshot;
}

// Everything that differs between two snapshots of a tree that must not
// change: entries gone or new, contents, link targets, times.
std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string differences;
  for (const auto& [name, old_state] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      differences += "  gone: " + Printable(name) + "\n";
      continue;
    }
    const EntryState& now = found->second;
    if (now.type != old_state.type) differences += "  type changed: " + Printable(name) + "\n";
    if (now.content != old_state.content) differences += "  content changed: " + Printable(name) + "\n";
    if (now.target != old_state.target) differences += "  link changed: " + Printable(name) + "\n";
    if (!SameTime(now.mtime, old_state.mtime)) differences += "  modified: " + Printable(name) + "\n";
    if (!SameTime(now.ctime, old_state.ctime)) differences += "  status changed: " + Printable(name) + "\n";
    if (!SameTime(now.atime, old_state.atime)) differences += "  read: " + Printable(name) + "\n";
  }
  for (const auto& [name, state] : after)
    if (!before.contains(name)) differences += "  new: " + Printable(name) + "\n";
  return differences;
}

// Contents that some regular file held before and none holds after, in the
// tree or in the copies kept `elsewhere`.
std::string LostContents(const Snapshot& before, const Snapshot& after, const Snapshot& elsewhere = {}) {
  std::set<std::string> remaining;
  for (const Snapshot* snapshot : {&after, &elsewhere})
    for (const auto& [name, state] : *snapshot)
      if (state.type == S_IFREG) remaining.insert(state.content);
  std::string lost;
  std::set<std::string> reported;
  for (const auto& [name, state] : before)
    if (state.type == S_IFREG && !remaining.contains(state.content) && reported.insert(state.content).second)
      lost += "  lost the only copy of " + Printable(name) + " (\"" + Printable(state.content, 40) + "\")\n";
  return lost;
}

// Entries that are neither files nor directories (FIFOs, sockets, devices,
// links) that are gone or changed.
std::string SpecialEntriesChanged(const Snapshot& before, const Snapshot& after) {
  std::string changed;
  for (const auto& [name, state] : before) {
    if (state.type == S_IFREG || state.type == S_IFDIR) continue;
    auto found = after.find(name);
    if (found == after.end() || found->second.type != state.type || found->second.target != state.target ||
        found->second.device != state.device)
      changed += "  " + Printable(name) + "\n";
  }
  return changed;
}

size_t RegularFiles(const Snapshot& snapshot) {
  return static_cast<size_t>(std::count_if(snapshot.begin(), snapshot.end(),
                                           [](const auto& entry) { return entry.second.type == S_IFREG; }));
}

// Sets the access time of everything below `root` (and of root) far back,
// before its modification time, so that any later read sets it anew even
// on a file system mounted with relatime.
void AgeAccessTimes(const std::string& root) {
  const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0) << root;
  ForEachEntry(root_fd, "", [&](int directory_fd, const std::string& name, const std::string&, const struct stat&) {
    ::utimensat(directory_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  });
  ::close(root_fd);
  // The directories were listed after their children's times were set.
  ::utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
  root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ForEachEntry(root_fd, "", [&](int directory_fd, const std::string& name, const std::string&, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) ::utimensat(directory_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  });
  ::close(root_fd);
}

// Gives every directory below `root` mode 0777 and every file 0666, so that
// user nobody could change anything kyt wrongly reached.
void OpenToEveryone(const std::string& root) {
  ::chmod(root.c_str(), 0777);
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ForEachEntry(root_fd, "", [](int directory_fd, const std::string& name, const std::string&, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) ::fchmodat(directory_fd, name.c_str(), 0777, 0);
    if (S_ISREG(st.st_mode)) ::fchmodat(directory_fd, name.c_str(), 0666, 0);
  });
  ::close(root_fd);
}

// Removes everything below the open directory by descriptors, so that
// paths longer than the system takes are removed too.
void RemoveContentsAt(int directory_fd) {
  DIR* dir = ::fdopendir(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(dir))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      ::fchmodat(directory_fd, name.c_str(), 0700, 0);
      int child = ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        RemoveContentsAt(child);
        ::close(child);
      }
      ::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(directory_fd, name.c_str(), 0);
    }
  }
}

// Empties a directory whose tree may hold paths longer than PATH_MAX before
// the TempDir that holds it goes.
struct DeepTreeRemover {
  std::string path;
  ~DeepTreeRemover() {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    RemoveContentsAt(fd);
    ::close(fd);
  }
};

// ---- Making hostile entries ----

std::string In(const std::string& directory, const std::string& relative) { return directory + "/" + relative; }

void WriteAt(int directory_fd, const std::string& name, const std::string& content) {
  int fd = ::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0) << Printable(name) << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Makes the subdirectory `name` and returns its descriptor.
int MakeDirectoryAt(int directory_fd, const std::string& name) {
  if (::mkdirat(directory_fd, name.c_str(), 0777) != 0) return -1;
  return ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void MakeSocket(const std::string& path) {
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(sock);  // the socket's entry stays in the directory
}

// A character device with /dev/null's numbers; false when the system
// refuses to make one.
bool MakeNullDevice(const std::string& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
  std::cerr << "mknod " << path << " refused (" << std::strerror(errno)
            << "): the device node is left out of this tree\n";
  return false;
}

// A DOS program that starts with a near jump: Rename gives it ".COM".
std::string ComProgram(const std::string& body) { return std::string("\xE9\x10\x00", 3) + body + std::string(200, 'x'); }

// The hostile tree: root/tree is walked, root/outside lies beside it with
// copies of files of the tree, root/work holds the database.
struct HostileTree {
  std::string tree, outside, work;
  bool has_device = false;
};

HostileTree MakeHostileTree(const TempDir& root) {
  HostileTree h{root / "tree", root / "outside", root / "work"};
  MakeDirectories(h.work);
  const std::string secret = ComProgram("secret sample");
  const std::string shared = ComProgram("shared sample");
  const std::string named = "odd names share this content";

  // Outside: files whose copies lie in the tree, so that a link followed
  // out of the tree would make them duplicates to delete or rename.
  WriteFile(In(h.outside, "secret.dat"), secret);
  WriteFile(In(h.outside, "docs/shared.dat"), shared);
  WriteFile(In(h.outside, "docs/named.exe"), named);
  WriteFile(In(h.outside, "docs/own.exe"), "a content that only the outside holds");

  WriteFile(In(h.tree, "copy of secret.dat"), secret);
  WriteFile(In(h.tree, "sub/shared.dat"), shared);
  WriteFile(In(h.tree, "sub/deeper/shared again.dat"), shared);
  WriteFile(In(h.tree, "sub/lone.exe"), "lone content");

  // Special files, taken as names of the file sets.
  EXPECT_EQ(::mkfifo(In(h.tree, "pipe.exe").c_str(), 0666), 0);
  MakeSocket(In(h.tree, "sub/sock.exe"));
  h.has_device = MakeNullDevice(In(h.tree, "null.exe"));

  // Link loops and links out of the tree, absolute and relative.
  fs::create_symlink("loop-b", In(h.tree, "loop-a"));
  fs::create_symlink("loop-a", In(h.tree, "loop-b"));
  fs::create_symlink("self.exe", In(h.tree, "self.exe"));
  fs::create_directory_symlink(".", In(h.tree, "here"));
  fs::create_directory_symlink("..", In(h.tree, "up"));
  fs::create_symlink(In(h.outside, "secret.dat"), In(h.tree, "out-file.dat"));
  fs::create_symlink("../outside/secret.dat", In(h.tree, "out-relative.exe"));
  fs::create_directory_symlink(h.outside, In(h.tree, "out-dir"));
  fs::create_directory_symlink("../../outside/docs", In(h.tree, "sub/out-docs"));

  // Unreadable for nobody: a file, a closed folder, a folder that can be
  // listed but not entered. Each holds a copy of a tree file.
  WriteFile(In(h.tree, "locked.exe"), shared);
  WriteFile(In(h.tree, "closed/inner.exe"), shared);
  WriteFile(In(h.tree, "listonly/listed.exe"), shared);

  // Names that are hard to carry: line breaks, carriage returns, ", ",
  // bytes that are not UTF-8, leading dashes that look like options.
  WriteFile(In(h.tree, "line\nbreak.exe"), named);
  WriteFile(In(h.tree, "carriage\rreturn.exe"), named);
  WriteFile(In(h.tree, "comma, blank.exe"), named);
  WriteFile(In(h.tree, "bad \xFF\xFE utf8.exe"), named);
  WriteFile(In(h.tree, "cut \xC3.exe"), "a cut sequence, alone");
  WriteFile(In(h.tree, "-Del.exe"), named);
  WriteFile(In(h.tree, "-Base=evil.dat"), "looks like an option");
  WriteFile(In(h.tree, "--All"), "looks like an option");
  WriteFile(In(h.tree, "-Del/-Add.exe"), named);
  WriteFile(In(h.tree, "no-Del/x.exe"), named);

  OpenToEveryone(root.path());
  ::chmod(In(h.tree, "locked.exe").c_str(), 0000);
  ::chmod(In(h.tree, "closed").c_str(), 0000);
  ::chmod(In(h.tree, "listonly").c_str(), 0444);
  return h;
}

bool HasLine(const std::string& output, const std::string& line) {
  std::vector<std::string> lines = Lines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The run ended by itself with an exit code of weeding and wrote its last line.
bool ExitedCleanly(const RunResult& result) {
  return (result.exit_code == 0 || result.exit_code == 10) && HasLine(result.output, kFinished);
}

// ---- The hostile tree under many option sets ----

TEST(HostileE2E, HostileTreeNeverLeadsOutsideNorLosesALoneCopy) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> paths;  // relative to the work directory
    bool as_nobody;
    bool deletes;
  };
  const Case cases[] = {
      {"add, delete, all as root", {"-Add", "-Del", "-All"}, {"../tree"}, false, true},
      {"add, delete, all as nobody", {"-Add", "-Del", "-All"}, {"../tree"}, true, true},
      {"rename and dir as root", {"-Add", "-Del", "-All", "-Rename", "-Dir"}, {"../tree"}, false, true},
      {"renumber and dir as nobody", {"-Add", "-Del", "-Renumber", "-Dir"}, {"../tree"}, true, true},
      {"renumber as root", {"-Add", "-Del", "-Renumber"}, {"../tree"}, false, true},
      {"file compare as root", {"-Add", "-Del", "-All", "-FC"}, {"../tree"}, false, true},
      // Names and path arguments with dashes: nothing here may switch -Del on.
      {"dashed names are never options", {"-Add", "-All"}, {"../tree/-Del", "../tree/no-Del", "../tree"}, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    HostileTree h = MakeHostileTree(root);
    AgeAccessTimes(h.outside);
    const Snapshot outside_before = TakeSnapshot(h.outside);
    const Snapshot tree_before = TakeSnapshot(h.tree);
    ASSERT_EQ(RegularFiles(outside_before), 4u);

    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), c.paths.begin(), c.paths.end());
    RunOptions options{.working_directory = h.work};
    if (c.as_nobody) options.user = "nobody";
    RunResult result = RunKyt(arguments, options);

    EXPECT_TRUE(ExitedCleanly(result)) << "exit code " << result.exit_code << "\n" << result.output;
    const Snapshot tree_after = TakeSnapshot(h.tree);
    EXPECT_EQ(Differences(outside_before, TakeSnapshot(h.outside)), "") << result.output;
    EXPECT_EQ(LostContents(tree_before, tree_after), "") << result.output;
    EXPECT_EQ(SpecialEntriesChanged(tree_before, tree_after), "") << result.output;
    if (h.has_device) {
      EXPECT_TRUE(tree_after.contains("null.exe"));
    }
    // The database names files of the tree only, and nothing took a name
    // of the tree as an option.
    const std::string list = ReadFile(In(h.work, "kyt.lst"));
    EXPECT_EQ(list.find(h.outside), std::string::npos) << Printable(list, 100000);
    EXPECT_EQ(list.find("/up/"), std::string::npos) << Printable(list, 100000);
    EXPECT_EQ(list.find("/here/"), std::string::npos) << Printable(list, 100000);
    EXPECT_FALSE(Exists(In(h.work, "evil.dat")));
    std::string command_line = kBullet + "Commandline:";
    for (const std::string& argument : arguments) command_line += " " + argument;
    EXPECT_TRUE(HasLine(result.output, command_line)) << result.output;
    if (!c.deletes) {
      EXPECT_EQ(RegularFiles(tree_after), RegularFiles(tree_before)) << result.output;
      EXPECT_NE(result.output.find("Files deleted ............................          0         (0.0%)"),
                std::string::npos)
          << result.output;
    }
    if (c.as_nobody) {
      // What nobody cannot read stays where it is and stays out of the database.
      for (const char* kept : {"locked.exe", "closed/inner.exe", "listonly/listed.exe"})
        EXPECT_TRUE(tree_after.contains(kept)) << kept << "\n" << result.output;
      EXPECT_EQ(list.find("locked.exe"), std::string::npos);
      EXPECT_EQ(list.find("inner.exe"), std::string::npos);
      EXPECT_EQ(list.find("listed.exe"), std::string::npos);
      EXPECT_TRUE(HasLine(result.output, kBullet + "Folder " + h.tree + "/closed: Access denied! Code=5"))
          << result.output;
      EXPECT_TRUE(HasLine(result.output, kBullet + "WARNING: Can not read file " + h.tree + "/locked.exe! Code=5"))
          << result.output;
    }
  }
}

// A folder that nobody may list but not enter (or not even list) is named
// in one message of its own; nothing below it is counted, added or named.
TEST(HostileE2E, FolderThatCannotBeEnteredIsNamedOnceAndLeftOut) {
  const struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"listable 644", 0644}, {"listable 444", 0444}, {"closed 600", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string tree = root / "tree";
    WriteFile(In(tree, "a.exe"), "outside the shut folder");
    WriteFile(In(tree, "shut/inner.exe"), "inside");
    WriteFile(In(tree, "shut/sub/deep.exe"), "deeper inside");
    OpenToEveryone(root.path());
    ASSERT_EQ(::chmod(In(tree, "shut").c_str(), c.mode), 0);

    RunResult result = RunKyt({"-Add", "-All", "-Dir", tree}, {.working_directory = root.path(), .user = "nobody"});

    std::vector<std::string> naming_shut;
    for (const std::string& line : Lines(result.output))
      if (line.find("/shut") != std::string::npos) naming_shut.push_back(line);
    EXPECT_EQ(naming_shut, std::vector<std::string>({kBullet + "Folder " + tree + "/shut: Access denied! Code=5"}))
        << result.output;
    EXPECT_TRUE(HasLine(result.output, kBullet + "Files total ..............................          1    1 MB"))
        << result.output;
    EXPECT_TRUE(HasLine(result.output, kBullet + "Files added to the database ..............          1"))
        << result.output;
    EXPECT_EQ(ReadFile(root / "kyt.lst").find("shut"), std::string::npos);
    EXPECT_TRUE(Exists(In(tree, "shut/sub")));
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
}

// ---- Paths near and past PATH_MAX ----

TEST(HostileE2E, DirectoriesPastPathMaxAreRefusedWithTwoLines) {
  const struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"add, delete, all", {"-Add", "-Del", "-All"}},
      {"renumber and dir", {"-Add", "-Del", "-Renumber", "-Dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string tree = root / "tree";
    DeepTreeRemover remover{tree};
    MakeDirectories(tree);
    // Directories of 200-character names down to a path of exactly 4096
    // bytes (still walked), then one past it (refused) and one below that.
    std::string path = tree;
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int level = 0;
    while (path.size() < 4096) {
      size_t length = std::min<size_t>(200, 4096 - path.size() - 1);
      std::string name(length, static_cast<char>('a' + level % 26));
      int child = MakeDirectoryAt(fd, name);
      ASSERT_GE(child, 0) << "level " << level << ": " << std::strerror(errno);
      ::close(fd);
      fd = child;
      path += "/" + name;
      WriteAt(fd, "copy.exe", "every level holds this");
      ++level;
    }
    ASSERT_EQ(path.size(), 4096u);
    const std::string edge = path;
    // A name that takes the file's full name past PATH_MAX.
    WriteAt(fd, std::string(60, 'n') + ".exe", "only at the edge");
    int over = MakeDirectoryAt(fd, "x");
    ASSERT_GE(over, 0);
    WriteAt(over, "copy.exe", "every level holds this");
    WriteAt(over, "beyond.exe", "only beyond the limit");
    int below = MakeDirectoryAt(over, "y");
    ASSERT_GE(below, 0);
    WriteAt(below, "copy.exe", "every level holds this");
    ::close(below);
    ::close(over);
    ::close(fd);
    const Snapshot before = TakeSnapshot(tree);

    RunResult result = RunKyt(Concat(c.options, {"tree"}), {.working_directory = root.path()});
    EXPECT_TRUE(ExitedCleanly(result)) << "exit code " << result.exit_code << "\n" << Printable(result.output, 20000);
    std::vector<std::string> lines = Lines(result.output);
    auto refused = std::find(lines.begin(), lines.end(), kTooLong);
    ASSERT_NE(refused, lines.end()) << Printable(result.output, 20000);
    ASSERT_NE(refused + 1, lines.end());
    EXPECT_EQ(*(refused + 1), "Path = " + edge + "/x");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kTooLong), 1);

    const Snapshot after = TakeSnapshot(tree);
    EXPECT_EQ(LostContents(before, after), "");
    // The refused directory was neither weeded nor renamed; the one at the
    // limit was.
    std::string over_relative = edge.substr(tree.size() + 1) + "/x";
    for (const char* name : {"/copy.exe", "/beyond.exe", "/y/copy.exe"})
      EXPECT_TRUE(after.contains(over_relative + name)) << name;
    EXPECT_NE(ReadFile(root / "kyt.lst").find(edge + "/"), std::string::npos);
  }
}

// ---- Size and depth ----

// A TempDir on the memory file system where there is one: on a disk,
// creating and unlinking 100,000 files or 1,000 levels of directories costs
// far more than kyt's walk of them.
std::unique_ptr<TempDir> TempDirInMemory() {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<TempDir>();
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return dir;
}

TEST(HostileE2E, AHundredThousandFilesInOneDirectory) {
  std::unique_ptr<TempDir> root = TempDirInMemory();
  const std::string big = *root / "tree/big";
  MakeDirectories(big);
  constexpr int kFiles = 100000;
  constexpr int kContents = 1000;
  int fd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.dat", i);
    WriteAt(fd, name, "c" + std::to_string(i % kContents));
  }
  ::close(fd);

  RunResult result = RunKyt({"-Add", "-Del", "-Renumber", "tree"}, {.working_directory = root->path()});
  const std::string tail = result.output.substr(result.output.size() - std::min<size_t>(3000, result.output.size()));
  EXPECT_EQ(result.exit_code, 10) << tail;
  EXPECT_TRUE(ExitedCleanly(result)) << tail;
  EXPECT_TRUE(HasLine(result.output, kBullet + "Files total ..............................    100.000    1 MB")) << tail;
  EXPECT_TRUE(HasLine(result.output, kBullet + "Renamed files ............................    100.000         (100.0%)"))
      << tail;
  EXPECT_TRUE(HasLine(result.output, kBullet + "Files deleted ............................     99.000         (100.0%)"))
      << tail;
  // One file of each content is left, under a counter name.
  std::set<std::string> contents;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(big)) {
    contents.insert(ReadFile(entry.path()));
    EXPECT_TRUE(entry.path().filename().string().ends_with(".DAT")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, static_cast<size_t>(kContents));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kContents));
}

TEST(HostileE2E, AThousandNestedLevels) {
  constexpr int kLevels = 1000;
  constexpr int kRemovedLevels = 10;
  // Every tenth level and the last ten levels hold a repeated content; the
  // others one of their own. The last ten levels are left empty and removed.
  auto repeated = [](int level) { return level >= kLevels - kRemovedLevels || (level > 0 && level % 10 == 0); };
  std::unique_ptr<TempDir> root_dir = TempDirInMemory();
  const TempDir& root = *root_dir;
  MakeDirectories(root / "tree");
  int fd = ::open((root / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int copies = -1;  // the first repeated file is kept
  for (int level = 0; level < kLevels; ++level) {
    int child = MakeDirectoryAt(fd, "d");
    ASSERT_GE(child, 0) << "level " << level;
    ::close(fd);
    fd = child;
    WriteAt(fd, "f.exe", repeated(level) ? std::string("repeated content") : "level " + std::to_string(level));
    if (repeated(level)) ++copies;
  }
  ::close(fd);
  const Snapshot before = TakeSnapshot(root / "tree");

  RunResult result = RunKyt({"-Add", "-Del", "-Renumber", "-Dir", "tree"}, {.working_directory = root.path()});
  const std::string head = result.output.substr(0, 5000);
  EXPECT_EQ(result.exit_code, 10) << head;
  EXPECT_TRUE(ExitedCleanly(result)) << head;
  EXPECT_TRUE(HasLine(result.output, kBullet + "Files total ..............................      1.000    1 MB")) << head;
  EXPECT_TRUE(HasLine(result.output, kBullet + "Files deleted ............................        " +
                                         std::to_string(copies) + "         (100.0%)"))
      << head;
  EXPECT_EQ(result.output.find(kTooLong), std::string::npos);
  const Snapshot after = TakeSnapshot(root / "tree");
  EXPECT_EQ(LostContents(before, after), "");
  // Deepest first: the emptied levels went, the one above them stayed.
  std::string deepest_kept = "d";
  for (int level = 1; level < kLevels - kRemovedLevels; ++level) deepest_kept += "/d";
  EXPECT_TRUE(after.contains(deepest_kept));
  EXPECT_FALSE(after.contains(deepest_kept + "/d"));
  EXPECT_NE(result.output.find(kBullet + "DIR " + root / "tree/" + deepest_kept + "/d removed!"), std::string::npos);
}

// ---- One directory met twice in one walk ----

TEST(HostileE2E, ADirectoryMountedTwiceInTheTreeIsWalkedOnce) {
  const struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"add, delete, all", {"-Add", "-Del", "-All"}},
      {"renumber and dir", {"-Add", "-Del", "-Renumber", "-Dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    WriteFile(root / "tree/a/one.exe", "the only copy of one");
    WriteFile(root / "tree/a/sub/two.exe", "the only copy of two");
    MakeDirectories(root / "tree/b");
    // The same directory under a second name: a walk that entered it twice
    // would add its files on the first visit and delete them on the second.
    if (::mount((root / "tree/a").c_str(), (root / "tree/b").c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "bind mount refused (" << std::strerror(errno) << "): no directory can be met twice";
    struct Unmount {
      std::string path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{root / "tree/b"};
    const Snapshot before = TakeSnapshot(root / "tree/a");

    RunResult result = RunKyt(Concat(c.options, {"tree"}), {.working_directory = root.path()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.find("DUP:"), std::string::npos) << result.output;
    EXPECT_TRUE(HasLine(result.output, kBullet + "Files total ..............................          2    1 MB"))
        << result.output;
    EXPECT_EQ(LostContents(before, TakeSnapshot(root / "tree/a")), "") << result.output;
  }
}

// ---- A directory swapped for a link to the outside while the walk runs ----

// The number of runs: KYT_RACE_ITERATIONS, 50 when it is not set.
int RaceIterations() {
  const char* value = std::getenv("KYT_RACE_ITERATIONS");
  int iterations = value != nullptr ? std::atoi(value) : 0;
  return iterations > 0 ? iterations : 50;
}

TEST(HostileE2E, RaceDirectorySwappedForALinkOutOfTheTree) {
  TempDir root;
  const std::string tree = root / "tree", outside = root / "outside", work = root / "work";
  constexpr int kTop = 4, kSubs = 3, kFiles = 4;
  auto relative_file = [](int top, int sub, int file) {
    return "d" + std::to_string(top) + "/s" + std::to_string(sub) + "/f" + std::to_string(file) + ".dat";
  };
  // Programs that Rename gives ".COM" and Renumber a counter name.
  auto content = [](int top, int sub, int file) {
    return ComProgram("swapped content " + std::to_string(top) + "." + std::to_string(sub) + "." + std::to_string(file));
  };
  // The outside mirrors the swapped directories with copies of their files:
  // whatever the walk met there through a followed link would be a duplicate
  // of a tree file, deleted, or added first and renamed.
  for (int top = 0; top < kTop; ++top) {
    WriteFile(In(tree, "d" + std::to_string(top) + "/own.exe"), "own " + std::to_string(top));
    for (int sub = 0; sub < kSubs; ++sub) {
      // A content only this folder holds: a second visit of the folder would
      // find it as its own duplicate.
      WriteFile(In(tree, "d" + std::to_string(top) + "/s" + std::to_string(sub) + "/own.exe"),
                "own " + std::to_string(top) + "." + std::to_string(sub));
      for (int file = 0; file < kFiles; ++file) {
        WriteFile(In(tree, relative_file(top, sub, file)), content(top, sub, file));
        WriteFile(In(outside, relative_file(top, sub, file)), content(top, sub, file));
      }
    }
  }
  MakeDirectories(work);
  AgeAccessTimes(outside);
  const Snapshot outside_before = TakeSnapshot(outside);
  const std::string total = std::to_string(kTop * (1 + kSubs * (kFiles + 1)));
  const std::string all_files = "Files total .............................. " + std::string(10 - total.size(), ' ') +
                                total + "  ";

  // Swapped together, the deeper ones first and put back last: one directory
  // below each top directory, then the top directories.
  std::vector<std::string> swapped;
  for (int top = 0; top < kTop; ++top) swapped.push_back("d" + std::to_string(top) + "/s1");
  for (int top = 0; top < kTop; ++top) swapped.push_back("d" + std::to_string(top));

  const int iterations = RaceIterations();
  int met_a_swap = 0;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    // Every run starts from an empty database, so that no file of the tree
    // is a duplicate unless the walk meets it twice or follows a link.
    fs::remove(In(work, "kyt.dat"));
    fs::remove(In(work, "kyt.lst"));
    const Snapshot tree_before = TakeSnapshot(tree);

    std::atomic<bool> done{false};
    // Each directory is half of the time a link to its copy outside (its
    // real self renamed beside it) and half of the time itself, so that a
    // walk meets it both ways and may list it under both names.
    std::thread swapper([&] {
      while (!done.load()) {
        std::vector<bool> moved(swapped.size(), false);
        for (size_t i = 0; i < swapped.size(); ++i) {
          const std::string real = In(tree, swapped[i]);
          moved[i] = ::rename(real.c_str(), (real + ".away").c_str()) == 0;
          if (moved[i]) ::symlink(In(outside, swapped[i]).c_str(), real.c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (size_t i = swapped.size(); i-- > 0;) {
          if (!moved[i]) continue;
          const std::string real = In(tree, swapped[i]);
          ::unlink(real.c_str());
          ::rename((real + ".away").c_str(), real.c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    RunResult result = RunKyt({"-Add", "-Del", "-All", "-Dir", iteration % 2 == 0 ? "-Rename" : "-Renumber", "../tree"},
                              {.working_directory = work});
    done = true;
    swapper.join();

    // A run that met a swapped directory as a link, or not at all, counts
    // fewer files than the tree holds.
    if (result.output.find(all_files) == std::string::npos) ++met_a_swap;
    ASSERT_TRUE(ExitedCleanly(result)) << "exit code " << result.exit_code << "\n" << result.output;
    const Snapshot outside_after = TakeSnapshot(outside);
    ASSERT_EQ(Differences(outside_before, outside_after), "") << result.output;
    ASSERT_EQ(LostContents(tree_before, TakeSnapshot(tree), outside_after), "") << result.output;
    ASSERT_EQ(result.output.find("DUP:"), std::string::npos) << result.output;
  }
  std::cout << "[ race     ] " << iterations << " runs, " << met_a_swap << " of them met a swapped directory\n";
}

}  // namespace
}  // namespace kyt::testing
