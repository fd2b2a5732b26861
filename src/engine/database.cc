#include "engine/database.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/text_format.h"
#include "platform/file.h"

namespace kyt {
namespace {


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
// or npos when the line does not end in one. The ", CRC=" and the sums
// have a fixed length, so they are looked for only where they must stand:
// a long line is not searched through.
size_t AppendFormTail(std::string_view line) {
  constexpr std::string_view kCrcMark = ", CRC=";
  constexpr size_t kSumsLength = 17;
  if (line.size() < kCrcMark.size() + kSumsLength) return std::string_view::npos;
  const size_t crc = line.size() - kCrcMark.size() - kSumsLength;
  if (line.substr(crc, kCrcMark.size()) != kCrcMark) return std::string_view::npos;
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

bool NameLineMatchesRecord(std::string_view line, int64_t line_number, const ChecksumRecord& record) {
  if (line_number == 1 && record == ChecksumRecord{} && line.starts_with(CreationLine(""))) return true;
  size_t tail = AppendFormTail(line);
  if (tail == std::string_view::npos) return false;
  return TrimLeft(line.substr(tail + 1)) == TrimLeft(GroupThousands(record.size)) + ", CRC=" +
                                                HexDigits(record.crc, 8) + "/" +
                                                HexDigits(static_cast<uint32_t>(record.head_sum), 8);
}

namespace {

// The error number of a record that the file no longer holds whole.
constexpr int kShortRead = 5;

StatusOr<ChecksumRecord> ReadRecordAt(FileHandle& database, uint64_t index) {
  uint8_t bytes[kRecordSize];
  StatusOr<size_t> got = database.ReadAt(bytes, kRecordSize, index * kRecordSize);
  if (!got.ok()) return got.status();
  if (*got != kRecordSize) return Status::Failure(kShortRead);
  return DecodeRecord(bytes);
}

// The last complete line of the filename database and whether an unfinished
// line follows it (a write that was cut off).
struct ListTail {
  bool read = false;
  bool unfinished = false;
  std::string last_line;
};

ListTail ReadListTailWithin(FileHandle& list, int64_t size, int64_t limit) {
  ListTail tail;
  if (size <= 0) return tail;
  const int64_t window = std::min<int64_t>(size, limit);
  std::string text(static_cast<size_t>(window), '\0');
  // A tail that cannot be read is not read: the lines are then counted.
  StatusOr<size_t> got = list.ReadAt(text.data(), text.size(), static_cast<uint64_t>(size - window));
  if (!got.ok() || *got != text.size()) return tail;
  tail.unfinished = text.back() != '\n';
  size_t end = text.rfind('\n');
  if (end == std::string::npos) return tail;
  size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  if (start == std::string::npos && window < size) return tail;  // longer than the window
  start = start == std::string::npos ? 0 : start + 1;
  tail.last_line = TrimLineEnd(text.substr(start, end - start));
  tail.read = true;
  return tail;
}

ListTail ReadListTail(FileHandle& list, int64_t size) {
  // Most lines are short: a small window first, a large one when the last
  // line does not fit.
  ListTail tail = ReadListTailWithin(list, size, 4096);
  if (!tail.read && size > 4096) tail = ReadListTailWithin(list, size, 1 << 20);
  return tail;
}

// The complete lines of the filename database, with the text of those
// after line `from`, and the text after the last line end.
struct ListScan {
  int64_t lines = 0;
  uint64_t complete_end = 0;  // just after the last line end
  std::vector<std::string> later;
  std::string tail;
};

// Fails when the file cannot be read to its end: lines it did not count
// would be taken as lost.
StatusOr<ListScan> ScanList(FileHandle& list, int64_t from) {
  ListScan scan;
  std::vector<char> block(1 << 16);
  std::string current;
  uint64_t offset = 0;
  for (;;) {
    StatusOr<size_t> got = list.ReadAt(block.data(), block.size(), offset);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    const char* data = block.data();
    const char* end = data + *got;
    while (data < end) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
      if (newline == nullptr) {
        current.append(data, end);  // a line that goes on in the next block, or the tail
        break;
      }
      if (++scan.lines > from) {
        current.append(data, newline);
        scan.later.push_back(TrimLineEnd(std::move(current)));
      }
      current.clear();
      scan.complete_end = offset + static_cast<uint64_t>(newline - block.data()) + 1;
      data = newline + 1;
    }
    offset += *got;
  }
  scan.tail = std::move(current);
  return scan;
}

bool ParseGroupedSize(std::string_view text, int32_t* size) {
  int64_t value = 0;
  bool negative = false, digits = false;
  for (char c : text) {
    if (c == '-' && !digits) {
      negative = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      value = value * 10 + (c - '0');
      if (value > 0xFFFFFFFFLL) return false;
    } else if (c != ' ' && c != '.') {
      return false;
    }
  }
  if (!digits) return false;
  *size = static_cast<int32_t>(static_cast<uint32_t>(negative ? -value : value));
  return true;
}

uint32_t ParseHex8(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) value = value << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  return value;
}

}  // namespace

bool RecordFromLine(std::string_view line, int64_t line_number, ChecksumRecord* record) {
  *record = ChecksumRecord{};
  if (line_number == 1 && line.starts_with(CreationLine(""))) return true;
  const size_t tail = AppendFormTail(line);
  if (tail == std::string_view::npos) return false;
  const size_t crc = line.rfind(", CRC=");
  int32_t size = 0;
  if (!ParseGroupedSize(line.substr(tail + 2, crc - tail - 2), &size)) return false;
  *record = {size, ParseHex8(line.substr(crc + 6, 8)), static_cast<int32_t>(ParseHex8(line.substr(crc + 15, 8)))};
  return true;
}

std::string StandInLine(const ChecksumRecord& record) { return FormatNameLine(kStandInName, record); }

// The error number of a file whose size cannot be taken.
constexpr int kNoSize = 5;

// True when the last line names the last record: the two files end in step.
// It cannot tell a missing line from its neighbour when the last two
// records are equal; then it answers false and the lines are counted. A
// record or line that cannot be read answers false too.
bool EndsInStep(FileHandle& database, FileHandle& list, int64_t records, int64_t list_size) {
  if (records == 0) return false;
  const ListTail tail = ReadListTail(list, list_size);
  if (!tail.read || tail.unfinished) return false;
  const StatusOr<ChecksumRecord> last = ReadRecordAt(database, static_cast<uint64_t>(records - 1));
  if (!last.ok()) return false;
  if (records >= 2) {
    const StatusOr<ChecksumRecord> before_last = ReadRecordAt(database, static_cast<uint64_t>(records - 2));
    if (before_last.ok() && *before_last == *last) return false;
  }
  return NameLineMatchesRecord(tail.last_line, records == 1 ? 1 : 2, *last);
}

StatusOr<std::string> BringInStep(FileHandle& database, FileHandle& list, const std::string& creation_line) {
  const int64_t database_size = database.Size();
  const int64_t list_size = list.Size();
  if (database_size < 0 || list_size < 0) return Status::Failure(kNoSize);
  const int64_t records = database_size / static_cast<int64_t>(kRecordSize);
  if (EndsInStep(database, list, records, list_size)) return std::string();
  if (records == 0 && list_size == 0) return std::string();

  // The ends differ: a run was stopped between its two writes or within
  // one, or a file was cut, emptied or lost. Nothing whole is thrown away:
  // a record without its line gets a stand-in line, a line without its
  // record gives it back from the sums it carries.
  StatusOr<ListScan> scanned = ScanList(list, records);
  if (!scanned.ok()) return scanned.status();
  ListScan& scan = *scanned;
  const int64_t lines_found = scan.lines;
  std::vector<std::string> done;
  if (!scan.tail.empty()) {
    ChecksumRecord unused;
    const std::string tail_line = TrimLineEnd(scan.tail);
    if (RecordFromLine(tail_line, scan.lines + 1, &unused)) {
      // A whole line that only lacks its line end.
      if (Status ended = list.WriteAt("\r\n", 2, static_cast<uint64_t>(list_size)); !ended.ok()) return ended;
      if (++scan.lines > records) scan.later.push_back(tail_line);
      done.push_back("an unfinished line ended");
    } else {
      if (Status cut = list.Truncate(scan.complete_end); !cut.ok()) return cut;
      done.push_back("an unfinished line cut");
    }
  }
  if (scan.lines < records) {
    std::string text;
    for (int64_t n = scan.lines + 1; n <= records; ++n) {
      StatusOr<ChecksumRecord> record = ReadRecordAt(database, static_cast<uint64_t>(n - 1));
      if (!record.ok()) return record.status();
      text += (n == 1 && *record == ChecksumRecord{}) ? creation_line : StandInLine(*record);
      text += "\r\n";
    }
    const int64_t end = list.Size();
    if (end < 0) return Status::Failure(kNoSize);
    if (Status written = list.WriteAt(text.data(), text.size(), static_cast<uint64_t>(end)); !written.ok())
      return written;
    done.push_back(TrimLeft(GroupThousands(records - scan.lines)) + " name lines given back");
  } else if (scan.lines > records) {
    std::string bytes;
    for (size_t i = 0; i < scan.later.size(); ++i) {
      ChecksumRecord record;  // a line without sums names nothing: the empty file's record
      RecordFromLine(scan.later[i], records + 1 + static_cast<int64_t>(i), &record);
      uint8_t encoded[kRecordSize];
      EncodeRecord(record, encoded);
      bytes.append(reinterpret_cast<const char*>(encoded), kRecordSize);
    }
    if (Status written = database.WriteAt(bytes.data(), bytes.size(), static_cast<uint64_t>(records) * kRecordSize);
        !written.ok())
      return written;
    done.push_back(TrimLeft(GroupThousands(scan.lines - records)) + " records given back");
  }
  if (done.empty()) return std::string();
  std::string what;
  for (const std::string& piece : done) what += (what.empty() ? "" : ", ") + piece;
  return std::string(kBullet) + "Database repaired: " + TrimLeft(GroupThousands(records)) + " records and " +
         TrimLeft(GroupThousands(lines_found)) + " name lines, " + what + "!";
}

}  // namespace kyt
