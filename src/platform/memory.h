// Large blocks of memory for the index.
#pragma once

#include <cstddef>

namespace kyt {

// Allocates, grows (without copying where the system can move the pages)
// and frees a block; null when memory runs out. Large blocks are backed by
// huge pages where the system offers them, which makes filling them cheaper.
void* AllocateBlock(size_t bytes);
void* GrowBlock(void* block, size_t bytes);
void FreeBlock(void* block);

}  // namespace kyt
