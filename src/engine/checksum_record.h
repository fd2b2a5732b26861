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

// The record's size is the low 32 bits of the file's size: all that the
// database files keep of it, and all that a look-up can compare. What is
// shown of a file is its whole size, never this.
inline int32_t RecordSizeOf(uint64_t file_size) { return static_cast<int32_t>(static_cast<uint32_t>(file_size)); }

// The size that a record's 32 bits stand for when the file's whole size is
// not known (a record merged from another database): the true size of
// every file under 4 GiB.
inline uint64_t SizeOfRecord(const ChecksumRecord& record) { return static_cast<uint32_t>(record.size); }

}  // namespace kyt
