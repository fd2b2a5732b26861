/*
 * Round-trips hash entries through the encoder and decoder, then damages or misplaces a good entry
 * and expects no digest back. The record number and checksum record are given again when decoding,
 * so a mismatch in either must be refused.
 */
#include "engine/hash_entries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kyt {
namespace {

// The last two rows of the case table repeat these values with one field changed; keep them in
// step.
const ChecksumRecord kRecord{4096, 0xDEADBEEF, 0x1234};

struct Entry {
  uint8_t bytes[kHashEntrySize];
};

Entry EntryOf(int64_t number, const ChecksumRecord& record, const Sha256Digest& digest) {
  Entry entry;
  EncodeHashEntry(number, record, digest, entry.bytes);
  return entry;
}

TEST(HashEntries, AnEntryGivesBackItsRecordsHash) {
  // 1 << 40 does not fit in 32 bits, so a number cut to 32 bits on one side only would fail here.
  for (int64_t number : {int64_t{2}, int64_t{3}, int64_t{1} << 40}) {
    const Sha256Digest digest = Sha256Of("content " + std::to_string(number));
    const Entry entry = EntryOf(number, kRecord, digest);
    EXPECT_EQ(DecodeHashEntry(entry.bytes, number, kRecord), digest) << number;
  }
}

// Whatever went wrong with an entry, it reads as a record without a hash:
// never as another hash.
TEST(HashEntries, AnEntryThatIsNotWholeOrNotThisRecordsHasNoHash) {
  const Sha256Digest digest = Sha256Of("the original");
  const Entry good = EntryOf(7, kRecord, digest);
  struct Case {
    const char* name;
    Entry entry;
    int64_t number;
    ChecksumRecord record;
  };
  Entry zeros{};
  Entry torn = good;
  std::memset(torn.bytes + 16, 0, kHashEntrySize - 16);
  const Case cases[] = {
      {"empty", zeros, 7, kRecord},
      {"torn after 16 bytes", torn, 7, kRecord},
      {"the next record's place", good, 8, kRecord},
      {"another key, same number", good, 7, {4096, 0xDEADBEEF, 0x1235}},
      {"another size", good, 7, {4097, 0xDEADBEEF, 0x1234}},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeHashEntry(c.entry.bytes, c.number, c.record)) << c.name;
  // Flipping the lowest bit always changes the byte, so no byte of an entry may go unchecked,
  // padding included.
  for (size_t at = 0; at < kHashEntrySize; ++at) {
    Entry flipped = good;
    flipped.bytes[at] ^= 0x01;
    EXPECT_FALSE(DecodeHashEntry(flipped.bytes, 7, kRecord)) << "byte " << at;
  }
}

}  // namespace
}  // namespace kyt
