// Large blocks of memory for the index.
#pragma once

#include <cstddef>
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

}  // namespace kyt
