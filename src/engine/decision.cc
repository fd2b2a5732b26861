#include "engine/decision.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/checksum_database.h"
#include "engine/content_lookup.h"
#include "engine/database.h"
#include "engine/index.h"
#include "engine/known_hashes.h"
#include "platform/yara_rules.h"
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
    // A read that fails proves nothing: the files count as different.
    const StatusOr<size_t> got_a = first.ReadFull(a, sizeof a);
    const StatusOr<size_t> got_b = second.ReadFull(b, sizeof b);
    if (!got_a.ok() || !got_b.ok() || *got_a != *got_b) return false;
    if (*got_a == 0) return compared_any;  // both at their end
    if (std::memcmp(a, b, *got_a) != 0) return false;
    compared_any = true;
    if (*got_a < sizeof a) return true;  // both at their end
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

Verdict New(const ChecksumRecord& record, const FileStat& stat) {
  Verdict verdict = OfKind(Verdict::Kind::kNew);
  verdict.record = record;
  verdict.stat = stat;
  verdict.identity = IdentityKey(stat);
  return verdict;
}

bool SizeMayBeKnown(const ChecksumIndex& index, int32_t size) {
  return index.SizeMaybeKnown(size) && index.FirstPosition(size) != kNoRecord;
}

FileRead ReadFailed(const FileStat& stat, int error) {
  FileRead read;
  read.state = FileRead::State::kUnreadable;
  read.stat = stat;
  read.error = error;
  return read;
}

// Goes on from the first block that `reader` holds to the file's checksum,
// and its SHA-256: with Add or a known list for every file, otherwise only
// for a file whose key the index holds (read a second time; most are ruled
// out by then).
FileRead Summed(const ReadRules& rules, const FileStat& stat, FileChecksummer& reader) {
  FileRead read;
  read.stat = stat;
  read.head_sum = reader.HeadSum();
  // With Add or a known list every file needs its hash; so does every file
  // read against a partial index, which a reader may not ask for the key.
  const bool hash_every_file = rules.add || rules.known != nullptr || rules.index->partial();
  const StatusOr<uint32_t> crc = reader.FinishCrc(hash_every_file ? HashPlan::kWhileReading : HashPlan::kOnRequest);
  if (!crc.ok()) {
    read.state =
        crc.code() == FileChecksummer::kStoppedError ? FileRead::State::kStopped : FileRead::State::kUnreadable;
    read.error = crc.code();
    return read;
  }
  read.crc = *crc;
  read.findings = reader.TakeFindings();
  const ChecksumRecord record{RecordSizeOf(static_cast<uint64_t>(stat.size)), read.crc, read.head_sum};
  if (!reader.hashed() && rules.index->FindRecord(record) != 0) {
    const StatusOr<Sha256Digest> sha256 = reader.HashOnRequest();
    if (!sha256.ok()) {
      read.state = FileRead::State::kUnreadable;
      read.error = sha256.code();
      return read;
    }
  }
  reader.Close();
  if (reader.hashed()) read.sha256 = reader.sha256();
  read.state = FileRead::State::kSummed;
  return read;
}

// A file read whole, looked up in the known list when there is one.
FileRead LookedUp(const ReadRules& rules, FileRead read) {
  if (rules.known != nullptr && read.state == FileRead::State::kSummed)
    read.known = read.sha256 && rules.known->Contains(*read.sha256);
  return read;
}

FileRead RuledOut(const FileStat& stat, FileChecksummer& reader) {
  reader.Close();
  FileRead read;
  read.state = FileRead::State::kRuledOut;
  read.stat = stat;
  return read;
}

// Only a full path names an original: a stand-in line's name, or the
// creation line's text, must never be opened against the current directory.
bool IsFullPath(const std::string& name) { return !name.empty() && name[0] == '/'; }

// A duplicate is deleted only when the original that its line names is
// there: a regular file (not a link) of the duplicate's size, whole sizes
// compared (the record keeps only the low 32 bits, which a file 4 GiB
// longer shares), and another file than the duplicate (another device or
// inode; the same file reached through a second mount, or a hard link, is
// no copy). Its content is not read: only FC proves it.
KeepReason CheckOriginal(const std::string& original, const FileStat& duplicate) {
  if (!IsFullPath(original)) return KeepReason::kOriginalUnknown;
  FileStat found;
  const StatusOr<PathKind> kind = KindOfEntry(original, &found);
  if (!kind.ok() && kind.code() == ENAMETOOLONG) return KeepReason::kOriginalPathTooLong;
  // An original that cannot be looked at counts as missing.
  if (!kind.ok() || *kind != PathKind::kRegular || found.size != duplicate.size)
    return KeepReason::kOriginalMissing;
  if (found.device == duplicate.device && found.inode == duplicate.inode) return KeepReason::kSameFile;
  return KeepReason::kNone;
}

}  // namespace

