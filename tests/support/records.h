// Test support: checksum database bytes for a list of records.
#pragma once

#include <string>
#include <vector>

#include "engine/checksum.h"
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

// The record of a file holding `content`.
inline ChecksumRecord RecordOf(const std::string& content) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  return {static_cast<int32_t>(content.size()), CrcOfBuffer(bytes, content.size()),
          HeadSumOfBytes(bytes, content.size())};
}

}  // namespace kyt::testing
