/*
 * Hands out blocks from the C allocator and estimates how much memory the process can still get.
 * Requests pass a size limit, then the allocator, then one place that counts failures and asks for
 * huge pages on large blocks. The limit and the failure count are atomics shared by the whole
 * process.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kyt {

static std::atomic<size_t> block_limit{SIZE_MAX};
static std::atomic<int64_t> failed_requests{0};

static void AdviseHugePages(void* block, size_t bytes) {
  constexpr size_t kHugePage = 2u << 20;
  if (block == nullptr || bytes < 4 * kHugePage) return;
  // Rounds the start up and the end down, so that only whole huge pages inside the block are
  // advised. An 8 MiB block that begins 1 MiB past a boundary gets the 6 MiB in its middle. The
  // result is ignored: without huge pages the block works the same.
  auto start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The block as it came back, counting a request that failed.
static void* Counted(void* block, size_t bytes) {
  if (block == nullptr) {
    ++failed_requests;
    return nullptr;
  }
  AdviseHugePages(block, bytes);
  return block;
}

static bool OverLimit(size_t bytes) { return bytes > block_limit.load(std::memory_order_relaxed); }

void* AllocateBlock(size_t bytes) {
  // A size of 0 asks for 1 byte, so that null can only mean failure.
  return Counted(OverLimit(bytes) ? nullptr : std::malloc(bytes == 0 ? 1 : bytes), bytes);
}

void* AllocateZeroedBlock(size_t bytes) {
  return Counted(OverLimit(bytes) ? nullptr : std::calloc(bytes == 0 ? 1 : bytes, 1), bytes);
}

// On null the old block is untouched and still the caller's to free, whether the limit or realloc
// refused.
void* GrowBlock(void* block, size_t bytes) {
  return Counted(OverLimit(bytes) ? nullptr : std::realloc(block, bytes == 0 ? 1 : bytes), bytes);
}

void FreeBlock(void* block) { std::free(block); }

int64_t FailBlocksOverForTesting(size_t bytes) {
  block_limit = bytes;
  return failed_requests;
}

// A "Name:   123 kB" line of a /proc file, in bytes; 0 when there is none.
static uint64_t ProcKilobytes(const char* path, const char* name) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  char line[256];
  uint64_t bytes = 0;
  const size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The colon makes the name match whole and not as the beginning of a longer one.
    // "MemAvailable:  2048 kB" gives 2097152.
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      bytes = std::strtoull(line + length + 1, nullptr, 10) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

// The room left under a resource limit, given what is in use; UINT64_MAX
// without a limit.
static uint64_t RoomUnder(int resource, uint64_t in_use) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const uint64_t cap = limit.rlim_cur;
  // Use above the cap gives 0 where the subtraction would wrap to a huge number.
  return cap > in_use ? cap - in_use : 0;
}

uint64_t AvailableMemoryBytes() {
  uint64_t system = ProcKilobytes("/proc/meminfo", "MemAvailable");
  if (system == 0) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    system = pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                        : UINT64_MAX;
  }
  const uint64_t address_space = RoomUnder(RLIMIT_AS, ProcKilobytes("/proc/self/status", "VmSize"));
  const uint64_t data = RoomUnder(RLIMIT_DATA, ProcKilobytes("/proc/self/status", "VmData"));
  // UINT64_MAX stands for "no bound known", so such a figure drops out of the minimum.
  return std::min({system, address_space, data});
}

}  // namespace kyt
