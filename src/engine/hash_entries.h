// The entries of the hash file, the companion of the checksum database
// that holds each record's SHA-256: entry n (from 1) at offset
// (n - 1) * kHashEntrySize, in step with record n. An entry is the digest
// and a check value over the record's number, its 12-byte key and the
// digest, so that an entry torn by a cut-off write, left by another
// record, or read out of step reads as "no strong hash", never as a wrong
// one. An entry of zero bytes is a record without a hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/sha256.h"
#include "platform/file.h"

namespace kyt {

inline constexpr size_t kHashEntrySize = 36;

// The entry of record `number` (from 1) with key `record` and hash `digest`.
void EncodeHashEntry(int64_t number, const ChecksumRecord& record, const Sha256Digest& digest,
                     uint8_t out[kHashEntrySize]);

// The hash that the entry holds for record `number` with key `record`;
// nothing when the entry is empty, torn, or another record's.
std::optional<Sha256Digest> DecodeHashEntry(const uint8_t in[kHashEntrySize], int64_t number,
                                             const ChecksumRecord& record);

// Reads the entries of a hash file for records handed out in increasing
// order, a block at a time. A file that cannot be read gives no hashes.
class HashEntryReader {
 public:
  explicit HashEntryReader(const std::string& name);
  // The hash of record `number` (from 1) with key `record`; nothing for 0.
  std::optional<Sha256Digest> Read(int64_t number, const ChecksumRecord& record);

 private:
  static constexpr int64_t kBlockEntries = 4096;
  FileHandle file_;
  std::vector<uint8_t> block_;
  int64_t first_ = 0;  // the number of the block's first entry; 0 before the first read
  int64_t entries_ = 0;  // the whole entries the block holds
};

}  // namespace kyt
