#include "engine/decision.h"

#include <cstring>
#include <optional>

#include "engine/checksum_database.h"
#include "engine/database.h"
#include "engine/index.h"
#include "platform/file.h"

namespace kyt {
namespace {


bool SameContent(FileHandle& first, FileHandle& second) {
  uint64_t first_device = 0, first_inode = 0, second_device = 0, second_inode = 0;
  if (!first.Identity(&first_device, &first_inode) || !second.Identity(&second_device, &second_inode))
    return false;
  if (first_device == second_device && first_inode == second_inode) return false;
  static thread_local char a[65536];
  static thread_local char b[65536];
  bool compared_any = false;  // two empty files never count as identical
  for (;;) {
    int error = 0;
    long got_a = first.ReadFull(a, sizeof a, &error);
    long got_b = second.ReadFull(b, sizeof b, &error);
    if (got_a < 0 || got_b < 0 || got_a != got_b) return false;
    if (got_a == 0) return compared_any;  // both at their end
    if (std::memcmp(a, b, static_cast<size_t>(got_a)) != 0) return false;
    compared_any = true;
    if (got_a < static_cast<long>(sizeof a)) return true;  // both at their end
  }
}

Verdict OfKind(Verdict::Kind kind) {
  Verdict verdict;
  verdict.kind = kind;
  return verdict;
}

Verdict Unreadable(int error) {
  Verdict verdict = OfKind(Verdict::Kind::kUnreadable);
  verdict.error = error;
  return verdict;
}

Verdict New(const ChecksumRecord& record, uint64_t identity) {
  Verdict verdict = OfKind(Verdict::Kind::kNew);
  verdict.record = record;
  verdict.identity = identity;
  return verdict;
}

// A new file whose first block `reader` holds: the checksum goes on from
// there. The file's size is the low 32 bits of its length.
Verdict NewOpenedFile(const FileEntry& file, FileChecksummer& reader) {
  int error = 0;
  uint32_t crc = 0;
  int32_t head_sum = reader.HeadSum();
  if (!reader.FinishCrc(&crc, &error)) return Unreadable(error);
  return New({static_cast<int32_t>(static_cast<uint32_t>(file.size)), crc, head_sum}, reader.Identity());
}

bool IsRunFileOpened(const RunContext& context, const FileChecksummer& reader) {
  return context.run_files.HasFile(reader.stat().device, reader.stat().inode);
}

// Reads the first block of the file, opening it unless the walk did.
// Returns the verdict when the file goes no further: unreadable, or one of
// the run's own files (closed unread); nothing when the block is read.
std::optional<Verdict> ReadFirstBlock(const RunContext& context, const FileEntry& file, FileChecksummer& reader,
                                      bool whole_file) {
  int error = 0;
  if (!file.opened) {
    if (!reader.OpenFileAt(file.directory_fd, file.name, &error)) return Unreadable(error);
    if (IsRunFileOpened(context, reader)) {
      reader.Close();
      return OfKind(Verdict::Kind::kOwnFile);
    }
  }
  if (!reader.ReadFirstBlock(&error, whole_file)) return Unreadable(error);
  return std::nullopt;
}

Verdict NewFile(const RunContext& context, const FileEntry& file, FileChecksummer& reader) {
  if (!context.settings.add) {
    reader.Close();
    return OfKind(Verdict::Kind::kNothing);
  }
  // A new file is read whole: one large first read.
  if (std::optional<Verdict> stop = ReadFirstBlock(context, file, reader, /*whole_file=*/true)) return *stop;
  return NewOpenedFile(file, reader);
}

// Only a full path names an original: a stand-in line's name, or the
// creation line's text, must never be opened against the current directory.
bool IsFullPath(const std::string& name) { return !name.empty() && name[0] == '/'; }

// A duplicate is deleted only when the original that its line names is
// there: a regular file (not a link) of the record's size, and another file
// than the duplicate (another device or inode; the same file reached
// through a second mount, or a hard link, is no copy).
KeepReason CheckOriginal(const std::string& original, const ChecksumRecord& record, const FileStat& duplicate) {
  if (!IsFullPath(original)) return KeepReason::kOriginalUnknown;
  FileStat found;
  if (KindOfEntry(original, &found) != PathKind::kRegular ||
      static_cast<int32_t>(static_cast<uint32_t>(found.size)) != record.size)
    return KeepReason::kOriginalMissing;
  if (found.device == duplicate.device && found.inode == duplicate.inode) return KeepReason::kSameFile;
  return KeepReason::kNone;
}

}  // namespace

bool CompareFiles(const std::string& first, const std::string& second) {
  if (!IsFullPath(first) || !IsFullPath(second)) return false;
  int error = 0;
  FileHandle a = OpenRegularForReading(first, &error);
  FileHandle b = OpenRegularForReading(second, &error);
  return a.IsOpen() && b.IsOpen() && SameContent(a, b);
}

bool CompareFilesAt(int directory_fd, const std::string& name, const std::string& second) {
  if (name.empty() || !IsFullPath(second)) return false;
  int error = 0;
  FileHandle a = OpenRegularForReadingAt(directory_fd, name, &error);
  FileHandle b = OpenRegularForReading(second, &error);
  return a.IsOpen() && b.IsOpen() && SameContent(a, b);
}

// Reads the line of record n and fills in the duplicate's original: with FC
// the comparison, with File and Del whether the original is there.
static void LookUpOriginal(RunContext& context, const FileEntry& file, const FileChecksummer& reader,
                           Verdict* verdict) {
  const RunSettings& settings = context.settings;
  const int32_t n = verdict->number;
  NameLineResult line = context.database->ReadLine(n);
  OriginalLine& original = verdict->original;
  if (!line.reached) {
    original.state = line.unavailable ? OriginalLine::State::kUnavailable : OriginalLine::State::kNotReached;
    original.lines_read = line.lines_read;
    verdict->keep = KeepReason::kOriginalUnknown;
    return;
  }
  if (!NameLineMatchesRecord(line.text, n, verdict->record)) {
    // The filename database is out of step with the checksum database: its
    // line names another file, which must neither protect nor condemn this one.
    original.state = OriginalLine::State::kOutOfStep;
    verdict->keep = KeepReason::kOriginalUnknown;
    return;
  }
  NameLine parsed = ParseNameLine(line.text, n);
  original.state = OriginalLine::State::kFound;
  original.name = std::move(parsed.name);
  original.details = std::move(parsed.details);
  original.machine = std::move(line.machine);
  // With File, a duplicate whose original's line holds its own name is that
  // original itself: neither reported nor deleted. A path on another
  // machine names another file.
  const std::string line_text = n == 1 ? original.name : original.name + ", " + original.details;
  verdict->same_path =
      settings.file && original.machine.empty() && line_text.find(file.full_name) != std::string::npos;
  if (original.name == kStandInName) {
    verdict->keep = KeepReason::kOriginalUnknown;  // its line was lost and given back without a name
  } else if (!original.machine.empty()) {
    // Another machine's file can be neither checked nor compared from here.
    if (settings.fc) {
      verdict->withdrawn = true;
    } else {
      verdict->keep = KeepReason::kOtherMachine;
    }
  } else if (settings.fc) {
    verdict->identical = CompareFilesAt(file.directory_fd, file.name, original.name);
    verdict->withdrawn = !verdict->identical;
  } else if (settings.del) {
    verdict->keep = CheckOriginal(original.name, verdict->record, reader.stat());
  }
}

Verdict DecideFile(RunContext& context, const FileEntry& file, FileChecksummer& reader) {
  const RunSettings& settings = context.settings;
  const ChecksumIndex& index = *context.index;
  if (context.run_files.HasName(file.full_name) || (file.opened && IsRunFileOpened(context, reader))) {
    reader.Close();
    return OfKind(Verdict::Kind::kOwnFile);
  }

  const auto size = static_cast<int32_t>(static_cast<uint32_t>(file.size));
  if (!index.SizeMaybeKnown(size) || index.FirstPosition(size) == kNoRecord) return NewFile(context, file, reader);

  if (std::optional<Verdict> stop = ReadFirstBlock(context, file, reader, /*whole_file=*/false)) return *stop;
  const int32_t head_sum = reader.HeadSum();
  if (!index.HeadMaybeKnown(head_sum)) {
    if (settings.add) return NewOpenedFile(file, reader);
    reader.Close();
    return OfKind(Verdict::Kind::kNothing);
  }
  uint32_t crc = 0;
  int error = 0;
  if (!reader.FinishCrc(&crc, &error)) return Unreadable(error);
  const ChecksumRecord record{size, crc, head_sum};
  const int32_t n = index.CrcMaybeKnown(crc) ? index.FindRecord(record) : 0;
  if (n == 0) return settings.add ? New(record, reader.Identity()) : OfKind(Verdict::Kind::kNothing);
  // The very file this run added, met again under a new name: no duplicate.
  if (context.database->IsAppendedFile(n - 1, reader.Identity())) return OfKind(Verdict::Kind::kNothing);

  Verdict verdict = OfKind(Verdict::Kind::kDuplicate);
  verdict.record = record;
  verdict.number = n;
  if (settings.file || settings.fc) LookUpOriginal(context, file, reader, &verdict);
  return verdict;
}

}  // namespace kyt
