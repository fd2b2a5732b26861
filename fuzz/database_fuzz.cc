// Fuzzes the database load with its name-line reading. The input builds a
// checksum database and its filename database in a scratch directory:
//   byte 0      flags: 1 Add set, 2 checksum database missing, 4 filename
//               database missing, 8 append a record after the load,
//               16 the name-line forms only, without files (fast),
//               32 a first line so long that the lines after it cross the
//               end of the first read block
//   bytes 1-2   length L of the checksum database (little-endian)
//   L bytes     the checksum database
//   the rest    the filename database
// The run loads them, reads name lines, brings the files in step and
// round-trips names (the filename database's lines and its whole text)
// through the name-line form.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/output.h"
#include "console/printers.h"
#include "engine/file_pair_database.h"
#include "engine/database.h"
#include "engine/index.h"
#include "engine/name_lines.h"
#include "platform/file.h"

namespace kyt {
namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "database_fuzz: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Scratch {
  std::string directory;
  std::string database;
  std::string list;
  std::FILE* null_stream = nullptr;
  std::unique_ptr<Output> out;
  RunSettings settings;
  // What the database tells is printed, as a run prints it.
  std::unique_ptr<ConsolePrinter> printer;
  ChecksumIndex index;
};

// One scratch directory for the whole run, in memory where there is room.
Scratch& TheScratch() {
  static Scratch* scratch = [] {
    auto* s = new Scratch;
    std::error_code error;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    s->directory = (base / ("kyt_database_fuzz." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(s->directory);
    s->database = s->directory + "/kyt.dat";
    s->list = s->directory + "/kyt.lst";
    s->null_stream = std::fopen("/dev/null", "w");
    if (s->null_stream == nullptr) Fail("cannot open /dev/null", "");
    s->out = std::make_unique<Output>(s->null_stream, false, false, 80);
    s->printer = std::make_unique<ConsolePrinter>(*s->out, s->settings);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TheScratch().directory, ignored);
    });
    return s;
  }();
  return *scratch;
}

void WriteOrRemove(const std::string& path, std::string_view content, bool missing) {
  // A file that is not there yet is what this asks for too.
  RemoveFile(path).IgnoreError();
  if (missing) return;
  StatusOr<FileHandle> file = CreateTruncated(path);
  if (!file.ok() || !file->WriteAll(content.data(), content.size()).ok()) Fail("cannot write", path);
}

// The file's content, or nothing when it is missing.
struct Content {
  bool exists = false;
  std::string bytes;
};
Content Read(const std::string& path) {
  Content content;
  content.exists = FileExists(path);
  if (!content.exists) return content;
  StatusOr<std::string> bytes = ReadWholeFile(path);
  if (!bytes.ok()) Fail("cannot read", path);
  content.bytes = std::move(bytes).value_or("");
  return content;
}

// The filename database as lines: complete ones, then an unfinished one
// when text follows the last line end. One trailing '\r' is no part of a line.
struct Lines {
  std::vector<std::string> lines;
  size_t complete = 0;
};
Lines SplitLines(const std::string& text) {
  Lines result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool complete = end != std::string::npos;
    if (!complete) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result.lines.push_back(line);
    if (complete) ++result.complete;
    start = end + 1;
  }
  return result;
}

ChecksumRecord RecordAt(const std::string& database, size_t index) {
  return DecodeRecord(reinterpret_cast<const uint8_t*>(database.data()) + index * kRecordSize);
}

// ReadNameLine against the plain reading of the file.
NameLineResult CheckReadNameLine(const std::string& list_name, const Content& list, int64_t n) {
  NameLineResult result = ReadNameLine(list_name, n);
  if (!list.exists) {
    if (result.reached != (n == 1) || !result.text.empty()) Fail("line of a missing file", std::to_string(n));
    return result;
  }
  Lines lines = SplitLines(list.bytes);
  const int64_t count = static_cast<int64_t>(lines.lines.size());
  if (n >= 1 && n <= count) {
    if (!result.reached || result.lines_read != n || result.text != lines.lines[static_cast<size_t>(n - 1)])
      Fail("line text differs", std::to_string(n) + ": " + result.text);
  } else if (n == 1 && count == 0) {
    if (!result.reached || !result.text.empty()) Fail("first line of an empty file", "");
  } else {
    if (result.reached || result.lines_read != std::max<int64_t>(count, 1))
      Fail("line beyond the end", std::to_string(n) + " of " + std::to_string(count));
  }
  return result;
}

