// Fuzzes the database load with its name-line reading. The input builds a
// checksum database and its filename database in a scratch directory:
//   byte 0      flags: 1 Add set, 2 checksum database missing, 4 filename
//               database missing, 8 append a record after the load,
//               16 the name-line forms only, without files (fast),
//               32 a first line so long that the lines after it land
//               around the end of the first read block: 64 KiB (the
//               blocks lines are scanned in), or with 64 and 128 also set
//               1 MiB (the longest tail a repair reads; the fresh buffers
//               of such a read make the input ten times dearer, so it is
//               asked for less often)
//   bytes 1-2   length L of the checksum database (little-endian)
//   L bytes     the checksum database
//   the rest    the filename database
// The run loads them, reads name lines, brings the files in step and
// round-trips names (the filename database's lines and its whole text)
// through the name-line form.
//
// An input costs well under a millisecond: the scratch files, the index
// and every buffer of a whole file are kept from input to input (a fresh
// page costs more than a whole small input under the sanitizers), and the
// index is reset after each input, so that nothing of one input is left
// for the next.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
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

// A file's content, or nothing when it is missing.
struct Content {
  bool exists = false;
  std::string bytes;
};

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
  // The filler of the long first line, and the files as read, kept so
  // that their memory is had once.
  std::string filler;
  Content database_before, list_before, database_after, list_after, reread;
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

// Writes the pieces one after the other, or removes the file when it is to
// be missing. The file is written over where it is, not made anew: its
// pages stay with it from input to input.
void WriteOrRemove(const std::string& path, std::initializer_list<std::string_view> pieces, bool missing) {
  if (missing) {
    RemoveFile(path).IgnoreError();
    return;
  }
  StatusOr<FileHandle> file = OpenForUpdate(path);
  if (!file.ok()) Fail("cannot open", path);
  uint64_t offset = 0;
  for (std::string_view piece : pieces) {
    if (!file->WriteAt(piece.data(), piece.size(), offset).ok()) Fail("cannot write", path);
    offset += piece.size();
  }
  if (!file->Truncate(offset).ok()) Fail("cannot cut", path);
}

// Reads the file into `content`, whose memory is kept.
void Read(const std::string& path, Content* content) {
  content->bytes.clear();
  StatusOr<FileHandle> file = OpenRegularForReading(path);
  content->exists = file.ok() || FileExists(path);
  if (!content->exists) return;
  if (!file.ok()) Fail("cannot open", path);
  const int64_t size = file->Size();
  if (size < 0) Fail("cannot size", path);
  content->bytes.resize(static_cast<size_t>(size));
  const StatusOr<size_t> got = file->ReadAt(content->bytes.data(), content->bytes.size(), 0);
  if (!got.ok() || *got != content->bytes.size()) Fail("cannot read", path);
}

// The filename database as lines, each a view into its text: complete ones,
// then an unfinished one when text follows the last line end. One trailing
// '\r' is no part of a line.
struct Lines {
  std::vector<std::string_view> lines;
  size_t complete = 0;
};
Lines SplitLines(std::string_view text) {
  Lines result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool complete = end != std::string_view::npos;
    if (!complete) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    result.lines.push_back(line);
    if (complete) ++result.complete;
    start = end + 1;
  }
  return result;
}

ChecksumRecord RecordAt(const std::string& database, size_t index) {
  return DecodeRecord(reinterpret_cast<const uint8_t*>(database.data()) + index * kRecordSize);
}

