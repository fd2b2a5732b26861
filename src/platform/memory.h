// Large blocks of memory for the index, and how much memory a run can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kyt {

// Allocates, grows (without copying where the system can move the pages)
// and frees a block; null when memory runs out. Large blocks are backed by
// huge pages where the system offers them, which makes filling them cheaper.
void* AllocateBlock(size_t bytes);
// The same, every byte 0; the system's zeroed pages are not written.
void* AllocateZeroedBlock(size_t bytes);
void* GrowBlock(void* block, size_t bytes);
void FreeBlock(void* block);

// Owns a block of T from AllocateBlock or AllocateZeroedBlock.
struct BlockFree {
  void operator()(void* block) const { FreeBlock(block); }
};
template <typename T>
using Block = std::unique_ptr<T[], BlockFree>;

// The memory this process can still have: the least of the memory the
// system has available (MemAvailable; the physical memory where that
// cannot be read), the room left under the address-space limit
// (RLIMIT_AS less the address space in use) and the room left under the
// data limit (RLIMIT_DATA less the data in use).
uint64_t AvailableMemoryBytes();

// For tests: from now on a block of more than `bytes` cannot be had, as
// under an address-space limit (SIZE_MAX: any can). Returns how many
// requests for a block have failed so far, in the whole process.
int64_t FailBlocksOverForTesting(size_t bytes);

}  // namespace kyt
