#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/terminal.h"

namespace kyt {

int ErrorNumber(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    default:
      return errno_value;
  }
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void FileHandle::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// A call that a signal interrupted is made again, unless the signal asked
// the run to stop: a write that blocks (a full disk of a network file
// system, say) must not keep the run from ending.
static bool Retry() { return errno == EINTR && !BreakSignalled(); }

// Repeats a read or write until `size` bytes have moved or no more move
// (the end of a file); -1 with *error set on an error.
template <typename Transfer>
static long Repeat(size_t size, int* error, Transfer transfer) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = transfer(done);
    if (n < 0) {
      if (Retry()) continue;
      if (error) *error = ErrorNumber(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long FileHandle::ReadFull(void* buffer, size_t size, int* error) {
  auto* out = static_cast<char*>(buffer);
  return Repeat(size, error, [&](size_t done) { return ::read(fd_, out + done, size - done); });
}

long FileHandle::ReadAt(void* buffer, size_t size, uint64_t offset, int* error) {
  auto* out = static_cast<char*>(buffer);
  return Repeat(size, error, [&](size_t done) {
    return ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
  });
}

bool FileHandle::WriteAll(const void* data, size_t size, int* error) {
  const auto* in = static_cast<const char*>(data);
  long n = Repeat(size, error, [&](size_t done) { return ::write(fd_, in + done, size - done); });
  if (n >= 0 && static_cast<size_t>(n) < size && error) *error = 28;  // nothing more would fit
  return n >= 0 && static_cast<size_t>(n) == size;
}

bool FileHandle::WriteAt(const void* data, size_t size, uint64_t offset, int* error) {
  const auto* in = static_cast<const char*>(data);
  long n = Repeat(size, error, [&](size_t done) {
    return ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
  });
  if (n >= 0 && static_cast<size_t>(n) < size && error) *error = 28;
  return n >= 0 && static_cast<size_t>(n) == size;
}

int64_t FileHandle::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileHandle::Identity(uint64_t* device, uint64_t* inode) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

static bool FlockRetrying(int fd, int operation, int* error) {
  while (::flock(fd, operation) != 0) {
    if (!Retry()) {
      if (error) *error = ErrorNumber(errno);
      return false;
    }
  }
  return true;
}

bool FileHandle::LockShared(int* error) { return FlockRetrying(fd_, LOCK_SH, error); }
bool FileHandle::LockExclusive(int* error) { return FlockRetrying(fd_, LOCK_EX, error); }
void FileHandle::Unlock() { FlockRetrying(fd_, LOCK_UN, nullptr); }

bool FileHandle::Truncate(uint64_t size, int* error) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) {
      if (error) *error = ErrorNumber(errno);
      return false;
    }
  }
  return true;
}

void FileHandle::Sync() { ::fdatasync(fd_); }

static int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

static void FillStat(const struct stat& st, FileStat* stat) {
  stat->size = static_cast<int64_t>(st.st_size);
  stat->device = static_cast<uint64_t>(st.st_dev);
  stat->inode = static_cast<uint64_t>(st.st_ino);
  stat->modified_ns = Nanoseconds(st.st_mtim);
  stat->changed_ns = Nanoseconds(st.st_ctim);
}

static FileHandle CheckRegular(int fd, int* error, FileStat* stat) {
  if (fd < 0) {
    if (error) *error = ErrorNumber(errno);
    return FileHandle();
  }
  FileHandle handle(fd);
  const int64_t seen_ns = stat != nullptr ? RealTimeNanoseconds() : 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    if (error) *error = ErrorNumber(errno);
    return FileHandle();
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = 5;
    return FileHandle();
  }
  // O_NONBLOCK only kept a FIFO from stalling the open; it does not change
  // reads of a regular file.
  if (st.st_size >= (1 << 20)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (stat) {
    FillStat(st, stat);
    stat->seen_ns = seen_ns;
  }
  return handle;
}

static constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

FileHandle OpenRegularForReading(const std::string& path, int* error, FileStat* stat) {
  return CheckRegular(::open(path.c_str(), kReadFlags), error, stat);
}

FileHandle OpenRegularForReadingAt(int directory_fd, const std::string& name, int* error, FileStat* stat) {
  return CheckRegular(::openat(directory_fd, name.c_str(), kReadFlags), error, stat);
}

