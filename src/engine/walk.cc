#include "engine/walk.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/checksum_database.h"
#include "engine/deletion.h"
#include "engine/file_sets.h"
#include "engine/index.h"
#include "engine/move_aside.h"
#include "engine/read_ahead.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/processors.h"

namespace kyt {
namespace {

enum class LevelEnd { kDone, kSkipped, kBreak };

// The readers run ahead of the decisions by no more than this much file
// data and this many entries.
constexpr uint64_t kReadAheadWindow = 64ull << 20;
constexpr size_t kMostPending = 4096;
// Against a partial index the keys of this many files go to the database
// in one request (each request costs the server a plan).
constexpr size_t kKeyBatch = 256;

// Every entry the walk meets takes its turn in one queue: a file, with its
// read once a reader (or, with one thread, the walk itself in the file's
// turn) has done it, and whatever else the walk tells or does. Only the
// settling of the queue's first entry tells events, so they come in walk
// order however far the readers are ahead.
class Walker {
 public:
  Walker(const WalkTools& tools, ReadAhead* read_ahead)
      : tools_(tools),
        settings_(tools.sources.settings),
        events_(tools.events),
        rules_{settings_.add, &tools.sources.index, &tools.sources.run_files, tools.scan_rules,
               tools.scanned_contents, tools.known},
        read_ahead_(read_ahead),
        reader_(tools.scan_rules, tools.scanned_contents) {}

  LevelEnd WalkLevel(FileHandle directory, const std::string& path);
  // Settles every entry still queued; false when the user broke off.
  bool Drain();

 private:
  // Whether a file of that name is checked (in the file sets, or All) and
  // decided (with JPG, an image as well).
  enum class Selection { kNotChecked, kCheckedOnly, kDecided };
  struct Pending {
    enum class Kind {
      kFile,              // `entry` in `directory`, read by `job` (null: not read)
      kFolderUnreadable,  // `full_name` could not be opened: `error`
      kPathTooLong,       // `full_name` is longer than the system takes
      kRemoveIfEmpty,     // the folder `entry` in `directory`, walked to its end
    };
    Pending(Kind kind_of, std::string full_name_of) : kind(kind_of), full_name(std::move(full_name_of)) {}
    Pending(Kind kind_of, std::string full_name_of, std::shared_ptr<const FileHandle> in, const DirectoryEntry& of)
        : kind(kind_of), full_name(std::move(full_name_of)), directory(std::move(in)), entry(of) {}

    Kind kind;
    std::string full_name;
    std::shared_ptr<const FileHandle> directory;
    DirectoryEntry entry;
    std::shared_ptr<ReadAhead::Job> job;  // kFile with readers: its read
    int error = 0;
    bool read_here = false;  // kFile without readers: read in its turn
    bool key_fetched = false;  // its key went to the database with an earlier file's
  };

  Selection Select(const std::string& name) const;
  bool EnterSubdirectory(const std::shared_ptr<const FileHandle>& parent, const DirectoryEntry& entry,
                         const std::string& full_name);
  bool QueueFile(const std::shared_ptr<const FileHandle>& directory, DirectoryListing& listing,
                 DirectoryEntry& entry, const std::string& full_name);
  // Queues `pending` and settles the entries whose turn has come; false
  // when the user broke off.
  bool Queue(Pending pending);
  bool SettleFirst();
  // What reading the file found, by the readers or, without them, here;
  // false when the user broke off or the read was given up.
  bool TakeRead(Pending& file, FileRead* read, PathKind* kind);
  // Against a partial index: the database fetches the keys of the first
  // file, read as `read`, and of the files read after it and not yet
  // decided, in one request.
  void FetchKeys(const FileRead& read);
  void SettleFile(Pending& file, const FileRead& read, PathKind kind);
  void Apply(const FileEntry& file, const Verdict& verdict);
  void DeleteDuplicate(const FileEntry& file, const Verdict& verdict);
  void RemoveIfEmpty(const Pending& folder);

  bool EnteredBefore(uint64_t device, uint64_t inode);
  bool IsExcluded(const std::string& path, uint64_t device, uint64_t inode) const;

