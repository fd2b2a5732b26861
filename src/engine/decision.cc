#include "engine/decision.h"

#include <cstring>

#include "console/format.h"
#include "console/output.h"
#include "engine/database.h"
#include "engine/index.h"
#include "engine/name_lines.h"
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

void WarnUnreadable(RunContext& context, const std::string& full_name, int error) {
  context.out->ClearToEndOfLine();
  context.out->Message(std::string(kBullet) + "WARNING: Can not read file " + full_name +
                       "! Code=" + std::to_string(error));
}

// Appends a new file; a failure is reported, not counted.
void AddFile(RunContext& context, const FileEntry& file, const ChecksumRecord& record, uint64_t identity) {
  std::string reason;
  if (!AppendRecord(context, file.full_name, record, &reason, identity)) {
    context.out->ClearToEndOfLine();
    context.out->Message(CanNotAddMessage(file.full_name, reason));
  }
}

// Adds a new file whose first block `reader` holds: the checksum goes on
// from there. The file's size is the low 32 bits of its length.
void AddOpenedFile(RunContext& context, const FileEntry& file, FileChecksummer& reader) {
  int error = 0;
  uint32_t crc = 0;
  int32_t head_sum = reader.HeadSum();
  if (!reader.FinishCrc(&crc, &error)) return WarnUnreadable(context, file.full_name, error);
  AddFile(context, file, {static_cast<int32_t>(static_cast<uint32_t>(file.size)), crc, head_sum},
          reader.Identity());
}

bool IsRunFileOpened(const RunContext& context, const FileChecksummer& reader) {
  return context.run_files.HasFile(reader.stat().device, reader.stat().inode);
}

enum class FirstBlock { kRead, kUnreadable, kRunFile };

// Reads the first block of the file, opening it unless the walk did. A
// file that proves to be one of the run's own is closed unread.
FirstBlock ReadFirstBlock(const RunContext& context, const FileEntry& file, FileChecksummer& reader,
                          int* error, bool whole_file) {
  if (!file.opened) {
    if (!reader.OpenFileAt(file.directory_fd, file.name, error)) return FirstBlock::kUnreadable;
    if (IsRunFileOpened(context, reader)) {
      reader.Close();
      return FirstBlock::kRunFile;
    }
  }
  return reader.ReadFirstBlock(error, whole_file) ? FirstBlock::kRead : FirstBlock::kUnreadable;
}

void AddNewFile(RunContext& context, const FileEntry& file, FileChecksummer& reader) {
  if (!context.settings.add) {
    reader.Close();
    return;
  }
  int error = 0;
  // A new file is read whole: one large first read.
  switch (ReadFirstBlock(context, file, reader, &error, /*whole_file=*/true)) {
    case FirstBlock::kRead:
      return AddOpenedFile(context, file, reader);
    case FirstBlock::kUnreadable:
      return WarnUnreadable(context, file.full_name, error);
    case FirstBlock::kRunFile:
      return;
  }
}

// Why a duplicate that Del would delete is kept.
enum class KeepReason { kNone, kOriginalUnknown, kOriginalMissing, kSameFile };

std::string KeptMark(KeepReason reason) {
  switch (reason) {
    case KeepReason::kOriginalUnknown:
      return " (kept: original unknown)";
    case KeepReason::kOriginalMissing:
      return " (kept: original missing)";
    case KeepReason::kSameFile:
      return " (kept: same file)";
    case KeepReason::kNone:
      break;
  }
  return "";
}

// A duplicate is deleted only when the original that its line names is
// there: a regular file (not a link) of the record's size, and another file
// than the duplicate (another device or inode; the same file reached
// through a second mount, or a hard link, is no copy).
KeepReason CheckOriginal(const std::string& original, const ChecksumRecord& record, const FileStat& duplicate) {
  if (original.empty() || original[0] != '/') return KeepReason::kOriginalUnknown;
  FileStat found;
  if (KindOfEntry(original, &found) != PathKind::kRegular ||
      static_cast<int32_t>(static_cast<uint32_t>(found.size)) != record.size)
    return KeepReason::kOriginalMissing;
  if (found.device == duplicate.device && found.inode == duplicate.inode) return KeepReason::kSameFile;
  return KeepReason::kNone;
}

std::string OriginalColumn(const std::string& name) {
  std::string column = ShortenPath(name, 41) + std::string(34, ' ');
  return FirstCharacters(column, 41);
}

}  // namespace

