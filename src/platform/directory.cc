/*
 * Opens, lists and removes directories by calls on descriptors, so that a step down the tree names
 * one entry of a directory already held open. Next and NextListed both go through Read, which
 * keeps the type readdir gave so that Examine can fall back on it. Failures that come back as a
 * Status carry ErrorNumber's numbering, not the raw errno. A listing that could not be opened
 * yields no entries and has -1 as its fd().
 */
#include "platform/directory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyt {

StatusOr<FileHandle> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Failure(ErrorNumber(errno));
  return FileHandle(fd);
}

StatusOr<FileHandle> OpenSubdirectory(int parent_fd, const std::string& name) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::Failure(ErrorNumber(errno));
  // The handle owns the descriptor from here on, so a refusal below closes it.
  FileHandle directory(fd);
  // Read permission alone lists the names, but none of them can be opened
  // or examined: without search permission the directory cannot be entered.
  if (::faccessat(fd, ".", X_OK, AT_EACCESS) != 0) return Status::Failure(ErrorNumber(errno));
  return directory;
}

StatusOr<FileHandle> OpenOrMakeSubdirectory(int parent_fd, const std::string& name, uint32_t mode) {
  StatusOr<FileHandle> found = OpenSubdirectory(parent_fd, name);
  if (found.ok() || found.code() != ErrorNumber(ENOENT)) return found;
  // EEXIST means that the name was taken since the first open failed; the second open then decides
  // whether it is a directory that may be entered.
  if (::mkdirat(parent_fd, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return Status::Failure(ErrorNumber(errno));
  return OpenSubdirectory(parent_fd, name);
}

DirectoryListing::DirectoryListing(FileHandle directory) {
  if (!directory.IsOpen()) return;
  dir_ = ::fdopendir(directory.fd());
  if (dir_ == nullptr) return;
  // The stream now owns the descriptor and closedir closes it; without the release it would be
  // closed twice.
  directory.Release();
  directory_fd_ = ::dirfd(dir_);
}

// Opening "." gives a read position of its own; a dup would share the caller's.
DirectoryListing::DirectoryListing(int directory_fd)
    : DirectoryListing(FileHandle(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {}

DirectoryListing::~DirectoryListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

bool DirectoryListing::Next(DirectoryEntry* entry) { return Read(entry, true); }

bool DirectoryListing::NextListed(DirectoryEntry* entry) { return Read(entry, false); }

bool DirectoryListing::Read(DirectoryEntry* entry, bool examine_files) {
  if (dir_ == nullptr) return false;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir_);
    if (d == nullptr) return false;
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    entry->name = d->d_name;
    listed_type_ = d->d_type;
    // Entries listed as DT_UNKNOWN, which some file systems give for everything, are examined too.
    if (!examine_files && d->d_type == DT_REG) {
      entry->type = EntryType::kFile;
      entry->size = 0;
      entry->examined = false;
    } else {
      Examine(entry);
    }
    return true;
  }
}

void DirectoryListing::Examine(DirectoryEntry* entry) {
  entry->size = 0;
  entry->examined = true;
  struct stat st;
  if (::fstatat(directory_fd_, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the listing was read: report it by its listed type.
    entry->type = listed_type_ == DT_DIR ? EntryType::kDirectory : EntryType::kOther;
    return;
  }
  entry->device = static_cast<uint64_t>(st.st_dev);
  entry->inode = static_cast<uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    entry->type = EntryType::kFile;
    entry->size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    entry->type = EntryType::kDirectory;
  } else {
    entry->type = EntryType::kOther;
  }
}

Status RemoveSubdirectory(int parent_fd, const std::string& name) {
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) return Status();
  return Status::Failure(ErrorNumber(errno));
}

bool NotEmpty(const Status& removal) {
  // A mount point is never empty to the walk that enters it; a folder
  // gone meanwhile, or replaced by a file or link, is no longer to remove.
  const int code = removal.code();
  // RemoveSubdirectory stores codes that ErrorNumber has changed: ENOTDIR, 20 on Linux, arrives as
  // 3, so it is compared in that form. ENOTEMPTY, EEXIST and EBUSY pass through unchanged.
  return code == ENOTEMPTY || code == EEXIST || code == EBUSY || code == ErrorNumber(ENOENT) ||
         code == ErrorNumber(ENOTDIR);
}

size_t MaxPathLength() { return PATH_MAX; }

void RaiseOpenFileLimit() {
  struct rlimit limit;
  // Raising the soft limit as far as the hard one needs no privilege.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace kyt
