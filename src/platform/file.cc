#include "platform/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/terminal.h"

namespace kyt {

std::string ErrorWords(int error_number) {
  switch (error_number) {
    case 2:
      return "no such file or directory";
    case 3:
      return "a part of the path is not a directory";
    case 5:
      return "permission denied";
    default: {
      char buffer[256];
      // The GNU strerror_r returns the text, in `buffer` or elsewhere.
      const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
      std::string words = text;
      if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
      return words;
    }
  }
}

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
// (the end of a file): the bytes moved, or the error that stopped it.
template <typename Transfer>
static StatusOr<size_t> Repeat(size_t size, Transfer transfer) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = transfer(done);
    if (n < 0) {
      if (Retry()) continue;
      return Status::Failure(ErrorNumber(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

StatusOr<size_t> FileHandle::ReadFull(void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  return Repeat(size, [&](size_t done) { return ::read(fd_, out + done, size - done); });
}

StatusOr<size_t> FileHandle::ReadFullTellingCache(void* buffer, size_t size, CacheLook* look) {
  iovec whole{buffer, size};
  ssize_t n = 0;
  do {
    // Offset -1: from the file position, which the read moves on.
    n = ::preadv2(fd_, &whole, 1, -1, RWF_NOWAIT);
  } while (n < 0 && Retry());
  if (n < 0) {
    // EAGAIN: nothing of it is cached. Any other failure (a file system
    // without RWF_NOWAIT answers EOPNOTSUPP or EINVAL) is left to the read
    // that follows, which reports a real fault as it always does.
    *look = errno == EAGAIN ? CacheLook::kWaited : CacheLook::kNotTold;
    return ReadFull(buffer, size);
  }
  const size_t cached = static_cast<size_t>(n);
  if (cached == size || cached == 0) {
    // All there, or the file ends here.
    *look = CacheLook::kCached;
    return cached;
  }
  // A short read: the cache held the beginning, or the file ends sooner.
  StatusOr<size_t> rest = ReadFull(static_cast<char*>(buffer) + cached, size - cached);
  if (!rest.ok()) return rest;
  *look = *rest == 0 ? CacheLook::kCached : CacheLook::kWaited;
  return cached + *rest;
}

StatusOr<size_t> FileHandle::ReadAt(void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  return Repeat(size, [&](size_t done) {
    return ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
  });
}

// A write that moved fewer bytes than it had: nothing more would fit.
static Status Whole(const StatusOr<size_t>& written, size_t size) {
  if (!written.ok()) return written.status();
  if (*written < size) return Status::Failure(kDiskFullError);
  return Status();
}

Status FileHandle::WriteAll(const void* data, size_t size) {
  const auto* in = static_cast<const char*>(data);
  return Whole(Repeat(size, [&](size_t done) { return ::write(fd_, in + done, size - done); }), size);
}

Status FileHandle::WriteAt(const void* data, size_t size, uint64_t offset) {
  const auto* in = static_cast<const char*>(data);
  return Whole(Repeat(size, [&](size_t done) {
                 return ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
               }),
               size);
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

static Status FlockRetrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (!Retry()) return Status::Failure(ErrorNumber(errno));
  }
  return Status();
}

Status FileHandle::LockShared() { return FlockRetrying(fd_, LOCK_SH); }
Status FileHandle::LockExclusive() { return FlockRetrying(fd_, LOCK_EX); }

static StatusOr<bool> FlockWithoutWaiting(int fd, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (!Retry()) return Status::Failure(ErrorNumber(errno));
  }
  return true;
}

StatusOr<bool> FileHandle::TryLockShared() { return FlockWithoutWaiting(fd_, LOCK_SH); }
StatusOr<bool> FileHandle::TryLockExclusive() { return FlockWithoutWaiting(fd_, LOCK_EX); }

namespace {

// The signal that wakes a thread out of a blocking lock wait, so that it
// can ask whether to stop: a real-time one that nothing else sends, and
// only ever to the waiting thread. Its handler does nothing: the wait only
// needs its call interrupted.
int WakeSignal() { return SIGRTMIN; }
void OnWake(int /*signal_number*/) {}

bool WakeHandlerInstalled() {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_handler = OnWake;
    sigemptyset(&action.sa_mask);
    return ::sigaction(WakeSignal(), &action, nullptr) == 0;  // no SA_RESTART: the wait returns EINTR
  }();
  return installed;
}

// A timer that sends the wake signal to the calling thread every
// `milliseconds`, for as long as it lives; `armed` is false where none
// could be made.
class WakeTimer {
 public:
  explicit WakeTimer(int milliseconds) {
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WakeSignal();
    event._sigev_un._tid = ::gettid();
    if (!WakeHandlerInstalled() || ::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    const long nanoseconds = milliseconds * 1'000'000L;
    const struct itimerspec every = {{0, nanoseconds}, {0, nanoseconds}};
    armed_ = ::timer_settime(timer_, 0, &every, nullptr) == 0;
    if (!armed_) ::timer_delete(timer_);
  }
  ~WakeTimer() {
    if (armed_) ::timer_delete(timer_);
  }
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;
  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

// Waits for the lock in the kernel, where the holder's release wakes the
// waiter at once (a waiter that only tried now and then could miss every
// short gap between another run's appends). The wake signal is let in
// only during the blocking call, so that it interrupts no other; a signal
// that comes just before the call is caught by the next one.
StatusOr<bool> FlockUnless(int fd, int operation, const std::function<bool()>& stop) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &wake, &before);
  sigset_t waiting = before;
  sigdelset(&waiting, WakeSignal());
  StatusOr<bool> outcome = false;
  {
    const WakeTimer timer(FileHandle::kLockWaitPollMilliseconds);
    // Without a timer the lock is tried and the wait slept in turns.
    const int mode = timer.armed() ? operation : operation | LOCK_NB;
    for (;;) {
      if (stop()) break;
      ::pthread_sigmask(SIG_SETMASK, &waiting, nullptr);
      const int result = ::flock(fd, mode);
      const int error = errno;
      ::pthread_sigmask(SIG_BLOCK, &wake, nullptr);
      if (result == 0) {
        outcome = true;
        break;
      }
      if (error == EWOULDBLOCK && !timer.armed()) {
        SleepNanoseconds(FileHandle::kLockWaitPollMilliseconds * 1'000'000LL);
        continue;
      }
      if (error != EINTR) {
        outcome = Status::Failure(ErrorNumber(error));
        break;
      }
    }
  }
  // A wake signal the timer sent before it went is taken here, unhandled.
  const struct timespec no_wait = {0, 0};
  while (::sigtimedwait(&wake, nullptr, &no_wait) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return outcome;
}

}  // namespace

StatusOr<bool> FileHandle::LockSharedUnless(const std::function<bool()>& stop) {
  return FlockUnless(fd_, LOCK_SH, stop);
}
StatusOr<bool> FileHandle::LockExclusiveUnless(const std::function<bool()>& stop) {
  return FlockUnless(fd_, LOCK_EX, stop);
}
void FileHandle::Unlock() {
  // Unlocking a lock this descriptor holds cannot fail but for a bad
  // descriptor, and closing it lets go of the lock all the same.
  FlockRetrying(fd_, LOCK_UN).IgnoreError();
}

Status FileHandle::Truncate(uint64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Status::Failure(ErrorNumber(errno));
  }
  return Status();
}

void FileHandle::Sync() { ::fdatasync(fd_); }

Status FileHandle::SyncData() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return Status::Failure(ErrorNumber(errno));
  }
  return Status();
}

