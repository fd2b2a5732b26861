// While it lives, no file of this process may grow past a given size: a
// write beyond fails with EFBIG, as on a file system without room. SIGXFSZ
// is ignored meanwhile, so that the write fails instead of the process.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace kyt::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) return;
    struct rlimit limit = before_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // The limit holds.
  bool set() const { return set_; }

 private:
  void (*previous_handler_)(int);
  struct rlimit before_ {};
  bool set_ = false;
};

}  // namespace kyt::testing
