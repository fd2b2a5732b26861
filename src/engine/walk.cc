#include "engine/walk.h"

#include <set>
#include <utility>

#include "console/format.h"
#include "console/notices.h"
#include "console/output.h"
#include "console/report.h"
#include "constant/rename.h"
#include "engine/checksum_database.h"
#include "engine/decision.h"
#include "engine/file_sets.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/terminal.h"

namespace kyt {
namespace {


enum class LevelEnd { kDone, kSkipped, kBreak };

class Walker {
 public:
  explicit Walker(RunContext& context) : context_(context), out_(*context.out) {}

  LevelEnd WalkLevel(FileHandle directory, const std::string& path);
  void RemoveIfEmpty(int parent_fd, const std::string& name, const std::string& full_name);

 private:
  // Whether a file of that name is checked (in the file sets, or All) and
  // decided (with JPG, an image as well).
  enum class Selection { kNotChecked, kCheckedOnly, kDecided };
  Selection Select(const std::string& name) const;
  bool OpenListedFile(DirectoryListing& listing, DirectoryEntry* entry, const std::string& full_name);
  void VisitFile(int directory_fd, const DirectoryEntry& entry, const std::string& full_name, bool opened);
  void ApplyVerdict(const FileEntry& file, const Verdict& verdict);
  void ShowReport(const std::string& full_name, const std::string& report);

  bool EnteredBefore(uint64_t device, uint64_t inode);
  bool IsExcluded(const std::string& path, uint64_t device, uint64_t inode) const;

