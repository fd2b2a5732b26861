/*
 * Turns a record's SHA-256 into a fixed-size entry and back. Both directions go through
 * CheckValue, so its byte layout is part of the file format: a change there makes entries already
 * written read as no hash. HashEntryReader keeps one block of raw entries and checks an entry only
 * when its record is asked for, against the number and key the caller passes.
 */
#include "engine/hash_entries.h"

#include <algorithm>
#include <cstring>

#include "engine/checksum.h"
#include "engine/database.h"

namespace kyt {
namespace {

constexpr size_t kCheckOffset = sizeof(Sha256Digest);

// The check value: the checksum of the record's number (8 bytes, little
// endian), its key as the checksum database stores it, and the digest.
uint32_t CheckValue(int64_t number, const ChecksumRecord& record, const uint8_t* digest) {
  uint8_t bytes[8 + kRecordSize + sizeof(Sha256Digest)];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(number) >> (8 * i));
  EncodeRecord(record, bytes + 8);
  std::memcpy(bytes + 8 + kRecordSize, digest, sizeof(Sha256Digest));
  return CrcOfBuffer(bytes, sizeof bytes);
}

}  // namespace

void EncodeHashEntry(int64_t number, const ChecksumRecord& record, const Sha256Digest& digest,
                     uint8_t out[kHashEntrySize]) {
  std::memcpy(out, digest.data(), digest.size());
  const uint32_t check = CheckValue(number, record, digest.data());
  for (int i = 0; i < 4; ++i) out[kCheckOffset + i] = static_cast<uint8_t>(check >> (8 * i));
}

std::optional<Sha256Digest> DecodeHashEntry(const uint8_t in[kHashEntrySize], int64_t number,
                                            const ChecksumRecord& record) {
  // A record without a hash, whatever the check value of zeros would say.
  if (std::all_of(in, in + kHashEntrySize, [](uint8_t byte) { return byte == 0; })) return std::nullopt;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(in[kCheckOffset + i]) << (8 * i);
  if (stored != CheckValue(number, record, in)) return std::nullopt;
  Sha256Digest digest;
  std::copy(in, in + digest.size(), digest.begin());
  return digest;
}

HashEntryReader::HashEntryReader(const std::string& name) {
  if (name.empty()) return;
  StatusOr<FileHandle> opened = OpenRegularForReading(name);
  if (opened.ok()) file_ = std::move(opened).value();
}

std::optional<Sha256Digest> HashEntryReader::Read(int64_t number, const ChecksumRecord& record) {
  if (number < 1 || !file_.IsOpen()) return std::nullopt;
  // A block starts at the number asked for, not at a multiple of kBlockEntries: a first read of
  // record 10 loads 10 to 4105, and record 4106 loads the next block. A step back before the block
  // loads anew as well.
  if (first_ == 0 || number < first_ || number >= first_ + kBlockEntries) {
    first_ = number;
    block_.resize(static_cast<size_t>(kBlockEntries) * kHashEntrySize);
    const size_t got =
        file_.ReadAt(block_.data(), block_.size(), static_cast<uint64_t>(number - 1) * kHashEntrySize).value_or(0);
    // A failed read counts as 0 bytes, and the division drops a cut-off last entry: 100 bytes give
    // 2 entries. Later records of the block then get no hash, without another read.
    entries_ = static_cast<int64_t>(got / kHashEntrySize);
  }
  if (number - first_ >= entries_) return std::nullopt;
  return DecodeHashEntry(block_.data() + (number - first_) * kHashEntrySize, number, record);
}

}  // namespace kyt
