#include "engine/database.h"

#include <algorithm>
#include <cstring>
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

bool NameLineMatchesRecord(std::string_view line, int64_t line_number, const ChecksumRecord& record) {
  if (line_number == 1 && record == ChecksumRecord{} && line.starts_with(CreationLine(""))) return true;
  size_t tail = AppendFormTail(line);
  if (tail == std::string_view::npos) return false;
  return TrimLeft(line.substr(tail + 1)) == TrimLeft(GroupThousands(record.size)) + ", CRC=" +
                                                HexDigits(record.crc, 8) + "/" +
                                                HexDigits(static_cast<uint32_t>(record.head_sum), 8);
}

namespace {

bool ReadRecordAt(FileHandle& database, uint64_t index, ChecksumRecord* record) {
  uint8_t bytes[kRecordSize];
  int error = 0;
  if (database.ReadAt(bytes, kRecordSize, index * kRecordSize, &error) != static_cast<long>(kRecordSize))
    return false;
  *record = DecodeRecord(bytes);
  return true;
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
  int error = 0;
  if (list.ReadAt(text.data(), text.size(), static_cast<uint64_t>(size - window), &error) != window) return tail;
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

// Counts the complete lines up to line `wanted` (all of them for -1) and
// finds where that line ends.
struct LineCount {
  int64_t lines = 0;
  bool unfinished = false;  // text after the last line end
  uint64_t wanted_end = 0;
  std::string wanted_text;
};

LineCount CountLines(FileHandle& list, int64_t wanted) {
  LineCount count;
  std::vector<char> block(1 << 16);
  std::string current;
  uint64_t offset = 0;
  int error = 0;
  for (;;) {
    long got = list.ReadAt(block.data(), block.size(), offset, &error);
    if (got <= 0) break;
    const char* data = block.data();
    const char* end = data + got;
    while (data < end) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
      if (newline == nullptr) {
        if (count.lines + 1 == wanted) current.append(data, end);
        count.unfinished = true;
        break;
      }
      if (++count.lines == wanted) {
        current.append(data, newline);
        count.wanted_text = TrimLineEnd(std::move(current));
        count.wanted_end = offset + static_cast<uint64_t>(newline - block.data()) + 1;
        return count;  // the lines after it are not needed
      }
      data = newline + 1;
      count.unfinished = false;
    }
    offset += static_cast<uint64_t>(got);
  }
  if (count.unfinished && count.lines + 1 == wanted) count.wanted_text = std::move(current);
  return count;
}

}  // namespace

bool BringInStep(FileHandle& database, FileHandle& list, std::string* message) {
  message->clear();
  const int64_t database_size = database.Size();
  const int64_t list_size = list.Size();
  if (database_size < 0 || list_size < 0) return false;
  const int64_t records = database_size / static_cast<int64_t>(kRecordSize);
  // Quick test: the last line names the last record. It cannot tell a
  // missing line from its neighbour when the last two records are equal;
  // then the lines are counted.
  ChecksumRecord last, before_last;
  ListTail tail = ReadListTail(list, list_size);
  const bool ambiguous = records >= 2 && ReadRecordAt(database, static_cast<uint64_t>(records - 2), &before_last) &&
                         ReadRecordAt(database, static_cast<uint64_t>(records - 1), &last) && before_last == last;
  if (records > 0 && !ambiguous && tail.read && !tail.unfinished &&
      ReadRecordAt(database, static_cast<uint64_t>(records - 1), &last) &&
      NameLineMatchesRecord(tail.last_line, records == 1 ? 1 : 2, last))
    return true;
  if (records == 0 && list_size == 0) return true;

  // The ends differ: a run was stopped between its two writes, or in one.
  // Cut both files back to the last record whose line names it.
  LineCount first_pass = CountLines(list, -1);
  const int64_t lines = first_pass.lines;
  const int64_t kept = std::min(records, lines);
  if (kept == 0 && records == 0) {
    // Lines without any record: a database whose making was cut off.
    int error = 0;
    if (!list.Truncate(0, &error)) return false;
    *message = std::string(kBullet) + "Database repaired: 0 records and " + TrimLeft(GroupThousands(lines)) +
               " name lines, both cut to 0!";
    return true;
  }
  if (kept == 0) return false;
  LineCount kept_line = CountLines(list, kept);
  ChecksumRecord record;
  if (!ReadRecordAt(database, static_cast<uint64_t>(kept - 1), &record) ||
      !NameLineMatchesRecord(kept_line.wanted_text, kept, record))
    return false;  // out of step further back: lookups guard each line
  if (records == lines && !first_pass.unfinished) return true;
  int error = 0;
  if (!database.Truncate(static_cast<uint64_t>(kept) * kRecordSize, &error) ||
      !list.Truncate(kept_line.wanted_end, &error))
    return false;
  *message = std::string(kBullet) + "Database repaired: " + TrimLeft(GroupThousands(records)) + " records and " +
             TrimLeft(GroupThousands(lines)) + " name lines, both cut to " + TrimLeft(GroupThousands(kept)) + "!";
  return true;
}