bool FileHandle::OwnerAndMode(uint32_t* owner, uint32_t* mode) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  *owner = static_cast<uint32_t>(st.st_uid);
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  return true;
}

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

bool FileHandle::Stat(FileStat* stat) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  FillStat(st, stat);
  return true;
}

static StatusOr<FileHandle> CheckRegular(int fd, FileStat* stat) {
  if (fd < 0) return Status::Failure(ErrorNumber(errno));
  FileHandle handle(fd);
  const int64_t seen_ns = stat != nullptr ? RealTimeNanoseconds() : 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::Failure(ErrorNumber(errno));
  if (!S_ISREG(st.st_mode)) return Status::Failure(5);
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

StatusOr<FileHandle> OpenRegularForReading(const std::string& path, FileStat* stat) {
  return CheckRegular(::open(path.c_str(), kReadFlags), stat);
}

StatusOr<FileHandle> OpenRegularForReadingAt(int directory_fd, const std::string& name, FileStat* stat) {
  return CheckRegular(::openat(directory_fd, name.c_str(), kReadFlags), stat);
}

OpenedFile OpenRegularFileAt(int directory_fd, const std::string& name) {
  OpenedFile file;
  StatusOr<FileHandle> handle = OpenRegularForReadingAt(directory_fd, name, &file.stat);
  if (handle.ok()) {
    file.handle = std::move(handle).value();
  } else {
    file.status = handle.status();
  }
  return file;
}

StatusOr<FileHandle> OpenDatabaseFileForReading(const std::string& path, FileStat* stat) {
  return CheckRegular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), stat);
}