bool CompareFiles(const std::string& first, const std::string& second) {
  if (!IsFullPath(first) || !IsFullPath(second)) return false;
  // A file that cannot be opened is compared to nothing.
  StatusOr<FileHandle> a = OpenRegularForReading(first);
  StatusOr<FileHandle> b = OpenRegularForReading(second);
  return a.ok() && b.ok() && SameContent(*a, *b);
}

bool CompareFilesAt(int directory_fd, const std::string& name, const std::string& second) {
  if (name.empty() || !IsFullPath(second)) return false;
  // A file that cannot be opened is compared to nothing.
  StatusOr<FileHandle> a = OpenRegularForReadingAt(directory_fd, name);
  StatusOr<FileHandle> b = OpenRegularForReading(second);
  return a.ok() && b.ok() && SameContent(*a, *b);
}

// Reads the line of record n, whose key is `record`: the original it names.
static OriginalLine ReadOriginal(ChecksumDatabase& database, int32_t n, const ChecksumRecord& record) {
  NameLineResult line = database.ReadLine(n);
  OriginalLine original;
  if (!line.reached) {
    original.state = line.unavailable ? OriginalLine::State::kUnavailable : OriginalLine::State::kNotReached;
    original.lines_read = line.lines_read;
    return original;
  }
  if (!NameLineMatchesRecord(line.text, n, record)) {
    // The filename database is out of step with the checksum database: its
    // line names another file, which must neither protect nor condemn this one.
    original.state = OriginalLine::State::kOutOfStep;
    return original;
  }
  NameLine parsed = ParseNameLine(line.text, n);
  original.state = OriginalLine::State::kFound;
  original.name = std::move(parsed.name);
  original.details = std::move(parsed.details);
  original.machine = std::move(line.machine);
  return original;
}

// Reads the line of record n and fills in the duplicate's original: with FC
// the comparison, with File whether the original is there (and, for a
// record without a hash, that it is this file's content), which decides
// whether Del deletes the duplicate and, without Del, what it would do.
static void LookUpOriginal(const DecisionSources& sources, const FileEntry& file, const FileStat& stat,
                           Verdict* verdict) {
  const RunSettings& settings = sources.settings;
  const int32_t n = verdict->number;
  verdict->original = ReadOriginal(sources.database, n, verdict->record);
  OriginalLine& original = verdict->original;
  if (original.state != OriginalLine::State::kFound) {
    verdict->keep = KeepReason::kOriginalUnknown;
    return;
  }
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
  } else {
    // Checked with Del or without: a run without Del tells what Del would do.
    verdict->keep = CheckOriginal(original.name, stat);
    // A record without a hash knows its content by the key alone, which a
    // forged file can share: the original, read whole, must be this file.
    if (verdict->keep == KeepReason::kNone && !verdict->hashed &&
        !CompareFilesAt(file.directory_fd, file.name, original.name))
      verdict->keep = KeepReason::kNotIdentical;
  }
}

// The line names this very file by its path, on this machine.
static bool IsOwnOriginal(const OriginalLine& original, const FileEntry& file) {
  return original.state == OriginalLine::State::kFound && original.machine.empty() &&
         original.name == file.full_name;
}

// Without File or FC the line of record n is read only to learn whether
// the duplicate is the very file the record stands for: under its own
// path it is no duplicate; through another path (a hard link, a second
// mount) it is kept as the same file. Nothing else is checked: a line that
// cannot be read, names another file or lies on another machine leaves the
// duplicate as it is, and whether an original is there is never looked at.
// The line stays in the verdict only when it decided something, so that an
// ordinary duplicate is reported as without the line.
static void LookUpOwnFile(const DecisionSources& sources, const FileEntry& file, const FileStat& stat,
                          Verdict* verdict) {
  OriginalLine original = ReadOriginal(sources.database, verdict->number, verdict->record);
  if (original.state != OriginalLine::State::kFound || !original.machine.empty()) return;
  if (IsOwnOriginal(original, file)) {
    verdict->same_path = true;
  } else if (CheckOriginal(original.name, stat) == KeepReason::kSameFile) {
    verdict->keep = KeepReason::kSameFile;
  } else {
    return;
  }
  verdict->original = std::move(original);
}

ChecksumRecord RecordOfRead(const FileRead& read) {
  return {RecordSizeOf(static_cast<uint64_t>(read.stat.size)), read.crc, read.head_sum};
}

ReadExtent ExtentToRead(const ReadRules& rules, uint64_t size) {
  if (rules.add || rules.known != nullptr || rules.index->partial()) return ReadExtent::kWhole;
  if (rules.scan_rules != nullptr && size <= rules.scan_rules->SizeLimit()) return ReadExtent::kWhole;
  return SizeMayBeKnown(*rules.index, RecordSizeOf(size)) ? ReadExtent::kHeadFirst : ReadExtent::kNone;
}

