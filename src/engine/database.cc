#include "engine/database.h"

#include <vector>

#include "console/format.h"
#include "console/output.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace kyt {
namespace {

const char kBullet[] = "\xE2\x96\xA0 ";

void PutLittleEndian(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLittleEndian(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

std::string EncodeName(std::string_view name) {
  std::string encoded;
  encoded.reserve(name.size());
  for (char c : name) {
    if (c == '%') {
      encoded += "%25";
    } else if (c == '\n') {
      encoded += "%0A";
    } else if (c == '\r') {
      encoded += "%0D";
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string DecodeName(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      std::string_view code = text.substr(i + 1, 2);
      if (code == "25" || code == "0A" || code == "0D") {
        decoded += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

bool IsHex8(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool IsGroupedSize(std::string_view text) {
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != ' ' && c != '.' && c != '-') {
      return false;
    }
  }
  return digits > 0;
}

// Where the ", size, CRC=XXXXXXXX/YYYYYYYY" tail of the append form begins,
// or npos when the line does not end in one.
size_t AppendFormTail(std::string_view line) {
  size_t crc = line.rfind(", CRC=");
  if (crc == std::string_view::npos || line.size() != crc + 6 + 17) return std::string_view::npos;
  std::string_view sums = line.substr(crc + 6);
  if (sums[8] != '/' || !IsHex8(sums.substr(0, 8)) || !IsHex8(sums.substr(9))) return std::string_view::npos;
  if (crc < 2) return std::string_view::npos;
  size_t size_start = line.rfind(", ", crc - 1);
  if (size_start == std::string_view::npos || !IsGroupedSize(line.substr(size_start + 2, crc - size_start - 2)))
    return std::string_view::npos;
  return size_start;
}

std::string TrimLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

void EncodeRecord(const ChecksumRecord& record, uint8_t out[kRecordSize]) {
  PutLittleEndian(static_cast<uint32_t>(record.size), out);
  PutLittleEndian(record.crc, out + 4);
  PutLittleEndian(static_cast<uint32_t>(record.head_sum), out + 8);
}

ChecksumRecord DecodeRecord(const uint8_t in[kRecordSize]) {
  return {static_cast<int32_t>(GetLittleEndian(in)), GetLittleEndian(in + 4),
          static_cast<int32_t>(GetLittleEndian(in + 8))};
}

std::string FormatNameLine(std::string_view name, const ChecksumRecord& record) {
  return EncodeName(name) + ", " + GroupThousands(record.size) + ", CRC=" + HexDigits(record.crc, 8) + "/" +
         HexDigits(static_cast<uint32_t>(record.head_sum), 8);
}

std::string CreationLine(std::string_view long_date) {
  return "Empty file with filesize = zero bytes! (AUTO ADDED) " + std::string(long_date);
}

NameLine ParseNameLine(std::string_view line, int64_t line_number) {
  if (line_number == 1) return {std::string(line), ""};
  size_t split = AppendFormTail(line);
  if (split == std::string_view::npos) split = line.find(", ");
  if (split == std::string_view::npos) return {"", TrimLeft(line)};
  return {DecodeName(line.substr(0, split)), TrimLeft(line.substr(split + 1))};
}

static void CreateEmptyDatabase(RunContext& context) {
  const RunSettings& settings = context.settings;
  context.out->Message(std::string(kBullet) +
                       "Database does not exists: Creating an empty database for adding new files!");
  int error = 0;
  FileHandle database = OpenForUpdate(settings.database_name, &error);
  if (!database.IsOpen() || !database.LockExclusive()) return;
  if (database.Size() == 0) {
    uint8_t record[kRecordSize] = {};
    database.WriteAt(record, kRecordSize, 0, &error);
    FileHandle list = CreateTruncated(settings.list_name, &error);
    if (list.IsOpen()) {
      std::string line = CreationLine(LongDateText(LocalNow())) + "\r\n";
      list.WriteAll(line.data(), line.size(), &error);
    }
  }
}

static FileHandle OpenDatabaseForReading(RunContext& context) {
  int first_error = 0;
  FileHandle database = OpenRegularForReading(context.settings.database_name, &first_error);
  if (database.IsOpen()) return database;
  int second_error = 0;
  database = OpenRegularForReading(context.settings.database_name, &second_error);
  context.out->ClearToEndOfLine();
  context.out->ConsoleLine("WARNING (FOPEN): Sharing violation = " + std::to_string(first_error));
  if (!database.IsOpen()) {
    context.out->ConsoleLine("WARNING (FOPEN): Sharing violation = " + std::to_string(second_error));
    context.out->Message(std::string(kBullet) + "DATABASE FOPEN ERROR!");
  }
  return database;
}

int64_t LoadDatabase(RunContext& context) {
  ChecksumIndex& index = *context.index;
  index.Reset();
  if (!FileExists(context.settings.database_name) && context.settings.add) CreateEmptyDatabase(context);
  context.out->Status(std::string(kBullet) + "Reading database & creating the hash tables");
  int64_t count = 0;
  FileHandle database = OpenDatabaseForReading(context);
  if (database.IsOpen()) {
    database.LockShared();
    int64_t size = database.Size();
    if (size > 0) index.Reserve(static_cast<size_t>(size / kRecordSize));
    std::vector<uint8_t> block(kRecordSize * 65536);
    uint64_t offset = 0;
    int error = 0;
    for (;;) {
      long n = database.ReadAt(block.data(), block.size(), offset, &error);
      if (n <= 0) break;
      size_t records = static_cast<size_t>(n) / kRecordSize;
      for (size_t i = 0; i < records; ++i) {
        index.IndexRecord(DecodeRecord(block.data() + i * kRecordSize), static_cast<int32_t>(count));
        ++count;
      }
      offset += records * kRecordSize;
      if (static_cast<size_t>(n) < block.size()) break;
    }
    database.Unlock();
  }
  index.FinishLoad();
  context.out->ClearToEndOfLine();
  return count;
}

bool AppendRecord(RunContext& context, const std::string& name, const ChecksumRecord& record,
                  std::string* reason) {
  const RunSettings& settings = context.settings;
  int error = 0;
  FileHandle database = OpenForUpdate(settings.database_name, &error);
  if (!database.IsOpen() || !database.LockExclusive()) {
    *reason = "Code=" + std::to_string(error);
    return false;
  }
  FileHandle list = OpenForAppend(settings.list_name, &error);
  if (!list.IsOpen() || !list.LockExclusive()) {
    *reason = "Code=" + std::to_string(error);
    return false;
  }
  int64_t size = database.Size();
  uint64_t position = static_cast<uint64_t>(size < 0 ? 0 : size) / kRecordSize;
  uint8_t bytes[kRecordSize];
  EncodeRecord(record, bytes);
  if (!database.WriteAt(bytes, kRecordSize, position * kRecordSize, &error)) {
    *reason = "Code=" + std::to_string(error);
    return false;
  }
  std::string line = FormatNameLine(name, record) + "\r\n";
  if (!list.WriteAll(line.data(), line.size(), &error)) {
    *reason = "Code=" + std::to_string(error);
    return false;
  }
  context.index->IndexRecord(record, static_cast<int32_t>(position));
  ++context.counters.files_added;
  return true;
}

NameLineResult ReadNameLine(const std::string& list_name, int64_t n) {
  NameLineResult result;
  int error = 0;
  FileHandle list = OpenRegularForReading(list_name, &error);
  if (!list.IsOpen()) {
    result.reached = n == 1;
    return result;
  }
  list.LockShared();
  std::vector<char> block(65536);
  std::string line;
  int64_t count = 0;
  uint64_t offset = 0;
  for (;;) {
    long got = list.ReadAt(block.data(), block.size(), offset, &error);
    if (got <= 0) break;
    offset += static_cast<uint64_t>(got);
    for (long i = 0; i < got; ++i) {
      char c = block[static_cast<size_t>(i)];
      if (c != '\n') {
        line += c;
        continue;
      }
      if (++count == n) {
        result.text = TrimLineEnd(std::move(line));
        result.lines_read = count;
        result.reached = true;
        return result;
      }
      line.clear();
    }
  }
  // The first read counts as a line even when the file is empty.
  if ((!line.empty() || count == 0) && ++count == n) {
    result.text = TrimLineEnd(std::move(line));
    result.reached = true;
  }
  result.lines_read = count < 1 ? 1 : count;
  return result;
}

}  // namespace kyt
