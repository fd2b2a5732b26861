#include "engine/record_scan.h"

#include <vector>

#include "engine/database.h"
#include "platform/file.h"

namespace kyt {

int32_t FindRecordByScan(const std::string& database_name, const ChecksumIndex& index,
                         const ChecksumRecord& key) {
  int error = 0;
  FileHandle database = OpenDatabaseFileForReading(database_name, &error);
  if (!database.IsOpen()) return 0;
  database.LockShared();
  int32_t start = index.FirstPosition(key.size);
  if (start == kNoRecord) start = 0;

  constexpr size_t kBlockRecords = 4096;
  std::vector<uint8_t> block(kBlockRecords * kRecordSize);
  int64_t position = start;
  for (;;) {
    long got = database.ReadAt(block.data(), block.size(), static_cast<uint64_t>(position) * kRecordSize, &error);
    if (got <= 0) return 0;
    size_t records = static_cast<size_t>(got) / kRecordSize;
    for (size_t i = 0; i < records; ++i, ++position) {
      if (DecodeRecord(block.data() + i * kRecordSize) == key) return static_cast<int32_t>(position + 1);
    }
    if (records < kBlockRecords) return 0;  // the end of the file, or an incomplete last record
  }
}

}  // namespace kyt