  const WalkTools& tools_;
  const RunSettings& settings_;
  RunEvents& events_;
  const ReadRules rules_;
  ReadAhead* const read_ahead_;  // null: the walk reads each file itself
  FileChecksummer reader_;       // without readers
  FileChecksummer rereader_;     // the second read of a duplicate changed just before its first
  std::deque<Pending> pending_;
  // Every directory entered in this walk, by device and inode. A directory
  // renamed while its parent is listed can be listed again under its new
  // name; walked twice, with Add and Del its files would be added on the
  // first visit and deleted as their own duplicates on the second.
  std::set<std::pair<uint64_t, uint64_t>> entered_;
};

bool Walker::EnteredBefore(uint64_t device, uint64_t inode) { return !entered_.emplace(device, inode).second; }

// Each Exdir names one directory, which is passed over whether the walk
// meets it by that name or by another path to it.
bool Walker::IsExcluded(const std::string& path, uint64_t device, uint64_t inode) const {
  for (const ExcludedDirectory& excluded : settings_.exdirs)
    if (path == excluded.path || (excluded.found && device == excluded.device && inode == excluded.inode))
      return true;
  return false;
}

LevelEnd Walker::WalkLevel(FileHandle directory, const std::string& path) {
  uint64_t device = 0, inode = 0;
  const bool identified = directory.Identity(&device, &inode);
  if (identified && EnteredBefore(device, inode)) return LevelEnd::kSkipped;
  if (path.size() > MaxPathLength())
    return Queue(Pending(Pending::Kind::kPathTooLong, path)) ? LevelEnd::kSkipped : LevelEnd::kBreak;
  if (IsExcluded(path, device, inode)) return LevelEnd::kSkipped;
  // The folder of Move is the run's own: never walked, whatever path leads to it.
  if (tools_.sources.run_files.HasName(path) || (identified && tools_.sources.run_files.HasFile(device, inode)))
    return LevelEnd::kSkipped;
  if (tools_.rename_directory) {
    // The renaming pass of a directory ends before any of its files is
    // read, and with the queue empty its events keep their place.
    if (!Drain()) return LevelEnd::kBreak;
    tools_.rename_directory(directory.fd(), path);
  }

  // The directory stays open while files in it wait for their turn.
  const auto shared_directory = std::make_shared<const FileHandle>(std::move(directory));
  DirectoryListing listing(shared_directory->fd());
  DirectoryEntry entry;
  // One string for the level's full names, so that a name costs no allocation.
  std::string full_name = path + "/";
  const size_t prefix = full_name.size();
  // With Add every file decided is opened anyway.
  while (settings_.add ? listing.NextListed(&entry) : listing.Next(&entry)) {
    full_name.resize(prefix);
    full_name += entry.name;
    bool walk_on = true;
    if (entry.type == EntryType::kDirectory) {
      walk_on = EnterSubdirectory(shared_directory, entry, full_name);
    } else if (entry.type == EntryType::kFile) {
      walk_on = QueueFile(shared_directory, listing, entry, full_name);
    }
    if (!walk_on || (tools_.break_requested && tools_.break_requested())) return LevelEnd::kBreak;
  }
  return LevelEnd::kDone;
}

bool Walker::EnterSubdirectory(const std::shared_ptr<const FileHandle>& parent, const DirectoryEntry& entry,
                               const std::string& full_name) {
  StatusOr<FileHandle> child = OpenSubdirectory(parent->fd(), entry.name);
  if (!child.ok()) {
    Pending unreadable(Pending::Kind::kFolderUnreadable, full_name);
    unreadable.error = child.code() & 0xFF;
    return Queue(std::move(unreadable));
  }
  const LevelEnd end = WalkLevel(std::move(child).value(), full_name);
  if (end == LevelEnd::kBreak) return false;
  if (end == LevelEnd::kDone && settings_.dir)
    return Queue(Pending(Pending::Kind::kRemoveIfEmpty, full_name, parent, entry));
  return true;
}

Walker::Selection Walker::Select(const std::string& name) const {
  if (!settings_.all && !IsInFileSets(name)) return Selection::kNotChecked;
  if (settings_.jpg && !IsImageFile(name)) return Selection::kCheckedOnly;
  return Selection::kDecided;
}

bool Walker::QueueFile(const std::shared_ptr<const FileHandle>& directory, DirectoryListing& listing,
                       DirectoryEntry& entry, const std::string& full_name) {
  // A file listed unexamined (with Add) is read whatever its size.
  const bool read = Select(entry.name) == Selection::kDecided && !tools_.sources.run_files.HasName(full_name) &&
                    ExtentToRead(rules_, entry.size) != ReadExtent::kNone;
  // One that is not read is examined here, while the listing is at it.
  if (!entry.examined && !read) {
    listing.Examine(&entry);
    if (entry.type != EntryType::kFile) return true;
  }
  Pending pending(Pending::Kind::kFile, full_name, directory, entry);
  if (read && read_ahead_ == nullptr) {
    pending.read_here = true;
  } else if (read) {
    pending.job = std::make_shared<ReadAhead::Job>();
    pending.job->directory = directory;
    pending.job->name = entry.name;
    read_ahead_->Queue(pending.job);
  }
  return Queue(std::move(pending));
}

bool Walker::Queue(Pending pending) {
  pending_.push_back(std::move(pending));
  // Settle what the readers have done; wait for the first when the window is full.
  while (!pending_.empty()) {
    const Pending& first = pending_.front();
    if (read_ahead_ != nullptr && first.job != nullptr) {
      const bool full = pending_.size() >= kMostPending || read_ahead_->HeldBytes() >= kReadAheadWindow;
      if (!full && !read_ahead_->IsDone(*first.job)) break;
      // The first file whose key is still to fetch waits for a batch behind it.
      if (!full && tools_.sources.index.partial() && !first.key_fetched && pending_.size() < kKeyBatch) break;
    }
    if (!SettleFirst()) return false;
  }
  return true;
}

bool Walker::Drain() {
  while (!pending_.empty()) {
    if (!SettleFirst()) return false;
  }
  return true;
}

bool Walker::SettleFirst() {
  Pending& first = pending_.front();
  switch (first.kind) {
    case Pending::Kind::kFile: {
      FileRead read;
      PathKind kind = PathKind::kRegular;
      if (!TakeRead(first, &read, &kind)) return false;
      if (tools_.sources.index.partial() && !first.key_fetched) FetchKeys(read);
      SettleFile(first, read, kind);
      break;
    }
    case Pending::Kind::kFolderUnreadable:
      events_.FolderUnreadable(first.full_name, first.error);
      break;
    case Pending::Kind::kPathTooLong:
      events_.PathTooLong(first.full_name);
      break;
    case Pending::Kind::kRemoveIfEmpty:
      RemoveIfEmpty(first);
      break;
  }
  pending_.pop_front();
  return true;
}

bool Walker::TakeRead(Pending& file, FileRead* read, PathKind* kind) {
  if (file.read_here) {
    *read = ReadForDecision(rules_, OpenFileToRead(file.directory->fd(), file.entry.name, kind), reader_);
    return true;
  }
  if (file.job == nullptr) return true;  // nothing to read
  ReadAhead::Job& job = *file.job;
  // Waits in slices, so that Escape or a signal stops the run at once.
  while (!read_ahead_->WaitFor(job, 0.05)) {
    if (tools_.break_requested && tools_.break_requested()) return false;
  }
  read_ahead_->Release(job);
  // A read given up is never decided.
  if (job.read.state == FileRead::State::kStopped) return false;
  *read = std::move(job.read);
  *kind = job.kind;
  return true;
}

void Walker::FetchKeys(const FileRead& read) {
  std::vector<ChecksumRecord> keys;
  if (read.state == FileRead::State::kSummed) keys.push_back(RecordOfRead(read));
  bool waiting = true;  // until a break is asked for
  for (size_t i = 1; read_ahead_ != nullptr && i < pending_.size(); ++i) {
    Pending& later = pending_[i];
    if (later.key_fetched || later.job == nullptr) continue;
    // The batch's files are waited for while the readers may still start
    // them (a full window starts no more until the first is settled).
    while (waiting && i < kKeyBatch && !read_ahead_->IsDone(*later.job) &&
           read_ahead_->HeldBytes() < kReadAheadWindow && !read_ahead_->WaitFor(*later.job, 0.05))
      waiting = !(tools_.break_requested && tools_.break_requested());
    if (!read_ahead_->IsDone(*later.job)) continue;
    later.key_fetched = true;
    if (later.job->read.state == FileRead::State::kSummed) keys.push_back(RecordOfRead(later.job->read));
  }
  if (!keys.empty()) tools_.sources.database.FetchKeys(keys);
}

void Walker::SettleFile(Pending& file, const FileRead& read, PathKind kind) {
  DirectoryEntry& entry = file.entry;
  if (!entry.examined) {
    // Taken by the listing's word: what the reader found decides.
    if (kind != PathKind::kRegular) return;
    entry.size = static_cast<uint64_t>(read.stat.size);
  }
  const Selection selection = Select(entry.name);
  events_.FileMet(file.full_name, entry.size, selection != Selection::kNotChecked);
  if (selection != Selection::kDecided) return;
  const FileEntry decided{file.full_name, file.directory->fd(), entry.name, entry.size};
  Apply(decided, DecideRead(tools_.sources, decided, read));
  // Other runs wait for no more than a moment while this one adds files.
  tools_.sources.database.ReleaseLock(MonotonicSeconds());
}

// Does what the verdict asks (the append of a new file, the deletion of a
// duplicate) and tells the file's verdict.
void Walker::Apply(const FileEntry& file, const Verdict& verdict) {
  if (verdict.kind == Verdict::Kind::kNew) {
    // The database tells whether the record was stored, and a failed
    // append as AddFailed: nothing more to do with its status here.
    tools_.sources.database
        .Append(file.full_name, verdict.record, verdict.identity, verdict.sha256 ? &*verdict.sha256 : nullptr,
                static_cast<uint64_t>(verdict.stat.size))
        .IgnoreError();
  } else if (verdict.gives_hash && verdict.sha256) {
    // The record of this very file gets its hash; one that cannot be
    // written leaves the record as it was, without one.
    tools_.sources.database.StoreHash(verdict.number, verdict.record, *verdict.sha256).IgnoreError();
  }
  if (verdict.kind == Verdict::Kind::kDuplicate && settings_.del && verdict.Deletable()) {
    DeleteDuplicate(file, verdict);
    return;
  }
  events_.FileDecided(file.full_name, verdict, {});
}

void Walker::DeleteDuplicate(const FileEntry& file, const Verdict& verdict) {
  // Told first: a crash in the removal still leaves its report in the log.
  events_.DeletionAhead(file.directory_fd, file.name, file.full_name, verdict);
  EntryRemoval removal;
  if (tools_.aside != nullptr) {
    removal = [this, &file, &verdict](int directory_fd, const std::string& name) {
      // Every duplicate was hashed in its read; one that was not is not moved blind.
      if (!verdict.sha256) return DeletionResult{DeletionResult::State::kChanged};
      return tools_.aside->Move(directory_fd, name, file.full_name, verdict.stat, *verdict.sha256, verdict.number);
    };
  }
  const DeletionResult deletion = DeleteUnchanged(file.directory_fd, file.name, verdict.stat, verdict.record,
                                                   verdict.sha256 ? &*verdict.sha256 : nullptr, rereader_, removal);
  Verdict shown = verdict;
  DuplicateOutcome outcome;
  switch (deletion.state) {
    case DeletionResult::State::kChanged:
      // Replaced or changed since it was read: what is there now was never weighed.
      shown.keep = KeepReason::kChanged;
      break;
    case DeletionResult::State::kDeleted:
      outcome.deleted = true;
      outcome.moved_to = deletion.moved_to;
      break;
    case DeletionResult::State::kFailed:
      outcome = {.delete_failed = true, .error = deletion.error};
      break;
  }
  events_.FileDecided(file.full_name, shown, outcome);
}

void Walker::RemoveIfEmpty(const Pending& folder) {
  TellRemoval(events_, folder.full_name, RemoveSubdirectory(folder.directory->fd(), folder.entry.name));
}

}  // namespace

void TellRemoval(RunEvents& events, const std::string& path, const Status& removal) {
  // A folder that is not empty stays, untold: only an empty one is asked for.
  if (removal.ok()) {
    events.DirectoryRemoved(path);
  } else if (!NotEmpty(removal)) {
    events.Failed(RunFailure{RunFailure::Kind::kDirectoryRemoval, path, removal.code()});
  }
}

bool WalkDirectory(const WalkTools& tools, const std::string& path) {
  // The directory the driver made current, not a new look-up of its path:
  // a path that changed meanwhile could lead elsewhere.
  StatusOr<FileHandle> directory = OpenDirectory(".");
  if (!directory.ok()) {
    tools.events.FolderUnreadable(path, directory.code() & 0xFF);
    return true;
  }
  const RunSettings& settings = tools.sources.settings;
  // Readers unless one thread is asked for: then the walk reads each file
  // in its turn.
  std::unique_ptr<ReadAhead> read_ahead;
  if (settings.threads != 1) {
    const ReadRules rules{settings.add, &tools.sources.index, &tools.sources.run_files, tools.scan_rules,
                          tools.scanned_contents, tools.known};
    ReadAhead::Readers readers;
    readers.fixed = settings.threads;
    if (settings.threads == kReadersChosen) readers.bounds = BoundsForProcessors(ProcessorsAvailable());
    read_ahead = std::make_unique<ReadAhead>(readers, rules, kReadAheadWindow);
  }
  Walker walker(tools, read_ahead.get());
  LevelEnd end = walker.WalkLevel(std::move(directory).value(), path);
  if (end != LevelEnd::kBreak && !walker.Drain()) end = LevelEnd::kBreak;
  // Files still in flight after a break are dropped, never half decided.
  if (read_ahead) read_ahead->Stop();
  tools.sources.database.ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  // The start directory itself is a candidate for removal; the root never is.
  if (end == LevelEnd::kDone && settings.dir && !path.empty()) TellRemoval(tools.events, path, RemoveDirectory(path));
  return end != LevelEnd::kBreak;
}

}  // namespace kyt
