#include "engine/record_scan.h"

#include <vector>

#include "engine/database.h"
#include "platform/file.h"

namespace kyt {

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

  constexpr size_t kBlockRecords = 4096;
  std::vector<uint8_t> block(kBlockRecords * kRecordSize);
  int64_t position = start;
  for (;;) {
    const StatusOr<size_t> got = database.ReadAt(block.data(), block.size(), static_cast<uint64_t>(position) * kRecordSize);
    if (!got.ok() || *got == 0) return 0;
    size_t records = *got / kRecordSize;
    for (size_t i = 0; i < records; ++i, ++position) {
      if (DecodeRecord(block.data() + i * kRecordSize) == key) return static_cast<int32_t>(position + 1);
    }
    if (records < kBlockRecords) return 0;  // the end of the file, or an incomplete last record
  }
}

}  // namespace kyt
