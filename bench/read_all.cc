// Reads every regular file below the given paths once, front to back, and
// does nothing with the bytes: on a cached tree, the least time any program
// that looks at every byte can take.
//
//   read_all PATH...      (a PATH may be a directory or a single file)
//
// Prints "files N bytes B seconds S".
//
// This is a measuring instrument, not part of the weeder: it calls the
// system directly and makes only the calls that reading needs (the entry
// type from the listing, one open with the sequential-access hint, reads
// into a 1 MiB buffer until the end, one close), so that the weeder's own
// per-file work shows in the comparison. Like the weeder it follows no
// symbolic link and reads only regular files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kyt {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t failures = 0;
};

class Reader {
 public:
  Reader() : buffer_(new uint8_t[kBufferSize]) {}

  // Reads the open file `fd` to its end and closes it.
  void ReadFile(int fd) {
    if (fd < 0) {
      ++totals_.failures;
      return;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      ssize_t n = ::read(fd, buffer_.get(), kBufferSize);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ++totals_.failures;
        ::close(fd);
        return;
      }
      totals_.bytes += static_cast<uint64_t>(n);
    }
    ::close(fd);
    ++totals_.files;
  }

  // Reads the tree below the open directory `directory_fd` and closes it.
  void ReadTree(int directory_fd) {
    DIR* directory = ::fdopendir(directory_fd);
    if (directory == nullptr) {
      ::close(directory_fd);
      ++totals_.failures;
      return;
    }
    while (struct dirent* entry = ::readdir(directory)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat status;
        if (::fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        int child = ::openat(directory_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) ReadTree(child);
        else ++totals_.failures;
      } else if (type == DT_REG) {
        ReadFile(::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      }
    }
    ::closedir(directory);
  }

  void ReadPath(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0) {
      if (fd >= 0) ::close(fd);
      ++totals_.failures;
      return;
    }
    if (S_ISDIR(status.st_mode)) {
      ReadTree(fd);
    } else if (S_ISREG(status.st_mode)) {
      ReadFile(fd);
    } else {
      ::close(fd);
    }
  }

  const Totals& totals() const { return totals_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  Totals totals_;
};

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_all PATH...\n");
    return 2;
  }
  Reader reader;
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) reader.ReadPath(argv[i]);
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  const Totals& totals = reader.totals();
  std::printf("files %" PRIu64 " bytes %" PRIu64 " seconds %.3f\n", totals.files, totals.bytes,
              seconds.count());
  if (totals.failures > 0) {
    std::fprintf(stderr, "read_all: %" PRIu64 " entries could not be read\n", totals.failures);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kyt

int main(int argc, char** argv) { return kyt::Run(argc, argv); }
