/*
 * Keeps a quick record of which sizes, checksums and head sums have been marked, so that a clear
 * bit proves a value absent while a set bit proves nothing, since many values share one. Mark, the
 * tests and the clearing in Reset all go through the same address functions, so a change to one of
 * them moves all three together. Marks count only after Reset has allocated the blocks. Bytes
 * copied out by SaveTo depend on those addresses too.
 */
#include "engine/presence_filters.h"

#include <cstring>

namespace kyt {
namespace {

constexpr uint32_t kFirstRecordEntries = 262144;
constexpr uint32_t kSizeBytes = 524287;
constexpr uint32_t kFilterArrayBytes = 262144;

// The arrays of one kind lie end to end in one block: array 4, byte 8 of the head bits is at 4 *
// 262144 + 8 = 1048584. Neither this nor Set checks for null; their callers ask allocated() first.
uint8_t& Byte(const BitAddress& address, uint8_t* arrays, uint32_t array_size) {
  return arrays[address.array * array_size + address.byte];
}

void Set(const BitAddress& address, uint8_t* arrays, uint32_t array_size) {
  Byte(address, arrays, array_size) |= static_cast<uint8_t>(1u << address.bit);
}

bool Test(const BitAddress& address, const uint8_t* arrays, uint32_t array_size) {
  if (arrays == nullptr) return false;
  return (arrays[address.array * array_size + address.byte] >> address.bit) & 1;
}

}  // namespace

BitAddress SizeBitAddress(int32_t size) {
  auto value = static_cast<uint32_t>(size);
  uint32_t byte = (value >> 4) & 0x7FFFF;
  if (byte == 0x7FFFF) byte = 0;  // one past the last byte
  return {0, byte, value & 7};
}

// Checksums that differ only in bit 5 or in the top eight bits share a bit.
BitAddress CrcBitAddress(uint32_t crc) { return {crc & 3, (crc >> 6) & 0x3FFFF, (crc >> 2) & 7}; }

// The array number runs from 0 to 4, which is why the head bits take five arrays: 515 gives array
// 3 + 1 = 4, byte 8, bit 0.
BitAddress HeadBitAddress(int32_t head_sum) {
  auto value = static_cast<uint32_t>(head_sum);
  return {(value & 3) + ((value >> 9) & 1), (value >> 6) & 0x3FFFF, (value >> 2) & 7};
}

uint32_t SizeKey(int32_t size) { return static_cast<uint32_t>(size) & 0x3FFFF; }

void PresenceFilters::Reset() {
  if (allocated()) {
    // A second load needs no new 3.9 MB: the blocks are cleared in place.
    // Every bit and entry set came from a mark since the last clearing, so
    // clearing the bytes and entries of those records clears them all.
    if (many_marks_) {
      std::memset(first_record_.get(), 0, kFirstRecordEntries * sizeof(int32_t));
      std::memset(size_bits_.get(), 0, kSizeBytes);
      std::memset(crc_bits_.get(), 0, 4 * kFilterArrayBytes);
      std::memset(head_bits_.get(), 0, 5 * kFilterArrayBytes);
    } else {
      for (const ChecksumRecord& record : marks_) {
        Byte(SizeBitAddress(record.size), size_bits_.get(), kSizeBytes) = 0;
        Byte(CrcBitAddress(record.crc), crc_bits_.get(), kFilterArrayBytes) = 0;
        Byte(HeadBitAddress(record.head_sum), head_bits_.get(), kFilterArrayBytes) = 0;
        first_record_[SizeKey(record.size)] = 0;
      }
    }
    marks_.clear();
    many_marks_ = false;
    return;
  }
  first_record_.reset(static_cast<int32_t*>(AllocateZeroedBlock(kFirstRecordEntries * sizeof(int32_t))));
  size_bits_.reset(static_cast<uint8_t*>(AllocateZeroedBlock(kSizeBytes)));
  crc_bits_.reset(static_cast<uint8_t*>(AllocateZeroedBlock(4 * kFilterArrayBytes)));
  head_bits_.reset(static_cast<uint8_t*>(AllocateZeroedBlock(5 * kFilterArrayBytes)));
  // All or nothing: allocated() looks at the first-record table alone, so a partial set would pass
  // for a whole one.
  if (!first_record_ || !size_bits_ || !crc_bits_ || !head_bits_) return Free();
}

void PresenceFilters::Free() {
  first_record_.reset();
  size_bits_.reset();
  crc_bits_.reset();
  head_bits_.reset();
  marks_ = {};
  many_marks_ = false;
}

// Self is const for SaveTo and not for RestoreFrom, so one list fixes the layout for both. The
// sizes here must add up to kIndexBytes.
template <typename Self, typename Function>
void PresenceFilters::ForEachBlock(Self& self, Function&& each) {
  each(reinterpret_cast<uint8_t*>(self.first_record_.get()), kFirstRecordEntries * sizeof(int32_t));
  each(self.size_bits_.get(), kSizeBytes);
  each(self.crc_bits_.get(), 4 * kFilterArrayBytes);
  each(self.head_bits_.get(), 5 * kFilterArrayBytes);
}

void PresenceFilters::SaveTo(uint8_t* out) const {
  ForEachBlock(*this, [&out](const uint8_t* block, size_t bytes) {
    std::memcpy(out, block, bytes);
    out += bytes;
  });
}

bool PresenceFilters::RestoreFrom(const uint8_t* in) {
  Reset();
  if (!allocated()) return false;
  ForEachBlock(*this, [&in](uint8_t* block, size_t bytes) {
    std::memcpy(block, in, bytes);
    in += bytes;
  });
  // Whatever was taken over is cleared whole by the next Reset.
  marks_.clear();
  // The copied bits come from records that marks_ cannot name.
  many_marks_ = true;
  return true;
}

void PresenceFilters::Mark(const ChecksumRecord& record, int32_t position) {
  if (!allocated()) return;
  if (!many_marks_) {
    if (marks_.size() < kRememberedMarks) {
      marks_.push_back(record);
    } else {
      // The 4,097th mark gives up the list; a partial one would leave bits behind at the next
      // Reset.
      many_marks_ = true;
      marks_ = {};
    }
  }
  Set(SizeBitAddress(record.size), size_bits_.get(), kSizeBytes);
  Set(CrcBitAddress(record.crc), crc_bits_.get(), kFilterArrayBytes);
  Set(HeadBitAddress(record.head_sum), head_bits_.get(), kFilterArrayBytes);
  // An entry holds the position plus one: 0, as the block is allocated
  // and cleared, is no record.
  int32_t& first = first_record_[SizeKey(record.size)];
  // Marks may come in any order: position 7 stores 8, then position 3 stores 4, and a later 5
  // changes nothing.
  if (first == 0 || position < first - 1) first = position + 1;
}

bool PresenceFilters::SizeMaybeKnown(int32_t size) const {
  return Test(SizeBitAddress(size), size_bits_.get(), kSizeBytes);
}

bool PresenceFilters::CrcMaybeKnown(uint32_t crc) const {
  return Test(CrcBitAddress(crc), crc_bits_.get(), kFilterArrayBytes);
}

bool PresenceFilters::HeadMaybeKnown(int32_t head_sum) const {
  return Test(HeadBitAddress(head_sum), head_bits_.get(), kFilterArrayBytes);
}

// Sizes 5 and 262149 share a key, so the record at the position returned may have another size.
int32_t PresenceFilters::FirstPosition(int32_t size) const {
  if (!allocated()) return kNoRecord;
  const int32_t first = first_record_[SizeKey(size)];
  return first == 0 ? kNoRecord : first - 1;
}

}  // namespace kyt
