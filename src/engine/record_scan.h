// The plain lookup scan over the checksum database: from the first record
// with the key's size key to the first record equal in all three fields.
// It reads the database for every lookup, so the run uses the index's exact
// table instead; tests and benchmarks hold that table against this scan.
#pragma once

#include <cstdint>
#include <string>

#include "engine/index.h"

namespace kyt {

// The 1-based number of the first record equal to `key` at or after
// `index`.FirstPosition(key.size) (from the first record when that is
// empty), or 0 when none is (or the database cannot be opened). Reads whole
// 12-byte records only, under a shared lock.
int32_t FindRecordByScan(const std::string& database_name, const ChecksumIndex& index,
                         const ChecksumRecord& key);

}  // namespace kyt
