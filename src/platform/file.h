// Files: the program's one seam to the operating system's file calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/status.h"

namespace kyt {

// Maps an errno value to the error number shown in messages: the classic
// numbering where it has one (ENOENT 2, ENOTDIR 3, EACCES and EPERM 5),
// the errno value otherwise.
int ErrorNumber(int errno_value);
// What an error number that ErrorNumber gave means, in words ("no such
// file or directory", "permission denied").
std::string ErrorWords(int error_number);

// Whether the bytes a read asked for were in the page cache.
enum class CacheLook {
  kCached,   // every byte came from memory
  kWaited,   // some had to come from the device
  kNotTold,  // the file system cannot tell without waiting
};

// Owns one open file descriptor and closes it when it goes.
struct FileStat;

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle() { Close(); }

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

  // Reads until `size` bytes are in or the file ends. Gives the number of
  // bytes read, or the failure's error number (classic numbering).
  StatusOr<size_t> ReadFull(void* buffer, size_t size);
  // ReadFull that first takes what the page cache holds without waiting for
  // the device, and tells in *look whether that was everything; the rest is
  // then read as ReadFull reads. Costs no more than ReadFull when the bytes
  // are cached, and one call more when they are not.
  StatusOr<size_t> ReadFullTellingCache(void* buffer, size_t size, CacheLook* look);
  // Reads at `offset` without moving the file position.
  StatusOr<size_t> ReadAt(void* buffer, size_t size, uint64_t offset);
  // Writes everything; a write that stops short fails with kDiskFullError.
  Status WriteAll(const void* data, size_t size);
  Status WriteAt(const void* data, size_t size, uint64_t offset);
  // Size of the open file; -1 on error.
  int64_t Size() const;
  // Identity of the open file, for "same file" tests.
  bool Identity(uint64_t* device, uint64_t* inode) const;
  // The file's size, identity and times as they are now; false when they
  // cannot be read.
  bool Stat(FileStat* stat) const;

  // Cuts (or extends) the file to `size` bytes.
  Status Truncate(uint64_t size);
  // Makes what was written durable.
  void Sync();
  // The same, telling whether it worked.
  Status SyncData();
  // The owner and the permission bits of the open file.
  bool OwnerAndMode(uint32_t* owner, uint32_t* mode) const;

  // Advisory locks between cooperating processes; they wait for the lock.
  Status LockShared();
  Status LockExclusive();
  // The same without waiting: false when another holder stands in the way.
  StatusOr<bool> TryLockShared();
  StatusOr<bool> TryLockExclusive();
  // The same waiting as long as another holder keeps the lock, unless
  // `stop` says to stop: it is asked, on the calling thread, before the
  // wait, every kLockWaitPollMilliseconds while it lasts, and whenever a
  // signal interrupts it. True with the lock; false, without it, when
  // `stop` ended the wait.
  static constexpr int kLockWaitPollMilliseconds = 20;
  StatusOr<bool> LockSharedUnless(const std::function<bool()>& stop);
  StatusOr<bool> LockExclusiveUnless(const std::function<bool()>& stop);
  void Unlock();

 private:
  int fd_ = -1;
};

// What the open of a regular file learnt about it.
struct FileStat {
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // the modification time, in nanoseconds since the epoch
  int64_t changed_ns = 0;   // the change time: every write moves it, and only root can set it back
  // Opens only: the real-time clock just before the file was looked at,
  // so that a change time in the same tick can be told from an older one.
  int64_t seen_ns = 0;
};

// One number for a file's identity (device and inode).
inline uint64_t IdentityKey(const FileStat& stat) { return (stat.device * 0x9E3779B97F4A7C15ULL) ^ stat.inode ^ 1; }

// Opens a regular file for reading. Never follows a symbolic link in the
// last component and never opens a FIFO, socket or device: such an entry
// fails (5). Hints sequential access for large files. *stat, when given,
// receives the file's size and identity at the open.
StatusOr<FileHandle> OpenRegularForReading(const std::string& path, FileStat* stat = nullptr);
// The same relative to an open directory.
StatusOr<FileHandle> OpenRegularForReadingAt(int directory_fd, const std::string& name, FileStat* stat = nullptr);
// A regular file opened for reading: its handle and what the open found,
// or, when the handle is not open, the status of why (the stat may then
// be filled in by the caller, from a look at what the entry is).
struct OpenedFile {
  FileHandle handle;
  FileStat stat;
  Status status;
};
// Opens `name` in the open directory `directory_fd` as
// OpenRegularForReadingAt does.
OpenedFile OpenRegularFileAt(int directory_fd, const std::string& name);

// Opens a database file for reading, following symbolic links: a database
// may be a link to the real file. Opens only a regular file and never
// blocks on a FIFO; anything else fails. *stat, when given, receives the
// file's size and identity at the open.
StatusOr<FileHandle> OpenDatabaseFileForReading(const std::string& path, FileStat* stat = nullptr);