// Only a full path names an original: a stand-in line's name, or the
// creation line's text, must never be opened against the current directory.
static bool IsFullPath(const std::string& name) { return !name.empty() && name[0] == '/'; }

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

std::string DecideFile(RunContext& context, const FileEntry& file, FileChecksummer& reader) {
  const RunSettings& settings = context.settings;
  const ChecksumIndex& index = *context.index;
  if (context.run_files.HasName(file.full_name) || (file.opened && IsRunFileOpened(context, reader))) {
    reader.Close();
    return "";
  }

  const auto size = static_cast<int32_t>(static_cast<uint32_t>(file.size));
  if (!index.SizeMaybeKnown(size) || index.FirstPosition(size) == kNoRecord) {
    AddNewFile(context, file, reader);
    return "";
  }

  int error = 0;
  switch (ReadFirstBlock(context, file, reader, &error, /*whole_file=*/false)) {
    case FirstBlock::kRead:
      break;
    case FirstBlock::kUnreadable:
      WarnUnreadable(context, file.full_name, error);
      return "";
    case FirstBlock::kRunFile:
      return "";
  }
  int32_t head_sum = reader.HeadSum();
  if (!index.HeadMaybeKnown(head_sum)) {
    if (settings.add) {
      AddOpenedFile(context, file, reader);
    } else {
      reader.Close();
    }
    return "";
  }
  uint32_t crc = 0;
  if (!reader.FinishCrc(&crc, &error)) {
    WarnUnreadable(context, file.full_name, error);
    return "";
  }
  const ChecksumRecord record{size, crc, head_sum};
  int32_t n = index.CrcMaybeKnown(crc) ? index.FindRecord(record) : 0;
  if (n == 0) {
    if (settings.add) AddFile(context, file, record, reader.Identity());
    return "";
  }
  // The very file this run added, met again under a new name: no duplicate.
  if (index.IsAppendedFile(n - 1, reader.Identity())) return "";

  const std::string sums = TrimLeft(GroupThousands(size)) + ", CRC=" + HexDigits(crc, 8);
  std::string report = settings.file ? sums + ", DUP:" + GroupThousands(n)
                                      : "DUP:" + GroupThousands(n) + ", " + sums;
  bool withdrawn = false;
  KeepReason keep = KeepReason::kNone;
  std::string line_text;  // the original's line, for the same-path rule
  if (settings.file || settings.fc) {
    WritePendingAppends(context);  // line n may be waiting to be written
    NameLineResult line = context.name_lines != nullptr ? context.name_lines->Read(settings.list_name, n)
                                                        : ReadNameLine(settings.list_name, n);
    report += "\n ->  ";
    if (!line.reached) {
      report += "File Access Error! Line:" + GroupThousands(line.lines_read);
      keep = KeepReason::kOriginalUnknown;
    } else if (!NameLineMatchesRecord(line.text, n, record)) {
      // The filename database is out of step with the checksum database:
      // its line names another file, which must neither protect nor
      // condemn this one.
      report += "Filename database out of step! Line:" + GroupThousands(n);
      keep = KeepReason::kOriginalUnknown;
    } else {
      NameLine original = ParseNameLine(line.text, n);
      line_text = n == 1 ? original.name : original.name + ", " + original.details;
      if (settings.file_short) {
        report += original.name;
      } else {
        report += OriginalColumn(original.name) + original.details;
      }
      if (original.name == kStandInName) {
        keep = KeepReason::kOriginalUnknown;  // its line was lost and given back without a name
      } else if (settings.fc) {
        if (CompareFilesAt(file.directory_fd, file.name, original.name)) {
          report += "(1:1)";
        } else {
          report.clear();
          withdrawn = true;
        }
      } else if (settings.del) {
        keep = CheckOriginal(original.name, record, reader.stat());
      }
    }
  }
  // With File, a duplicate whose original's line holds its own name is that
  // original itself: neither reported nor deleted.
  const bool same_path = settings.file && line_text.find(file.full_name) != std::string::npos;
  if (settings.del && !withdrawn && !same_path) {
    if (keep != KeepReason::kNone) {
      report += KeptMark(keep);
    } else if (RemoveFileAt(file.directory_fd, file.name, &error)) {
      ++context.counters.files_deleted;
    } else {
      context.out->ClearToEndOfLine();
      context.out->Message(std::string(kBullet) + "ERROR: Can not delete " + file.full_name + "! Code=" +
                           std::to_string(error));
    }
  }
  if (same_path) report.clear();
  return report;
}

}  // namespace kyt