// A name comes back whole from its line, and the line names its record.
void CheckRoundTrip(std::string_view name, const ChecksumRecord& record, int64_t line_number) {
  const std::string line = FormatNameLine(name, record);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
    Fail("name line holds a line break", line);
  NameLine parsed = ParseNameLine(line, line_number);
  if (parsed.name != name) Fail("name did not come back", line + " -> " + parsed.name);
  if (!NameLineMatchesRecord(line, line_number, record)) Fail("line does not name its record", line);
}

// After a repair there are as many whole lines as whole records, nothing
// follows the last line end, and a last line that carries sums carries
// those of the last record.
void CheckInStep(const Content& database, const Content& list) {
  Lines lines = SplitLines(list.bytes);
  const size_t records = database.bytes.size() / kRecordSize;
  if (lines.complete != lines.lines.size() || lines.complete != records)
    Fail("repair left the files out of step", std::to_string(records) + " / " + std::to_string(lines.complete));
  if (records == 0) return;
  const int64_t last = static_cast<int64_t>(records);
  ChecksumRecord carried;
  if (RecordFromLine(lines.lines.back(), last, &carried) &&
      !NameLineMatchesRecord(lines.lines.back(), last, RecordAt(database.bytes, records - 1)))
    Fail("repair kept a last line that does not name its record", lines.lines.back());
}

}  // namespace
}  // namespace kyt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyt;
  if (size < 3) return 0;
  Scratch& scratch = TheScratch();
  const uint8_t flags = data[0];
  const size_t database_length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
  const std::string_view database_bytes(reinterpret_cast<const char*>(data + 3), database_length);
  const std::string_view list_bytes(reinterpret_cast<const char*>(data + 3 + database_length),
                                    size - 3 - database_length);
  const bool add = (flags & 1) != 0;
  const bool database_missing = (flags & 2) != 0;
  const bool list_missing = (flags & 4) != 0;
  const bool append = (flags & 8) != 0;

  // Names from the input come back whole from their lines.
  const ChecksumRecord fallback = {static_cast<int32_t>(size * 2654435761u), static_cast<uint32_t>(size),
                                   -static_cast<int32_t>(size)};
  const size_t input_records = database_bytes.size() / kRecordSize;
  auto input_record = [&](size_t i) {
    return input_records == 0 ? fallback
                              : DecodeRecord(reinterpret_cast<const uint8_t*>(database_bytes.data()) +
                                             (i % input_records) * kRecordSize);
  };
  std::vector<std::string> names = SplitLines(std::string(list_bytes)).lines;
  names.emplace_back(list_bytes);
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    CheckRoundTrip(names[i], input_record(i), 2 + static_cast<int64_t>(i));
    // The line as it stands in the file, against the record of its number.
    const int64_t line_number = 1 + static_cast<int64_t>(i);
    const NameLine parsed = ParseNameLine(names[i], line_number);
    if (line_number >= 2 && NameLineMatchesRecord(names[i], line_number, input_record(i)))
      CheckRoundTrip(parsed.name, input_record(i), line_number);
  }
  if ((flags & 16) != 0) return 0;

  WriteOrRemove(scratch.database, database_bytes, database_missing);
  std::string list_text(list_bytes);
  if ((flags & 32) != 0) {
    // Reads go in blocks of 1 MiB; the input's lines land around the first block's end.
    const size_t filler = (size_t{1} << 20) - 2 - size % 128;
    list_text = CreationLine(std::string(filler - CreationLine("").size(), 'x')) + "\r\n" + list_text;
  }
  WriteOrRemove(scratch.list, list_text, list_missing);
  const Content database_before = Read(scratch.database);
  const Content list_before = Read(scratch.list);

  FilePairDatabase owner(scratch.database, scratch.list, scratch.index);
  owner.ReportTo(scratch.printer.get());
  const int64_t loaded = owner.Load(add, {}).records;

  const Content database = Read(scratch.database);
  const Content list = Read(scratch.list);
  if (loaded != static_cast<int64_t>(database.bytes.size() / kRecordSize))
    Fail("load count differs from the records", std::to_string(loaded));
  if (!add) {
    // A run without Add never creates, writes, cuts or repairs either file.
    if (database.exists != database_before.exists || database.bytes != database_before.bytes ||
        list.exists != list_before.exists || list.bytes != list_before.bytes)
      Fail("a run without Add changed the database files", "");
  } else if (database_before.bytes.empty() && list_before.bytes.empty()) {
    // Neither file holds anything: an empty database is made, its one
    // empty record and the creation line.
    Lines created = SplitLines(list.bytes);
    if (database.bytes != std::string(kRecordSize, '\0')) Fail("created database", database.bytes);
    if (created.lines.size() != 1 || created.complete != 1 ||
        !NameLineMatchesRecord(created.lines[0], 1, ChecksumRecord{}))
      Fail("created filename database is not the creation line", list.bytes);
  } else if (database.bytes != database_before.bytes || list.bytes != list_before.bytes) {
    // Nothing whole is dropped: every whole record and every whole line
    // stays where it was, and the shorter file grows to the longer.
    const size_t records_before = database_before.bytes.size() / kRecordSize;
    const Lines lines_before = SplitLines(list_before.bytes);
    if (database.bytes.compare(0, records_before * kRecordSize, database_before.bytes, 0,
                               records_before * kRecordSize) != 0)
      Fail("repair changed a whole record", "");
    size_t whole_lines_end = list_before.bytes.rfind('\n');
    whole_lines_end = whole_lines_end == std::string::npos ? 0 : whole_lines_end + 1;
    if (list.bytes.compare(0, whole_lines_end, list_before.bytes, 0, whole_lines_end) != 0)
      Fail("repair changed a whole line", "");
    CheckInStep(database, list);
    if (database.bytes.size() / kRecordSize < std::max(records_before, lines_before.complete))
      Fail("repair dropped records or lines", "");
  }

  // Name lines, against the plain reading of the file, and the index. Each
  // read scans the whole file, so each line number is read once.
  const int64_t lines = static_cast<int64_t>(SplitLines(list.bytes).lines.size());
  std::vector<int64_t> wanted = {1, loaded, loaded + 1, data[1] % (lines + 3)};
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (int64_t n : wanted) {
    NameLineResult line = CheckReadNameLine(scratch.list, list, n);
    if (n < 1 || n > loaded) continue;
    const ChecksumRecord record = RecordAt(database.bytes, static_cast<size_t>(n - 1));
    const int32_t found = scratch.index.FindRecord(record);
    if (found < 1 || found > n || !(RecordAt(database.bytes, static_cast<size_t>(found - 1)) == record))
      Fail("index does not find the earliest equal record", std::to_string(n));
    if (!line.reached) continue;
    NameLine parsed = ParseNameLine(line.text, n);
    if (NameLineMatchesRecord(line.text, n, record) && n >= 2) CheckRoundTrip(parsed.name, record, n);
  }

  // A second bring-in-step finds nothing more to do.
  if (add && database.exists && list.exists) {
    FileHandle database_file = OpenExistingForUpdate(scratch.database).value_or(FileHandle());
    FileHandle list_file = OpenExistingForUpdate(scratch.list).value_or(FileHandle());
    if (!database_file.IsOpen() || !list_file.IsOpen() || !database_file.LockExclusive().ok() ||
        !list_file.LockExclusive().ok())
      Fail("cannot open the files for update", "");
    const StatusOr<std::string> message = BringInStep(database_file, list_file, CreationLine("x"));
    if (!message.ok()) Fail("second repair failed", std::to_string(message.code()));
    if (!message->empty()) Fail("second repair", *message);
    if (Read(scratch.database).bytes != database.bytes || Read(scratch.list).bytes != list.bytes)
      Fail("second repair changed the files", "");
  }

  // An appended record's line reads back as its name, when the files were in step.
  if (append && database.exists && list.exists && loaded > 0) {
    Lines before_append = SplitLines(list.bytes);
    const bool in_step = before_append.complete == before_append.lines.size() &&
                         before_append.complete == static_cast<size_t>(loaded);
    const std::string& name = names.front();
    if (Status appended = owner.Append(name, fallback, 0); !appended.ok())
      Fail("append failed", std::to_string(appended.code()));
    owner.ReleaseLock(0, /*hold=*/0);
    if (in_step) {
      NameLineResult line = ReadNameLine(scratch.list, loaded + 1);
      if (!line.reached || ParseNameLine(line.text, loaded + 1).name != name ||
          !NameLineMatchesRecord(line.text, loaded + 1, fallback))
        Fail("appended line does not read back", line.text);
      if (scratch.index.FindRecord(fallback) == 0) Fail("appended record not in the index", "");
    }
  }
  return 0;
}