// A name line read through `reader` against the plain reading of the file
// (`lines`, its lines).
NameLineResult CheckReadNameLine(NameLineIndex& reader, const std::string& list_name, const Content& list,
                                 const Lines& lines, int64_t n) {
  NameLineResult result = reader.Read(list_name, n);
  if (!list.exists) {
    if (result.reached != (n == 1) || !result.text.empty()) Fail("line of a missing file", std::to_string(n));
    return result;
  }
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

// True when the repair only ended the unfinished last line of `before`:
// the file after is that text and a line end (and maybe lines after it).
bool TailWasEnded(const std::string& before, const std::string& after) {
  if (before.empty() || before.back() == '\n' || after.size() < before.size() + 2) return false;
  return after.compare(0, before.size(), before) == 0 && after.compare(before.size(), 2, "\r\n") == 0;
}

// After a repair there are as many whole lines as whole records, and
// nothing follows the last line end. Where the repair made the last pair,
// giving back the last record from the sums of the last line or the last
// line for the last record, a last line after the first that carries sums
// carries those of the last record. (Carries, as the repair reads them: a
// line written otherwise than kyt writes it, "0.234.567" for a size, gives
// back the record of its sums without naming it in kyt's own form. Line 1,
// the creation line, is paired with record 1 by its place, whatever that
// record holds.) A last line and a last record that were both there before
// the repair, the line whole or only without its line end, are left as
// they stood even when they disagree: the repair cannot tell which of the
// two is wrong and drops nothing whole, and a lookup takes no name from a
// line that does not carry its record's sums.
void CheckInStep(const Content& database_before, const Content& list_before, size_t whole_lines_before,
                 const Content& database, const Content& list, const Lines& lines) {
  const size_t records = database.bytes.size() / kRecordSize;
  if (lines.complete != lines.lines.size() || lines.complete != records)
    Fail("repair left the files out of step", std::to_string(records) + " / " + std::to_string(lines.complete));
  if (records < 2) return;
  const size_t records_before = database_before.bytes.size() / kRecordSize;
  const size_t lines_before = whole_lines_before + (TailWasEnded(list_before.bytes, list.bytes) ? 1 : 0);
  const bool last_pair_made = records > records_before || records > lines_before;
  if (!last_pair_made) return;
  const int64_t last = static_cast<int64_t>(records);
  ChecksumRecord carried;
  if (RecordFromLine(lines.lines.back(), last, &carried) && !(carried == RecordAt(database.bytes, records - 1)))
    Fail("repair kept a last line that does not carry its record", lines.lines.back());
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
  std::vector<std::string_view> names = SplitLines(list_bytes).lines;
  names.push_back(list_bytes);
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    CheckRoundTrip(names[i], input_record(i), 2 + static_cast<int64_t>(i));
    // The line as it stands in the file, against the record of its number.
    const int64_t line_number = 1 + static_cast<int64_t>(i);
    const NameLine parsed = ParseNameLine(names[i], line_number);
    if (line_number >= 2 && NameLineMatchesRecord(names[i], line_number, input_record(i)))
      CheckRoundTrip(parsed.name, input_record(i), line_number);
  }
  if ((flags & 16) != 0) return 0;

  WriteOrRemove(scratch.database, {database_bytes}, database_missing);
  const bool long_first_line = (flags & 32) != 0;
  if (long_first_line) {
    // The input's lines land around the end of the first block, after a
    // creation line that fills the rest of it.
    const size_t block = (flags & 0xE0) == 0xE0 ? size_t{1} << 20 : size_t{64} << 10;
    const std::string creation = CreationLine("");
    const size_t filler = block - 2 - size % 128 - creation.size();
    if (scratch.filler.empty()) scratch.filler.assign(size_t{1} << 20, 'x');
    WriteOrRemove(scratch.list, {creation, std::string_view(scratch.filler).substr(0, filler), "\r\n", list_bytes},
                  list_missing);
  } else {
    WriteOrRemove(scratch.list, {list_bytes}, list_missing);
  }
  const Content& database_before = scratch.database_before;
  const Content& list_before = scratch.list_before;
  Read(scratch.database, &scratch.database_before);
  Read(scratch.list, &scratch.list_before);

  // The index is kept for the next input, emptied: declared before the
  // owner, it is reset after the owner is gone.
  struct ResetAfterInput {
    ChecksumIndex& index;
    ~ResetAfterInput() { index.Reset(); }
  } reset_after_input{scratch.index};
  FilePairDatabase owner(scratch.database, scratch.list, scratch.index);
  owner.ReportTo(scratch.printer.get());
  const int64_t loaded = owner.Load(add, {}).records;

  const Content& database = scratch.database_after;
  const Content& list = scratch.list_after;
  Read(scratch.database, &scratch.database_after);
  Read(scratch.list, &scratch.list_after);
  const Lines lines = SplitLines(list.bytes);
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
    if (database.bytes != std::string(kRecordSize, '\0')) Fail("created database", database.bytes);
    if (lines.lines.size() != 1 || lines.complete != 1 || !NameLineMatchesRecord(lines.lines[0], 1, ChecksumRecord{}))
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
    CheckInStep(database_before, list_before, lines_before.complete, database, list, lines);
    if (database.bytes.size() / kRecordSize < std::max(records_before, lines_before.complete))
      Fail("repair dropped records or lines", "");
  }

  // Name lines, against the plain reading of the file, and the index. One
  // reader for the input, as a run keeps one: the first read indexes the
  // whole file, the later ones read the lines it found. It asks at every
  // read whether the name still names the file it indexed, so that it
  // does not depend on the clock. A long first line, the filler, is read
  // back only when the input picks it: a fresh buffer of its length costs
  // more than the rest of the input.
  NameLineIndex reader(/*identity_check_seconds=*/0);
  const auto line_count = static_cast<int64_t>(lines.lines.size());
  const int64_t picked = data[1] % (line_count + 3);
  std::vector<int64_t> wanted = {1, loaded, loaded + 1, picked};
  if (long_first_line && picked != 1) std::erase(wanted, 1);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (int64_t n : wanted) {
    NameLineResult line = CheckReadNameLine(reader, scratch.list, list, lines, n);
    if (n < 1 || n > loaded) continue;
    const ChecksumRecord record = RecordAt(database.bytes, static_cast<size_t>(n - 1));
    const int32_t found = scratch.index.FindRecord(record);
    if (found < 1 || found > n || !(RecordAt(database.bytes, static_cast<size_t>(found - 1)) == record))
      Fail("index does not find the earliest equal record", std::to_string(n));
    if (line.reached && n >= 2 && NameLineMatchesRecord(line.text, n, record))
      CheckRoundTrip(ParseNameLine(line.text, n).name, record, n);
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
    Read(scratch.database, &scratch.reread);
    if (scratch.reread.bytes != database.bytes) Fail("second repair changed the checksum database", "");
    Read(scratch.list, &scratch.reread);
    if (scratch.reread.bytes != list.bytes) Fail("second repair changed the filename database", "");
  }

  // An appended record's line reads back as its name, when the files were
  // in step: the reader indexes only what was appended since its last read.
  if (append && database.exists && list.exists && loaded > 0) {
    const bool in_step = lines.complete == lines.lines.size() && lines.complete == static_cast<size_t>(loaded);
    const std::string name(names.front());
    if (Status appended = owner.Append(name, fallback, 0); !appended.ok())
      Fail("append failed", std::to_string(appended.code()));
    owner.ReleaseLock(0, /*hold=*/0);
    if (in_step) {
      NameLineResult line = reader.Read(scratch.list, loaded + 1);
      if (!line.reached || ParseNameLine(line.text, loaded + 1).name != name ||
          !NameLineMatchesRecord(line.text, loaded + 1, fallback))
        Fail("appended line does not read back", line.text);
      if (scratch.index.FindRecord(fallback) == 0) Fail("appended record not in the index", "");
    }
  }
  return 0;
}