// Opens without blocking, so that a FIFO without a reader cannot stall the
// run, and only then, once the file is known to be a regular one, lets
// writes block as usual.
static StatusOr<FileHandle> OpenRegularForWriting(const std::string& path, int flags) {
  StatusOr<FileHandle> file = CheckRegular(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666), nullptr);
  if (file.ok()) ::fcntl(file->fd(), F_SETFL, ::fcntl(file->fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

StatusOr<FileHandle> OpenForUpdate(const std::string& path) { return OpenRegularForWriting(path, O_RDWR | O_CREAT); }

StatusOr<FileHandle> OpenExistingForUpdate(const std::string& path) { return OpenRegularForWriting(path, O_RDWR); }

StatusOr<FileHandle> CreateTruncated(const std::string& path) {
  StatusOr<FileHandle> file = OpenRegularForWriting(path, O_WRONLY | O_CREAT);
  if (!file.ok()) return file;
  if (Status cut = file->Truncate(0); !cut.ok()) return cut;
  return file;
}

StatusOr<FileHandle> CreateExclusive(const std::string& path) {
  static_assert(kNameTakenError == EEXIST);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Status::Failure(ErrorNumber(errno));
  return FileHandle(fd);
}

StatusOr<FileHandle> OpenForAppend(const std::string& path) {
  return OpenRegularForWriting(path, O_RDWR | O_CREAT | O_APPEND);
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

StatusOr<PathKind> KindOfEntry(const std::string& path, FileStat* stat) {
  struct stat st;
  const int result = ::lstat(path.c_str(), &st);
  if (result != 0 && errno != ENOENT && errno != ENOTDIR) return Status::Failure(errno);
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

// Done when the call answered 0; otherwise its errno in classic numbering.
static Status Answered(int result) { return result == 0 ? Status() : Status::Failure(ErrorNumber(errno)); }

Status RemoveFile(const std::string& path) { return Answered(::unlink(path.c_str())); }

Status RemoveFileAt(int directory_fd, const std::string& name) {
  return Answered(::unlinkat(directory_fd, name.c_str(), 0));
}

bool KernelRenamesWithoutReplacing() {
  // Empty names: a kernel that knows the call answers ENOENT, one that
  // does not answers ENOSYS.
  return ::renameat2(AT_FDCWD, "", AT_FDCWD, "", RENAME_NOREPLACE) == 0 || errno != ENOSYS;
}

Status RenameNoReplaceAt(int directory_fd, const std::string& from, const std::string& to) {
  return Answered(::renameat2(directory_fd, from.c_str(), directory_fd, to.c_str(), RENAME_NOREPLACE));
}

bool TargetExists(const Status& rename) { return rename.code() == EEXIST; }

Status ReplaceFile(const std::string& from, const std::string& to) {
  return Answered(::rename(from.c_str(), to.c_str()));
}

// Names tried before giving up: one left behind by a run cut off is not
// taken over, and does not stop the next.
constexpr int kTemporaryNames = 100;

static std::string TemporaryName(const std::string& path, int n) {
  return path + ".tmp" + (n == 0 ? "" : std::to_string(n));
}

StatusOr<FileHandle> CreateTemporaryBeside(const std::string& path, std::string* temporary) {
  Status last;
  for (int n = 0; n < kTemporaryNames; ++n) {
    *temporary = TemporaryName(path, n);
    StatusOr<FileHandle> file = CreateExclusive(*temporary);
    if (file.ok() || file.code() != kNameTakenError) return file;
    last = file.status();
  }
  return last;
}

Status NameUnnamedBeside(const FileHandle& file, const std::string& path, std::string* temporary) {
  Status last;
  for (int n = 0; n < kTemporaryNames; ++n) {
    *temporary = TemporaryName(path, n);
    last = NameUnnamedFile(file, *temporary);
    if (last.ok() || last.code() != kNameTakenError) return last;
  }
  return last;
}

StatusOr<FileHandle> CreateUnnamedBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Failure(ErrorNumber(errno));
  return FileHandle(fd);
}

Status NameUnnamedFile(const FileHandle& file, const std::string& path) {
  // Through /proc: linking by descriptor alone (AT_EMPTY_PATH) needs a
  // privilege that a run does not have.
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
  return Answered(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW));
}

Status RemoveDirectory(const std::string& path) { return Answered(::rmdir(path.c_str())); }

bool OwnerAndModeOfEntry(const std::string& path, uint32_t* owner, uint32_t* mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  *owner = static_cast<uint32_t>(st.st_uid);
  *mode = static_cast<uint32_t>(st.st_mode & 07777);
  return true;
}

uint32_t ProcessUserId() { return static_cast<uint32_t>(::geteuid()); }

Status RenameNoReplaceBetween(int from_fd, const std::string& from, int to_fd, const std::string& to) {
  static_assert(kCrossDeviceError == EXDEV && kCannotKeepError == EINVAL);
  return Answered(::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE));
}

Status LinkBetween(int from_fd, const std::string& from, int to_fd, const std::string& to) {
  return Answered(::linkat(from_fd, from.c_str(), to_fd, to.c_str(), 0));
}

StatusOr<FileHandle> CreateExclusiveAt(int directory_fd, const std::string& name) {
  const int fd =
      ::openat(directory_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Status::Failure(ErrorNumber(errno));
  return FileHandle(fd);
}

StatusOr<FileHandle> OpenForAppendAt(int directory_fd, const std::string& name, bool create) {
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  StatusOr<FileHandle> file = CheckRegular(::openat(directory_fd, name.c_str(), flags, 0600), nullptr);
  if (file.ok()) ::fcntl(file->fd(), F_SETFL, ::fcntl(file->fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

Status CopyModeAndTimes(const FileHandle& from, const FileHandle& to) {
  struct stat st;
  if (::fstat(from.fd(), &st) != 0) return Status::Failure(ErrorNumber(errno));
  if (::fchmod(to.fd(), st.st_mode & 07777) != 0) return Status::Failure(ErrorNumber(errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return Answered(::futimens(to.fd(), times));
}

StatusOr<std::string> ReadWholeFile(const std::string& path) {
  StatusOr<FileHandle> file = OpenRegularForReading(path);
  if (!file.ok()) return file.status();
  std::string content;
  char buffer[65536];
  for (;;) {
    StatusOr<size_t> n = file->ReadFull(buffer, sizeof buffer);
    if (!n.ok()) return n.status();
    content.append(buffer, *n);
    if (*n < sizeof buffer) return content;
  }
}

}  // namespace kyt
