// Puts files out of the page cache, so that a test can read them as a run
// reads files that come from the device.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kyt::testing {

// Writes the file's pages out and drops them from the page cache; false
// when the file could not be opened or the system refused.
inline bool EvictFromPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool evicted = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return evicted;
}

// Every regular file below `root` out of the page cache.
inline bool EvictTreeFromPageCache(const std::string& root) {
  bool evicted = true;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !EvictFromPageCache(entry.path().string())) evicted = false;
  return evicted;
}

}  // namespace kyt::testing
