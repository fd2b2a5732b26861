// Reads every regular file below the given paths once, front to back, and
// does nothing with the bytes: on a cached tree, the least time any program
// that looks at every byte can take.
//
//   read_all [-j N] [-sha256] PATH...   (a PATH may be a directory or a single file)
//
// With -sha256 every file is also hashed with SHA-256 (OpenSSL's libcrypto,
// as the weeder hashes) as it is read: the hashing limit of a program that
// knows every file by its SHA-256.
//
// Prints "files N bytes B seconds S". With -j N (N > 1) one thread lists the
// tree and N threads read the files it finds, each one file at a time: the
// limit for a program that reads with N threads, which on a disk or a
// network share that serves several requests at once can be far below the
// one-thread time.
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
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace kyt {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t failures = 0;
  uint64_t digest_bytes = 0;
};

// Where a listing sends the files it finds: their path and an open handle
// of the directory that holds them.
using FileSink = std::function<void(int directory_fd, const char* name, const std::string& path)>;

// Set by -sha256: every reader hashes what it reads.
bool hash_files = false;

class Reader {
 public:
  Reader() : buffer_(new uint8_t[kBufferSize]) {
    if (hash_files) {
      algorithm_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      hash_ = EVP_MD_CTX_new();
    }
  }
  ~Reader() {
    EVP_MD_CTX_free(hash_);
    EVP_MD_free(algorithm_);
  }
  Reader(Reader&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        totals_(other.totals_),
        sink_(std::move(other.sink_)),
        algorithm_(std::exchange(other.algorithm_, nullptr)),
        hash_(std::exchange(other.hash_, nullptr)) {}
  // Files found are handed to `sink` instead of being read.
  void HandFilesTo(FileSink sink) { sink_ = std::move(sink); }

  // Reads the open file `fd` to its end and closes it.
  void ReadFile(int fd) {
    if (fd < 0) {
      ++totals_.failures;
      return;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (hash_ != nullptr) EVP_DigestInit_ex(hash_, algorithm_, nullptr);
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
      if (hash_ != nullptr) EVP_DigestUpdate(hash_, buffer_.get(), static_cast<size_t>(n));
    }
    if (hash_ != nullptr) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(hash_, digest, &length);
      totals_.digest_bytes ^= digest[0];  // used, so that nothing is left out
    }
    ::close(fd);
    ++totals_.files;
  }

  // Reads the tree `path` below the open directory `directory_fd` and closes it.
  void ReadTree(int directory_fd, const std::string& path) {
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
        if (child >= 0) ReadTree(child, path + "/" + entry->d_name);
        else ++totals_.failures;
      } else if (type == DT_REG) {
        if (sink_) {
          sink_(directory_fd, entry->d_name, path + "/" + entry->d_name);
        } else {
          ReadFile(::openat(directory_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        }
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
      ReadTree(fd, path);
    } else if (S_ISREG(status.st_mode)) {
      if (sink_) {
        ::close(fd);
        sink_(AT_FDCWD, path, path);
      } else {
        ReadFile(fd);
      }
    } else {
      ::close(fd);
    }
  }

  const Totals& totals() const { return totals_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  Totals totals_;
  FileSink sink_;
  EVP_MD* algorithm_ = nullptr;
  EVP_MD_CTX* hash_ = nullptr;
};

// One thread lists, `threads` threads read what it lists.
Totals ReadWithThreads(int threads, int count, char** paths) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> waiting;
  bool listed = false;
  std::vector<Reader> readers;
  for (int i = 0; i < threads; ++i) readers.emplace_back();
  std::vector<std::thread> workers;
  for (Reader& reader : readers) {
    workers.emplace_back([&] {
      for (;;) {
        std::string path;
        {
          std::unique_lock<std::mutex> lock(mutex);
          ready.wait(lock, [&] { return !waiting.empty() || listed; });
          if (waiting.empty()) return;
          path = std::move(waiting.front());
          waiting.pop_front();
        }
        reader.ReadFile(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      }
    });
  }
  Reader lister;
  lister.HandFilesTo([&](int, const char*, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting.push_back(path);
    }
    ready.notify_one();
  });
  for (int i = 0; i < count; ++i) lister.ReadPath(paths[i]);
  {
    std::lock_guard<std::mutex> lock(mutex);
    listed = true;
  }
  ready.notify_all();
  for (std::thread& worker : workers) worker.join();
  Totals totals = lister.totals();
  for (const Reader& reader : readers) {
    totals.files += reader.totals().files;
    totals.bytes += reader.totals().bytes;
    totals.failures += reader.totals().failures;
  }
  return totals;
}

int Run(int argc, char** argv) {
  int threads = 1;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-j") == 0) {
    threads = std::atoi(argv[2]);
    first = 3;
  }
  if (argc > first && std::strcmp(argv[first], "-sha256") == 0) {
    hash_files = true;
    ++first;
  }
  if (argc <= first || threads < 1) {
    std::fprintf(stderr, "usage: read_all [-j N] [-sha256] PATH...\n");
    return 2;
  }
  Totals totals;
  auto start = std::chrono::steady_clock::now();
  if (threads == 1) {
    Reader reader;
    for (int i = first; i < argc; ++i) reader.ReadPath(argv[i]);
    totals = reader.totals();
  } else {
    totals = ReadWithThreads(threads, argc - first, argv + first);
  }
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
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
