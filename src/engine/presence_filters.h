// The presence filters of the checksum index: three bit arrays and the
// first-record table, which can prove that a size, checksum or head sum was
// never stored, and so save reading a file or looking further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/checksum_record.h"
#include "platform/memory.h"

namespace kyt {

// Where a filter value lives: array, byte within it, bit within the byte.
struct BitAddress {
  uint32_t array;
  uint32_t byte;
  uint32_t bit;
};
BitAddress SizeBitAddress(int32_t size);
BitAddress CrcBitAddress(uint32_t crc);
BitAddress HeadBitAddress(int32_t head_sum);
// The key of the first-record table: the low 18 bits of the size.
uint32_t SizeKey(int32_t size);

inline constexpr int32_t kNoRecord = 0x7FFFFFFF;
// The bytes the filters and the first-record table take: 3.932.159.
inline constexpr int64_t kIndexBytes = 262144 * 4 + 524287 + 4 * 262144 + 5 * 262144;

class PresenceFilters {
 public:
  // The records marked since the last clearing are remembered while they
  // are no more than this: the clearing then clears only what they set.
  static constexpr size_t kRememberedMarks = 4096;

  // Allocates the filters, every bit clear and every entry empty; on
  // failure nothing is allocated. Filters allocated already are cleared
  // where they are: what the remembered records set, or the whole blocks
  // after more marks.
  void Reset();
  // Releases them; every test answers no afterwards.
  void Free();
  bool allocated() const { return first_record_ != nullptr; }

  // The filters as kIndexBytes bytes: the first-record table, then the
  // size, checksum and head bits, as they lie in memory. REQUIRES: allocated().
  void SaveTo(uint8_t* out) const;
  // Takes the filters from bytes that SaveTo wrote; false when they cannot
  // be allocated.
  bool RestoreFrom(const uint8_t* in);

  // Marks the record stored at `position` (0-based).
  void Mark(const ChecksumRecord& record, int32_t position);

  bool SizeMaybeKnown(int32_t size) const;
  bool CrcMaybeKnown(uint32_t crc) const;
  bool HeadMaybeKnown(int32_t head_sum) const;
  // The smallest position of a record with the size's key, or kNoRecord.
  int32_t FirstPosition(int32_t size) const;

 private:
  // Calls `each` with every block and its size, in the order SaveTo lays
  // them out.
  template <typename Self, typename Function>
  static void ForEachBlock(Self& self, Function&& each);

  Block<int32_t> first_record_;
  Block<uint8_t> size_bits_;
  Block<uint8_t> crc_bits_;
  Block<uint8_t> head_bits_;
  // Since the last clearing: the records marked while they were few, and
  // whether there were more.
  std::vector<ChecksumRecord> marks_;
  bool many_marks_ = false;
};

}  // namespace kyt
