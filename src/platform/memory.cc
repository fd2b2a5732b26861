#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kyt {

static void AdviseHugePages(void* block, size_t bytes) {
  constexpr size_t kHugePage = 2u << 20;
  if (block == nullptr || bytes < 4 * kHugePage) return;
  auto start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* AllocateBlock(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  AdviseHugePages(block, bytes);
  return block;
}

void* AllocateZeroedBlock(size_t bytes) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  AdviseHugePages(block, bytes);
  return block;
}

void* GrowBlock(void* block, size_t bytes) {
  void* grown = std::realloc(block, bytes == 0 ? 1 : bytes);
  AdviseHugePages(grown, bytes);
  return grown;
}

void FreeBlock(void* block) { std::free(block); }

}  // namespace kyt