// The opens of the run's own files for writing (the database files and the
// log). Like OpenDatabaseFileForReading, they follow a symbolic link to the
// file it names, never block on a FIFO, and open nothing but a regular
// file: a FIFO, socket, device or directory fails with 5 and is never
// truncated or written.
//
// Opens (creating when missing) a file for reading and writing.
StatusOr<FileHandle> OpenForUpdate(const std::string& path);
// Opens an existing file for reading and writing; never creates one.
StatusOr<FileHandle> OpenExistingForUpdate(const std::string& path);
// Creates a file for writing, or empties the regular file of that name.
StatusOr<FileHandle> CreateTruncated(const std::string& path);
// What CreateExclusive fails with when the name is taken (EEXIST's number).
inline constexpr int kNameTakenError = 17;
// What an open fails with when there is no file of that name (ENOENT's number).
inline constexpr int kNoSuchFileError = 2;
// Creates a new regular file for writing; fails with kNameTakenError when
// any entry of that name exists (a symbolic link is not followed).
StatusOr<FileHandle> CreateExclusive(const std::string& path);
// Gives the file `from` the name `to`, replacing the entry that had it.
Status ReplaceFile(const std::string& from, const std::string& to);
// A new file beside `path` ("path.tmp", else "path.tmp1" and on), created
// here and by nobody else; *temporary is its name (the last tried on failure).
StatusOr<FileHandle> CreateTemporaryBeside(const std::string& path, std::string* temporary);
// A new file without a name in the folder of `path`, open for writing: a
// run cut off while it writes leaves nothing behind. Fails where the file
// system cannot make one.
StatusOr<FileHandle> CreateUnnamedBeside(const std::string& path);
// Gives the unnamed `file` the name `path`, or fails with kNameTakenError
// when an entry has it.
Status NameUnnamedFile(const FileHandle& file, const std::string& path);
// Gives the unnamed `file` a name beside `path` as CreateTemporaryBeside
// chooses one; *temporary is that name (the last tried on failure).
Status NameUnnamedBeside(const FileHandle& file, const std::string& path, std::string* temporary);
// Opens a file for appending (and reading), creating it when missing.
StatusOr<FileHandle> OpenForAppend(const std::string& path);

// What a path names, a symbolic link followed.
enum class PathKind { kMissing, kRegular, kOther };
// *stat, when given, receives the size and identity of what it names.
PathKind KindOf(const std::string& path, FileStat* stat = nullptr);
// The same without following a symbolic link in the last component. A
// look that fails for another reason than a missing entry fails with the
// system's errno value (not the classic numbering), so that the caller can
// tell an entry that is not there from one that cannot be looked at.
StatusOr<PathKind> KindOfEntry(const std::string& path, FileStat* stat = nullptr);
// The same for `name` in the open directory `directory_fd`.
PathKind KindOfEntryAt(int directory_fd, const std::string& name, FileStat* stat = nullptr);

// True when an entry of that name exists (a file, a directory, or a link,
// without following it). A name holding '*' or '?' never exists.
bool FileExists(const std::string& name);
bool IsDirectory(const std::string& path);
// The same test for a name in an open directory.
bool ExistsAt(int directory_fd, const std::string& name);

// Removes a file.
Status RemoveFile(const std::string& path);
Status RemoveFileAt(int directory_fd, const std::string& name);
// Whether the kernel renames without replacing at all (renameat2 with
// RENAME_NOREPLACE), which RenameNoReplaceAt relies on.
bool KernelRenamesWithoutReplacing();
// Renames within a directory without ever replacing an existing entry.
Status RenameNoReplaceAt(int directory_fd, const std::string& from, const std::string& to);
// True when a rename failed only because its target exists.
bool TargetExists(const Status& rename);
// Removes an empty directory.
Status RemoveDirectory(const std::string& path);

// The owner and permission bits of the entry `path`, a symbolic link not
// followed; false when it cannot be looked at.
bool OwnerAndModeOfEntry(const std::string& path, uint32_t* owner, uint32_t* mode);
// The effective user the process runs as.
uint32_t ProcessUserId();
// Renames `from` in the directory `from_fd` to `to` in the directory
// `to_fd`, never replacing an entry: fails with kNameTakenError when `to`
// exists, with kCrossDeviceError when the two lie on different file
// systems, and with kCannotKeepError where the file system cannot rename
// without replacing.
inline constexpr int kCrossDeviceError = 18;  // EXDEV
inline constexpr int kCannotKeepError = 22;   // EINVAL
Status RenameNoReplaceBetween(int from_fd, const std::string& from, int to_fd, const std::string& to);
// Gives the file `from` in `from_fd` the second name `to` in `to_fd`;
// never replaces an entry.
Status LinkBetween(int from_fd, const std::string& from, int to_fd, const std::string& to);
// Creates the new regular file `name` in the open directory `directory_fd`
// for reading and writing (mode 0600); fails with kNameTakenError when any
// entry of that name exists (a symbolic link is not followed).
StatusOr<FileHandle> CreateExclusiveAt(int directory_fd, const std::string& name);
// Opens the existing regular file `name` in `directory_fd` for appending
// and reading, never following a symbolic link; with `create`, makes it
// (mode 0600) when missing.
StatusOr<FileHandle> OpenForAppendAt(int directory_fd, const std::string& name, bool create);
// Gives `to` the permission bits and the access and modification times of `from`.
Status CopyModeAndTimes(const FileHandle& from, const FileHandle& to);

// The content of a whole small file.
StatusOr<std::string> ReadWholeFile(const std::string& path);

}  // namespace kyt