FileRead ReadForDecision(const ReadRules& rules, OpenedFile opened, FileChecksummer& reader) {
  const FileStat& stat = opened.stat;
  if (!opened.handle.IsOpen()) return ReadFailed(stat, opened.status.code());
  if (rules.run_files->HasFile(stat.device, stat.inode)) {
    FileRead own;
    own.state = FileRead::State::kOwnFile;
    own.stat = stat;
    return own;
  }
  const uint64_t file_size = static_cast<uint64_t>(stat.size);
  switch (ExtentToRead(rules, file_size)) {
    case ReadExtent::kNone: {
      FileRead read;
      read.state = FileRead::State::kRuledOut;
      read.stat = stat;
      return read;
    }
    case ReadExtent::kWhole:
      // One large first read.
      if (Status begun = reader.Begin(std::move(opened.handle), file_size, ReadPlan::kWhole); !begun.ok())
        return ReadFailed(stat, begun.code());
      return LookedUp(rules, Summed(rules, stat, reader));
    case ReadExtent::kHeadFirst:
      break;
  }
  if (Status begun = reader.Begin(std::move(opened.handle), file_size, ReadPlan::kHeadFirst); !begun.ok())
    return ReadFailed(stat, begun.code());
  if (!rules.index->HeadMaybeKnown(reader.HeadSum())) return RuledOut(stat, reader);
  return LookedUp(rules, Summed(rules, stat, reader));
}

// DecideRead without the findings.
static Verdict DecideSums(const DecisionSources& sources, const FileEntry& file, const FileRead& read) {
  const RunSettings& settings = sources.settings;
  const ChecksumIndex& index = sources.index;
  if (sources.run_files.HasName(file.full_name)) return OfKind(Verdict::Kind::kOwnFile);
  switch (read.state) {
    case FileRead::State::kNotRead:
      return OfKind(Verdict::Kind::kNothing);
    case FileRead::State::kUnreadable:
      return Unreadable(read.error);
    case FileRead::State::kOwnFile:
      return OfKind(Verdict::Kind::kOwnFile);
    case FileRead::State::kRuledOut:
    case FileRead::State::kStopped:
      return OfKind(Verdict::Kind::kNothing);
    case FileRead::State::kSummed:
      break;
  }
  const ChecksumRecord record = RecordOfRead(read);
  const ContentMatch match =
      index.CrcMaybeKnown(record.crc) && read.sha256 ? FindContent(sources.database, index, record, &*read.sha256)
                                                     : ContentMatch{};
  const int32_t n = match.number;
  if (n == 0) {
    Verdict verdict = settings.add ? New(record, read.stat) : OfKind(Verdict::Kind::kNothing);
    if (match.shares_key_with != 0) {
      // Another content under a known key: never its duplicate; named.
      verdict.shares_key_with = match.shares_key_with;
      verdict.original = ReadOriginal(sources.database, match.shares_key_with, record);
    }
    return verdict;
  }
  // The very file this run added, met again under a new name: no duplicate.
  if (sources.database.IsAppendedFile(n - 1, IdentityKey(read.stat))) {
    Verdict again = OfKind(Verdict::Kind::kMetAgain);
    again.record = record;
    again.stat = read.stat;
    again.number = n;
    return again;
  }

  Verdict verdict = OfKind(Verdict::Kind::kDuplicate);
  verdict.record = record;
  verdict.number = n;
  verdict.stat = read.stat;
  verdict.hashed = match.hashed;
  if (settings.file || settings.fc) {
    LookUpOriginal(sources, file, read.stat, &verdict);
  } else {
    LookUpOwnFile(sources, file, read.stat, &verdict);
  }
  // With Add, a record without a hash whose line names this very file (on
  // this machine) is given the file's hash.
  if (settings.add && !match.hashed) verdict.gives_hash = IsOwnOriginal(verdict.original, file);
  return verdict;
}

Verdict DecideRead(const DecisionSources& sources, const FileEntry& file, const FileRead& read) {
  Verdict verdict = DecideSums(sources, file, read);
  if (read.state == FileRead::State::kSummed && verdict.kind != Verdict::Kind::kNothing) verdict.sha256 = read.sha256;
  // The findings of a file read whole, whatever else it is.
  if (read.state == FileRead::State::kSummed) {
    verdict.findings = read.findings;
    verdict.known = read.known;
    if (read.known) verdict.sha256 = read.sha256;  // whatever else it is: the hash the list holds
  }
  return verdict;
}

Verdict DecideFile(const DecisionSources& sources, const FileEntry& file, OpenedFile opened,
                   FileChecksummer& reader) {
  const ReadRules rules{sources.settings.add, &sources.index, &sources.run_files, nullptr, nullptr, nullptr};
  FileRead read;
  if (!sources.run_files.HasName(file.full_name) && ExtentToRead(rules, file.size) != ReadExtent::kNone)
    read = ReadForDecision(rules, std::move(opened), reader);
  return DecideRead(sources, file, read);
}

}  // namespace kyt
