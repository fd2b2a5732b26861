// One 12-byte record of the checksum database: what the program knows of a
// file's content. A type of its own, so that every part can name it.
#pragma once

#include <cstdint>

namespace kyt {

struct ChecksumRecord {
  int32_t size = 0;
  uint32_t crc = 0;
  int32_t head_sum = 0;
  bool operator==(const ChecksumRecord&) const = default;
};

}  // namespace kyt
