// Test support: checksum database bytes for a list of records.
#pragma once

#include <string>
#include <vector>

#include "engine/database.h"

namespace kyt::testing {

inline std::string DatabaseBytes(const std::vector<ChecksumRecord>& records) {
  std::string bytes;
  for (const ChecksumRecord& record : records) {
    uint8_t encoded[kRecordSize];
    EncodeRecord(record, encoded);
    bytes.append(reinterpret_cast<const char*>(encoded), kRecordSize);
  }
  return bytes;
}

}  // namespace kyt::testing
