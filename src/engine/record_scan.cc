#include "engine/record_scan.h"

#include <algorithm>
#include <climits>

#include "engine/database.h"

namespace kyt {

std::vector<int32_t> ScanRecords(FileHandle& database, const ChecksumRecord& key, int64_t start, int64_t end,
                                 bool first_only) {
  std::vector<int32_t> numbers;
  constexpr int64_t kBlockRecords = 4096;
  std::vector<uint8_t> block(kBlockRecords * kRecordSize);
  for (int64_t position = start; position < end;) {
    const int64_t wanted = std::min(kBlockRecords, end - position);
    const StatusOr<size_t> got =
        database.ReadAt(block.data(), static_cast<size_t>(wanted) * kRecordSize, static_cast<uint64_t>(position) * kRecordSize);
    if (!got.ok()) break;
    const auto records = static_cast<int64_t>(*got / kRecordSize);
    for (int64_t i = 0; i < records; ++i, ++position) {
      if (!(DecodeRecord(block.data() + i * kRecordSize) == key)) continue;
      numbers.push_back(static_cast<int32_t>(position + 1));
      if (first_only) return numbers;
    }
    if (records < wanted) break;  // the end of the file, or an incomplete last record
  }
  return numbers;
}

int32_t FindRecordByScan(const std::string& database_name, const ChecksumIndex& index,
                         const ChecksumRecord& key) {
  // A database that cannot be opened or read holds no record to be found.
  StatusOr<FileHandle> opened = OpenDatabaseFileForReading(database_name);
  if (!opened.ok()) return 0;
  FileHandle& database = *opened;
  // Unlocked, the scan may meet an append half written: it is not yet a record.
  database.LockShared().IgnoreError();
  int32_t start = index.FirstPosition(key.size);
  if (start == kNoRecord) start = 0;
  const std::vector<int32_t> found = ScanRecords(database, key, start, INT64_MAX, /*first_only=*/true);
  return found.empty() ? 0 : found.front();
}

}  // namespace kyt