// The filename database is written first: a run cut off in between leaves
// an empty checksum database, which the next run with Add makes anew.
static void CreateEmptyDatabase(RunContext& context) {
  const RunSettings& settings = context.settings;
  context.out->Message(std::string(kBullet) +
                       "Database does not exists: Creating an empty database for adding new files!");
  int error = 0;
  FileHandle database = OpenForUpdate(settings.database_name, &error);
  if (!database.IsOpen() || !database.LockExclusive()) return;
  if (database.Size() != 0) return;  // another run made it meanwhile
  FileHandle list = CreateTruncated(settings.list_name, &error);
  if (!list.IsOpen()) return;
  std::string line = CreationLine(LongDateText(LocalNow())) + "\r\n";
  if (!list.WriteAll(line.data(), line.size(), &error)) return;
  uint8_t record[kRecordSize] = {};
  database.WriteAt(record, kRecordSize, 0, &error);
}

static bool IsMissingOrEmpty(const std::string& path) {
  int error = 0;
  FileHandle file = OpenRegularForReading(path, &error);
  return !file.IsOpen() ? !FileExists(path) : file.Size() == 0;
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

// Brings the two files in step when this run may write them.
static void RepairOnLoad(RunContext& context) {
  int error = 0;
  FileHandle database = OpenExistingForUpdate(context.settings.database_name, &error);
  if (!database.IsOpen()) return;
  FileHandle list = OpenExistingForUpdate(context.settings.list_name, &error);
  if (!list.IsOpen() || !database.LockExclusive()) return;
  std::string message;
  BringInStep(database, list, &message);
  if (!message.empty()) context.out->Message(message);
}

int64_t LoadDatabase(RunContext& context) {
  ChecksumIndex& index = *context.index;
  index.Reset();
  if (context.settings.add && IsMissingOrEmpty(context.settings.database_name)) CreateEmptyDatabase(context);
  RepairOnLoad(context);
  context.out->Status(std::string(kBullet) + "Reading database & creating the hash tables");
  int64_t count = 0;
  FileHandle database = OpenDatabaseForReading(context);
  if (database.IsOpen()) {
    database.LockShared();
    int64_t size = database.Size();
    if (size > 0) index.Reserve(static_cast<size_t>(size / kRecordSize));
    std::vector<uint8_t> block(kRecordSize * 16384);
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

void AppendFiles::Unlock() {
  if (locked) database.Unlock();
  locked = false;
}

std::string CanNotAddMessage(const std::string& name, const std::string& reason) {
  return std::string(kBullet) + "ERROR: Can not add " + name + " to the database! " + reason;
}

// Writes records at `database_offset` and their lines at the end of the
// filename database; when either write fails, both files are cut back to
// `database_offset` and `list_offset`, so that they stay in step.
static bool WriteInStep(AppendFiles& files, std::string_view records, std::string_view lines,
                        uint64_t database_offset, uint64_t list_offset, int* error) {
  if (files.database.WriteAt(records.data(), records.size(), database_offset, error) &&
      files.list.WriteAll(lines.data(), lines.size(), error))
    return true;
  files.list.Truncate(list_offset, nullptr);
  files.database.Truncate(database_offset, nullptr);
  return false;
}

bool WritePendingAppends(RunContext& context) {
  AppendFiles* files = context.append_files;
  if (files == nullptr || !files->pending()) return true;
  uint64_t database_end = static_cast<uint64_t>(files->database_size) - files->pending_records.size();
  uint64_t list_end = static_cast<uint64_t>(files->list_size) - files->pending_lines.size();
  std::string_view records = files->pending_records;
  std::string_view lines = files->pending_lines;
  int error = 0;
  bool written = WriteInStep(*files, records, lines, database_end, list_end, &error);
  // One by one, as far as they go: a file system short of room may still
  // take some of them.
  while (!written && !records.empty()) {
    const size_t line_size = lines.find("\r\n") + 2;
    if (!WriteInStep(*files, records.substr(0, kRecordSize), lines.substr(0, line_size), database_end, list_end,
                     &error))
      break;
    database_end += kRecordSize;
    list_end += line_size;
    records.remove_prefix(kRecordSize);
    lines.remove_prefix(line_size);
  }
  written = written || records.empty();
  if (!written) {
    // The rest is taken back: reported, not counted, not known.
    files->database_size = -1;
    const auto first_position = static_cast<int32_t>(database_end / kRecordSize);
    int64_t line_number = first_position + 1;
    for (size_t end; (end = lines.find("\r\n")) != std::string_view::npos; lines.remove_prefix(end + 2)) {
      context.out->ClearToEndOfLine();
      context.out->Message(CanNotAddMessage(ParseNameLine(lines.substr(0, end), line_number++).name,
                                            "Code=" + std::to_string(error)));
      --context.counters.files_added;
    }
    context.index->ForgetFrom(first_position);
  }
  files->pending_records.clear();
  files->pending_lines.clear();
  return written;
}

void ReleaseAppendLock(RunContext& context, double now, double hold) {
  AppendFiles* files = context.append_files;
  if (files == nullptr || !files->locked || (hold > 0 && now - files->locked_since < hold)) return;
  WritePendingAppends(context);
  files->Unlock();
}

bool AppendRecord(RunContext& context, const std::string& name, const ChecksumRecord& record,
                  std::string* reason, uint64_t identity) {
  const RunSettings& settings = context.settings;
  AppendFiles own_files;
  const bool buffered = context.append_files != nullptr;
  AppendFiles& files = buffered ? *context.append_files : own_files;
  int error = 0;
  auto fail = [&](int code) {
    *reason = "Code=" + std::to_string(code);
    return false;
  };
  if (files.pending_records.size() + files.pending_lines.size() >= AppendFiles::kPendingBytes)
    WritePendingAppends(context);
  // The database exists since the load; one that vanished is not made anew
  // here, where it would start out of step with its filename database.
  if (!files.database.IsOpen()) files.database = OpenExistingForUpdate(settings.database_name, &error);
  if (!files.database.IsOpen()) return fail(error);
  if (!files.list.IsOpen()) files.list = OpenForAppend(settings.list_name, &error);
  if (!files.list.IsOpen()) return fail(error);
  FileHandle& database = files.database;
  FileHandle& list = files.list;
  // Under a lock held since this run's last append nobody else can have
  // written: the sizes it left are the sizes.
  const bool held_since_last_append = files.locked;
  if (!files.locked) {
    if (!database.LockExclusive(&error)) return fail(error);
    files.locked = true;
    files.locked_since = MonotonicSeconds();
  }
  struct Release {
    AppendFiles& files;
    bool own;
    ~Release() {
      if (own) files.Unlock();
    }
  } release{files, !buffered};

  // Every writer appends the record first: a checksum database of the size
  // this run left it at means that nobody wrote either file since.
  int64_t database_size =
      held_since_last_append && files.database_size >= 0 ? files.database_size : database.Size();
  int64_t list_size = files.list_size;
  if (database_size < 0) return fail(5);
  if (database_size != files.database_size) {
    list_size = list.Size();
    if (list_size < 0) return fail(5);
    std::string repaired;
    BringInStep(database, list, &repaired);
    if (!repaired.empty()) context.out->Message(repaired);
    database_size = database.Size();
    list_size = list.Size();
  }
  const uint64_t position = static_cast<uint64_t>(database_size) / kRecordSize;
  uint8_t bytes[kRecordSize];
  EncodeRecord(record, bytes);
  const std::string_view record_bytes(reinterpret_cast<const char*>(bytes), kRecordSize);
  const std::string line = FormatNameLine(name, record) + "\r\n";
  if (buffered) {
    files.pending_records += record_bytes;
    files.pending_lines += line;
  } else if (!WriteInStep(files, record_bytes, line, position * kRecordSize, static_cast<uint64_t>(list_size),
                          &error)) {
    return fail(error);
  }
  files.database_size = static_cast<int64_t>((position + 1) * kRecordSize);
  files.list_size = list_size + static_cast<int64_t>(line.size());
  context.index->IndexRecord(record, static_cast<int32_t>(position));
  if (identity != 0) context.index->NoteAppendedFile(static_cast<int32_t>(position), identity);
  ++context.counters.files_added;
  return true;
}

}  // namespace kyt