  RunContext& context_;
  Output& out_;
  FileChecksummer reader_;
  // Every directory entered in this walk, by device and inode. A directory
  // renamed while its parent is listed can be listed again under its new
  // name; walked twice, with Add and Del its files would be added on the
  // first visit and deleted as their own duplicates on the second.
  std::set<std::pair<uint64_t, uint64_t>> entered_;
};

bool Walker::EnteredBefore(uint64_t device, uint64_t inode) { return !entered_.emplace(device, inode).second; }

// Exdir names one directory, which is passed over whether the walk meets it
// by that name or by another path to it.
bool Walker::IsExcluded(const std::string& path, uint64_t device, uint64_t inode) const {
  const RunSettings& settings = context_.settings;
  if (settings.exdir.empty()) return false;
  return path == settings.exdir ||
         (settings.exdir_found && device == settings.exdir_device && inode == settings.exdir_inode);
}

LevelEnd Walker::WalkLevel(FileHandle directory, const std::string& path) {
  const RunSettings& settings = context_.settings;
  uint64_t device = 0, inode = 0;
  const bool identified = directory.Identity(&device, &inode);
  if (identified && EnteredBefore(device, inode)) return LevelEnd::kSkipped;
  if (path.size() > MaxPathLength()) {
    out_.Message("ERROR! Path is longer than internal DIR structure, skipping!");
    out_.Message("Path = " + path);
    return LevelEnd::kSkipped;
  }
  if (IsExcluded(path, device, inode)) return LevelEnd::kSkipped;
  if (settings.rename) RenameDirectory(context_, directory.fd(), path);

  DirectoryListing listing(std::move(directory));
  const int directory_fd = listing.fd();
  DirectoryEntry entry;
  // One string for the level's full names, so that a name costs no allocation.
  std::string full_name = path + "/";
  const size_t prefix = full_name.size();
  // With Add every file decided is opened anyway.
  while (settings.add ? listing.NextListed(&entry) : listing.Next(&entry)) {
    full_name.resize(prefix);
    full_name += entry.name;
    const bool opened = !entry.examined && OpenListedFile(listing, &entry, full_name);
    if (entry.type == EntryType::kDirectory) {
      int error = 0;
      FileHandle child = OpenSubdirectory(directory_fd, entry.name, &error);
      if (!child.IsOpen()) {
        out_.ClearToEndOfLine();
        out_.Message(std::string(kBullet) + "Folder " + full_name +
                     ": Access denied! Code=" + std::to_string(error & 0xFF));
      } else {
        LevelEnd end = WalkLevel(std::move(child), full_name);
        if (end == LevelEnd::kBreak) return end;
        if (end == LevelEnd::kDone && settings.dir) RemoveIfEmpty(directory_fd, entry.name, full_name);
      }
    } else if (entry.type == EntryType::kFile) {
      VisitFile(directory_fd, entry, full_name, opened);
    }
    if (PollUserBreak(context_)) return LevelEnd::kBreak;
  }
  return LevelEnd::kDone;
}

Walker::Selection Walker::Select(const std::string& name) const {
  const RunSettings& settings = context_.settings;
  if (!settings.all && !IsInFileSets(name)) return Selection::kNotChecked;
  if (settings.jpg && !IsImageFile(name)) return Selection::kCheckedOnly;
  return Selection::kDecided;
}

// A file the listing names is opened at once when it is going to be decided
// and read: the open confirms that it is a regular file and gives its size,
// which saves the look-up of examining it. Any other entry, or one that does
// not open, is examined as usual (a file that cannot be read then gets its
// warning from the decision).
bool Walker::OpenListedFile(DirectoryListing& listing, DirectoryEntry* entry, const std::string& full_name) {
  int error = 0;
  if (Select(entry->name) == Selection::kDecided && !context_.run_files.HasName(full_name) &&
      reader_.OpenFileAt(listing.fd(), entry->name, &error)) {
    entry->size = reader_.file_size();
    entry->examined = true;
    return true;
  }
  listing.Examine(entry);
  return false;
}

void Walker::VisitFile(int directory_fd, const DirectoryEntry& entry, const std::string& full_name,
                       bool opened) {
  RunCounters& counters = context_.counters;
  if (out_.smart_terminal()) out_.Status(ShortenPath(full_name, 41));  // progress shows on a terminal only
  ++counters.files_total;
  counters.bytes_total += static_cast<int64_t>(entry.size);
  const Selection selection = Select(entry.name);
  if (selection == Selection::kNotChecked) return;
  ++counters.files_checked;
  if (selection == Selection::kCheckedOnly) return;
  FileEntry file{full_name, directory_fd, entry.name, entry.size, opened};
  const Verdict verdict = DecideFile(context_, file, reader_);
  ShowDatabaseNotices(context_);  // appends it had to write before reading a name line
  ApplyVerdict(file, verdict);
  // Other runs wait for no more than a moment while this one adds files.
  context_.database->ReleaseLock(MonotonicSeconds());
  ShowDatabaseNotices(context_);
}

// Acts on what the decision found: a warning for an unreadable file, the
// append of a new one, and for a duplicate the deletion and the report.
void Walker::ApplyVerdict(const FileEntry& file, const Verdict& verdict) {
  const RunSettings& settings = context_.settings;
  int error = 0;
  switch (verdict.kind) {
    case Verdict::Kind::kNothing:
    case Verdict::Kind::kOwnFile:
      return;
    case Verdict::Kind::kUnreadable:
      out_.ClearToEndOfLine();
      out_.Message(std::string(kBullet) + "WARNING: Can not read file " + file.full_name +
                   "! Code=" + std::to_string(verdict.error));
      return;
    case Verdict::Kind::kNew: {
      // A failed append is reported, not counted.
      const bool added = context_.database->Append(file.full_name, verdict.record, verdict.identity, &error);
      ShowDatabaseNotices(context_);
      if (added) {
        ++context_.counters.files_added;
      } else {
        out_.ClearToEndOfLine();
        out_.Message(CanNotAddMessage(file.full_name, error));
      }
      return;
    }
    case Verdict::Kind::kDuplicate:
      break;
  }
  if (settings.del && verdict.Deletable()) {
    if (RemoveFileAt(file.directory_fd, file.name, &error)) {
      ++context_.counters.files_deleted;
    } else {
      out_.ClearToEndOfLine();
      out_.Message(std::string(kBullet) + "ERROR: Can not delete " + file.full_name + "! Code=" +
                   std::to_string(error));
    }
  }
  const std::string report = DuplicateReport(verdict, settings);
  if (!report.empty()) ShowReport(file.full_name, report);
}

void Walker::ShowReport(const std::string& full_name, const std::string& report) {
  ++context_.counters.duplicate_files;
  ShowDuplicate(out_, full_name, report);
}

void Walker::RemoveIfEmpty(int parent_fd, const std::string& name, const std::string& full_name) {
  out_.ClearToEndOfLine();
  int error = 0;
  if (RemoveSubdirectory(parent_fd, name, &error))
    out_.Message(std::string(kBullet) + "DIR " + full_name + " removed!");
}

}  // namespace

void ShowDatabaseNotices(RunContext& context) {
  const NoticeCounts counts = ShowNotices(*context.out, context.database->TakeNotices(), context.settings);
  context.counters.files_added -= counts.taken_back;
  context.counters.duplicate_files += counts.duplicates;
}

bool PollUserBreak(RunContext& context) {
  int key = PollKey();
  if (key >= 0) context.user_break = key == 27;
  if (BreakSignalled()) context.user_break = true;
  return context.user_break;
}

void WalkDirectory(RunContext& context, const std::string& path) {
  int error = 0;
  // The directory the driver made current, not a new look-up of its path:
  // a path that changed meanwhile could lead elsewhere.
  FileHandle directory = OpenDirectory(".", &error);
  if (!directory.IsOpen()) {
    context.out->Message(std::string(kBullet) + "Folder " + path + ": Access denied! Code=" +
                         std::to_string(error & 0xFF));
    return;
  }
  Walker walker(context);
  LevelEnd end = walker.WalkLevel(std::move(directory), path);
  context.database->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  ShowDatabaseNotices(context);
  // The start directory itself is a candidate for removal; the root never is.
  if (end == LevelEnd::kDone && context.settings.dir && !path.empty()) {
    context.out->ClearToEndOfLine();
    if (RemoveDirectory(path, &error))
      context.out->Message(std::string(kBullet) + "DIR " + path + " removed!");
  }
}

}  // namespace kyt
