// Finds the record of a file's content: among the records of its key
// (size, checksum, head sum), the one whose SHA-256 is the file's. The key
// is a fast filter, not an identity: two contents may share it, by chance
// or forged, and only the strong hash tells them apart.
#pragma once

#include <cstdint>

#include "engine/checksum_record.h"
#include "engine/sha256.h"

namespace kyt {

class ChecksumDatabase;
class ChecksumIndex;

struct ContentMatch {
  // The record of the content (from 1), or 0 for none.
  int32_t number = 0;
  // `number`'s SHA-256 is the file's. False for a record without a hash,
  // which is the content's by its key alone (a database written before
  // hashes, or a look-up without a hash).
  bool hashed = false;
  // With no record of the content: the first record that holds its key
  // with another SHA-256, or 0.
  int32_t shares_key_with = 0;
};

// The records of `record`'s key are tried in order: the first whose hash is
// `sha256` is the content's; else the first without a hash; else none, and
// `shares_key_with` names the first of the key. Without `sha256` the first
// record of the key is the content's.
ContentMatch FindContent(ChecksumDatabase& database, const ChecksumIndex& index, const ChecksumRecord& record,
                         const Sha256Digest* sha256);

}  // namespace kyt
