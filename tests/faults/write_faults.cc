// A library that a test preloads into kyt (LD_PRELOAD) to make one write
// of the run fail: every call that changes a file or a folder passes
// through here, in the order the process makes them.
//
//   KYT_FAULT_RECORD=FILE  one line per such call is appended to FILE:
//                          "<n> <call> <path>", and "<n> FAILED <call> <path>"
//                          for the call made to fail
//   KYT_FAULT_AT=N         the N-th such call (from 1) fails ...
//   KYT_FAULT_ERRNO=E      ... with the error number E (default ENOSPC)
//   KYT_FAULT_SIGNAL=S     ... or, instead, the process is sent signal S
//                          before it makes that call (9: cut off there)
//
// The calls: opens for writing or creating, write, pwrite, writev,
// pwritev, ftruncate, fsync, fdatasync, fchmod, futimens (on regular
// files other than the standard streams), rename, renameat, renameat2,
// link, linkat, mkdir, mkdirat, unlink, unlinkat and rmdir. Reads, and writes to pipes and terminals, pass untouched. A call
// that fails here does nothing: the file is as it was.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);

std::atomic<long> calls{0};
std::mutex record_mutex;

long FaultAt() {
  const char* at = ::getenv("KYT_FAULT_AT");
  return at == nullptr ? 0 : ::atol(at);
}

int FaultErrno() {
  const char* number = ::getenv("KYT_FAULT_ERRNO");
  return number == nullptr ? ENOSPC : ::atoi(number);
}

void Record(long n, bool failed, const char* call, const char* path) {
  const char* record = ::getenv("KYT_FAULT_RECORD");
  if (record == nullptr) return;
  char line[4200];
  const int length = ::snprintf(line, sizeof line, "%ld %s%s %s\n", n, failed ? "FAILED " : "", call, path);
  if (length <= 0) return;
  std::lock_guard<std::mutex> lock(record_mutex);
  static const OpenFn real_open = Real<OpenFn>("open");
  static const WriteFn real_write = Real<WriteFn>("write");
  const int fd = real_open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  real_write(fd, line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1);
  ::close(fd);
}

int FaultSignal() {
  const char* number = ::getenv("KYT_FAULT_SIGNAL");
  return number == nullptr ? 0 : ::atoi(number);
}

// Counts the call; true (errno set) when it is the one to fail.
bool Fails(const char* call, const char* path) {
  const long n = ++calls;
  const bool failed = n == FaultAt();
  Record(n, failed, call, path);
  if (failed && FaultSignal() != 0) ::raise(FaultSignal());
  if (failed) errno = FaultErrno();
  return failed;
}

bool IsOwnFile(const char* path) {
  const char* record = ::getenv("KYT_FAULT_RECORD");
  return path == nullptr || ::strncmp(path, "/proc/", 6) == 0 || ::strncmp(path, "/dev/", 5) == 0 ||
         (record != nullptr && ::strcmp(path, record) == 0);
}

bool OpensForWriting(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// Writes to regular files only: the console and pipes are not the run's files.
bool CountedFd(int fd, char* path, size_t size) {
  struct stat st;
  if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, size - 1);
  path[n > 0 ? n : 0] = '\0';
  return !IsOwnFile(path);
}

bool FdFails(const char* call, int fd) {
  char path[4096];
  return CountedFd(fd, path, sizeof path) && Fails(call, path);
}

mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

int OpenAt(const char* call, int directory_fd, const char* path, int flags, mode_t mode) {
  if (OpensForWriting(flags) && !IsOwnFile(path) && Fails(call, path)) return -1;
  static const OpenAtFn real_openat = Real<OpenAtFn>("openat");
  return real_openat(directory_fd, path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt("open", AT_FDCWD, path, flags, mode);
}

int openat(int directory_fd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt("openat", directory_fd, path, flags, mode);
}

int openat64(int directory_fd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenAt("openat", directory_fd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  if (FdFails("write", fd)) return -1;
  static const WriteFn real = Real<WriteFn>("write");
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (FdFails("pwrite", fd)) return -1;
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  if (FdFails("pwrite", fd)) return -1;
  static const auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return real(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
  if (FdFails("writev", fd)) return -1;
  static const auto real = Real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return real(fd, vector, count);
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
  if (FdFails("pwritev", fd)) return -1;
  static const auto real = Real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  return real(fd, vector, count, offset);
}

int ftruncate(int fd, off_t size) {
  if (FdFails("ftruncate", fd)) return -1;
  static const auto real = Real<int (*)(int, off_t)>("ftruncate");
  return real(fd, size);
}

int ftruncate64(int fd, off_t size) {
  if (FdFails("ftruncate", fd)) return -1;
  static const auto real = Real<int (*)(int, off_t)>("ftruncate64");
  return real(fd, size);
}

int fsync(int fd) {
  if (FdFails("fsync", fd)) return -1;
  static const auto real = Real<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (FdFails("fdatasync", fd)) return -1;
  static const auto real = Real<int (*)(int)>("fdatasync");
  return real(fd);
}

int rename(const char* from, const char* to) {
  if (Fails("rename", from)) return -1;
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  if (Fails("renameat", from)) return -1;
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned int flags) {
  // The probe of whether the kernel knows the call renames nothing.
  if (from[0] != '\0' && Fails("renameat2", from)) return -1;
  static const auto real = Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(from_directory, from, to_directory, to, flags);
}

int unlink(const char* path) {
  if (!IsOwnFile(path) && Fails("unlink", path)) return -1;
  static const auto real = Real<int (*)(const char*)>("unlink");
  return real(path);
}

int unlinkat(int directory_fd, const char* path, int flags) {
  if (Fails((flags & AT_REMOVEDIR) != 0 ? "rmdirat" : "unlinkat", path)) return -1;
  static const auto real = Real<int (*)(int, const char*, int)>("unlinkat");
  return real(directory_fd, path, flags);
}

int fchmod(int fd, mode_t mode) {
  if (FdFails("fchmod", fd)) return -1;
  static const auto real = Real<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

int futimens(int fd, const struct timespec times[2]) {
  if (FdFails("futimens", fd)) return -1;
  static const auto real = Real<int (*)(int, const struct timespec*)>("futimens");
  return real(fd, times);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  if (Fails("linkat", to)) return -1;
  static const auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(from_directory, from, to_directory, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (Fails("mkdir", path)) return -1;
  static const auto real = Real<int (*)(const char*, mode_t)>("mkdir");
  return real(path, mode);
}

int mkdirat(int directory_fd, const char* path, mode_t mode) {
  if (Fails("mkdirat", path)) return -1;
  static const auto real = Real<int (*)(int, const char*, mode_t)>("mkdirat");
  return real(directory_fd, path, mode);
}

int rmdir(const char* path) {
  if (Fails("rmdir", path)) return -1;
  static const auto real = Real<int (*)(const char*)>("rmdir");
  return real(path);
}

}  // extern "C"