OpenedFile OpenRegularFileAt(int directory_fd, const std::string& name) {
  OpenedFile file;
  file.handle = OpenRegularForReadingAt(directory_fd, name, &file.error, &file.stat);
  return file;
}

FileHandle OpenDatabaseFileForReading(const std::string& path, int* error, FileStat* stat) {
  return CheckRegular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), error, stat);
}

// Opens without blocking, so that a FIFO without a reader cannot stall the
// run, and only then, once the file is known to be a regular one, lets
// writes block as usual.
static FileHandle OpenRegularForWriting(const std::string& path, int flags, int* error) {
  FileHandle file =
      CheckRegular(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666), error, nullptr);
  if (file.IsOpen()) ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

FileHandle OpenForUpdate(const std::string& path, int* error) {
  return OpenRegularForWriting(path, O_RDWR | O_CREAT, error);
}

FileHandle OpenExistingForUpdate(const std::string& path, int* error) {
  return OpenRegularForWriting(path, O_RDWR, error);
}

FileHandle CreateTruncated(const std::string& path, int* error) {
  FileHandle file = OpenRegularForWriting(path, O_WRONLY | O_CREAT, error);
  if (file.IsOpen() && !file.Truncate(0, error)) return FileHandle();
  return file;
}

std::FILE* CreateTruncatedStream(const std::string& path, int* error) {
  FileHandle file = CreateTruncated(path, error);
  if (!file.IsOpen()) return nullptr;
  std::FILE* stream = ::fdopen(file.fd(), "w");
  if (stream == nullptr) {
    if (error) *error = ErrorNumber(errno);
    return nullptr;
  }
  file.Release();
  return stream;
}

FileHandle OpenForAppend(const std::string& path, int* error) {
  return OpenRegularForWriting(path, O_RDWR | O_CREAT | O_APPEND, error);
}

static PathKind KindFrom(int result, const struct stat& st, FileStat* stat) {
  if (result != 0) return PathKind::kMissing;
  if (stat) FillStat(st, stat);
  return S_ISREG(st.st_mode) ? PathKind::kRegular : PathKind::kOther;
}

PathKind KindOf(const std::string& path, FileStat* stat) {
  struct stat st;
  return KindFrom(::stat(path.c_str(), &st), st, stat);
}

PathKind KindOfEntry(const std::string& path, FileStat* stat, int* error) {
  struct stat st;
  const int result = ::lstat(path.c_str(), &st);
  if (result != 0 && error != nullptr) *error = errno;
  return KindFrom(result, st, stat);
}

PathKind KindOfEntryAt(int directory_fd, const std::string& name, FileStat* stat) {
  struct stat st;
  return KindFrom(::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st, stat);
}

bool FileExists(const std::string& name) {
  if (name.empty() || name.find_first_of("*?") != std::string::npos) return false;
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

bool ExistsAt(int directory_fd, const std::string& name) {
  if (name.empty()) return false;
  struct stat st;
  return ::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path, int* error) {
  if (::unlink(path.c_str()) == 0) return true;
  if (error) *error = ErrorNumber(errno);
  return false;
}

bool RemoveFileAt(int directory_fd, const std::string& name, int* error) {
  if (::unlinkat(directory_fd, name.c_str(), 0) == 0) return true;
  if (error) *error = ErrorNumber(errno);
  return false;
}

bool KernelRenamesWithoutReplacing() {
  // Empty names: a kernel that knows the call answers ENOENT, one that
  // does not answers ENOSYS.
  return ::renameat2(AT_FDCWD, "", AT_FDCWD, "", RENAME_NOREPLACE) == 0 || errno != ENOSYS;
}

bool RenameNoReplaceAt(int directory_fd, const std::string& from, const std::string& to,
                       int* error) {
  if (::renameat2(directory_fd, from.c_str(), directory_fd, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (error) *error = ErrorNumber(errno);
  return false;
}

bool RemoveDirectory(const std::string& path, int* error) {
  if (::rmdir(path.c_str()) == 0) return true;
  if (error) *error = ErrorNumber(errno);
  return false;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  int error = 0;
  FileHandle file = OpenRegularForReading(path, &error);
  if (!file.IsOpen()) return false;
  content->clear();
  char buffer[65536];
  for (;;) {
    long n = file.ReadFull(buffer, sizeof buffer, &error);
    if (n < 0) return false;
    content->append(buffer, static_cast<size_t>(n));
    if (n < static_cast<long>(sizeof buffer)) return true;
  }
}

}  // namespace kyt
