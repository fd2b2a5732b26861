// The plain lookup scan over the checksum database: from the first record
// with the key's size key to the first record equal in all three fields.
// It reads the database for every lookup, so the run uses the index's exact
// table instead; tests and benchmarks hold that table against this scan,
// and a cached table that cannot be trusted falls back to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/index.h"
#include "platform/file.h"

namespace kyt {

// The 1-based number of the first record equal to `key` at or after
// `index`.FirstPosition(key.size) (from the first record when that is
// empty), or 0 when none is (or the database cannot be opened). Reads whole
// 12-byte records only, under a shared lock.
int32_t FindRecordByScan(const std::string& database_name, const ChecksumIndex& index,
                         const ChecksumRecord& key);

// The 1-based numbers of the records equal to `key` at positions [start,
// end) of the open checksum database, in order; only the first with
// `first_only`. Whole records only: a read that fails ends the scan.
std::vector<int32_t> ScanRecords(FileHandle& database, const ChecksumRecord& key, int64_t start, int64_t end,
                                 bool first_only);

}  // namespace kyt
