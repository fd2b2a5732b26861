// Directories: open handles, listings and removal, all relative to open
// directory descriptors so that a walk never leaves the tree it was given.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace kyt {

enum class EntryType { kFile, kDirectory, kOther };

struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::kOther;  // a symbolic link is kOther
  uint64_t size = 0;
  // The entry's identity, when it was examined.
  uint64_t device = 0;
  uint64_t inode = 0;
  // False for a file taken by the listing's word alone (NextListed): its
  // type is not yet confirmed and its size is unknown.
  bool examined = true;
};

// Opens a directory given by the user (a link to a directory is followed).
StatusOr<FileHandle> OpenDirectory(const std::string& path);
// Opens a subdirectory that may be entered (searched); a symbolic link is
// refused, so the result is always a real directory below `parent_fd`. A
// directory that may be listed but not searched is refused with EACCES's
// number.
StatusOr<FileHandle> OpenSubdirectory(int parent_fd, const std::string& name);

// Opens the subdirectory `name` of `parent_fd` as OpenSubdirectory does,
// making it first (with `mode`, less the umask) when it is missing.
StatusOr<FileHandle> OpenOrMakeSubdirectory(int parent_fd, const std::string& name, uint32_t mode);

// Streams the entries of an open directory, "." and ".." left out. It takes
// the directory's descriptor over, so a walk holds one descriptor a level.
class DirectoryListing {
 public:
  explicit DirectoryListing(FileHandle directory);
  // Lists the directory `directory_fd` through a descriptor of its own.
  explicit DirectoryListing(int directory_fd);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // The next entry, examined: its type and size as the file system has
  // them now.
  bool Next(DirectoryEntry* entry);
  // The same, except that an entry the listing calls a regular file comes
  // back unexamined (kFile, examined false, size 0): a caller about to open
  // it learns its type and size from the open and saves a look-up.
  bool NextListed(DirectoryEntry* entry);
  // Examines the entry last read as Next does.
  void Examine(DirectoryEntry* entry);
  // The directory's descriptor, -1 when it could not be listed.
  int fd() const { return directory_fd_; }

 private:
  bool Read(DirectoryEntry* entry, bool examine_files);

  int directory_fd_ = -1;
  DIR* dir_ = nullptr;
  unsigned char listed_type_ = DT_UNKNOWN;  // of the entry last read
};

// Removes an empty subdirectory.
Status RemoveSubdirectory(int parent_fd, const std::string& name);
// True when a removal failed only because the folder is not empty (or is
// a mount point, which holds another file system), or is no longer there.
bool NotEmpty(const Status& removal);

// The longest path the system accepts.
size_t MaxPathLength();

// Lets the process hold as many open descriptors as the system allows, for
// walks of deeply nested trees.
void RaiseOpenFileLimit();

}  // namespace kyt
