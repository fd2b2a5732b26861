#include "engine/walk.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "console/format.h"
#include "console/json_report.h"
#include "console/notices.h"
#include "console/output.h"
#include "console/report.h"
#include "constant/rename.h"
#include "engine/checksum_database.h"
#include "engine/decision.h"
#include "engine/deletion.h"
#include "engine/file_sets.h"
#include "engine/read_ahead.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/terminal.h"

namespace kyt {
namespace {


enum class LevelEnd { kDone, kSkipped, kBreak };

// The readers run ahead of the decisions by no more than this much file
// data and this many entries.
constexpr uint64_t kReadAheadWindow = 64ull << 20;
constexpr size_t kMostPending = 4096;

class Walker {
 public:
  Walker(RunContext& context, ReadAhead* read_ahead)
      : context_(context),
        out_(*context.out),
        json_(context.json),
        sources_{context.settings, *context.index, *context.database, context.run_files},
        read_ahead_(read_ahead),
        reader_(context.scan_rules, context.scanned_contents) {}

  LevelEnd WalkLevel(FileHandle directory, const std::string& path);
  // Settles every entry still pending; false when the user broke off.
  bool Drain();

 private:
  // Whether a file of that name is checked (in the file sets, or All) and
  // decided (with JPG, an image as well).
  enum class Selection { kNotChecked, kCheckedOnly, kDecided };
  // An entry whose turn has not come, with readers: a file (and its read,
  // when the readers have one for it) or something else that must keep its
  // place in the walk's order (a message, a directory's removal).
  struct Pending {
    std::shared_ptr<const FileHandle> directory;
    std::string full_name;
    DirectoryEntry entry;
    std::shared_ptr<ReadAhead::Job> job;  // null: nothing to read
    std::function<void()> action;         // set: not a file
  };

  Selection Select(const std::string& name) const;
  OpenedFile OpenListedFile(DirectoryListing& listing, DirectoryEntry* entry, const std::string& full_name);
  void VisitFile(int directory_fd, const DirectoryEntry& entry, const std::string& full_name, OpenedFile opened);
  // Counts the file and tells whether it is decided.
  bool CountFile(const DirectoryEntry& entry, const std::string& full_name);
  void DecideAndApply(const FileEntry& file, const FileRead& read);
  void ApplyVerdict(const FileEntry& file, const Verdict& verdict);
  void OweDeletionLine(const FileEntry& file, const Verdict& shown);
  void ShowReport(const std::string& full_name, const std::string& report);
  void Warn(const std::string& before, const std::string& path, const std::string& after, int code);
  void RemoveIfEmpty(int parent_fd, const std::string& name, const std::string& full_name);

  // With readers: queues the file for them; false when the user broke off.
  bool QueueFile(const std::shared_ptr<const FileHandle>& directory, DirectoryListing& listing,
                 DirectoryEntry& entry, const std::string& full_name);
  // Runs `action` now, or with readers in its turn.
  void InOrder(std::function<void()> action);
  // Settles the first pending entry; false when the user broke off.
  bool SettleFirst();
  void ShowFindings(const std::string& full_name, const std::vector<std::string>& findings);

  bool EnteredBefore(uint64_t device, uint64_t inode);
  bool IsExcluded(const std::string& path, uint64_t device, uint64_t inode) const;

  RunContext& context_;
  Output& out_;
  JsonReport* json_;
  const DecisionSources sources_;
  ReadAhead* const read_ahead_;  // null: the walk reads each file itself
  FileChecksummer reader_;
  FileChecksummer rereader_;  // the second read of a duplicate changed just before its first
  std::deque<Pending> pending_;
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
    InOrder([this, path] {
      out_.Message("ERROR! Path is longer than internal DIR structure, skipping!");
      out_.Message("Path = " + DisplayName(path));
      if (json_) json_->Write(JsonNotice(JsonNoticeKind::kWarning, "Path is longer than PATH_MAX, skipping!", path, 0));
    });
    return LevelEnd::kSkipped;
  }
  if (IsExcluded(path, device, inode)) return LevelEnd::kSkipped;
  if (settings.rename) {
    // The renaming pass of a directory ends before any of its files is read.
    if (!Drain()) return LevelEnd::kBreak;
    RenameDirectory(context_, directory.fd(), path);
  }

  // The directory stays open while files in it wait for their turn.
  const auto shared_directory = std::make_shared<const FileHandle>(std::move(directory));
  DirectoryListing listing(shared_directory->fd());
  const int directory_fd = shared_directory->fd();
  DirectoryEntry entry;
  // One string for the level's full names, so that a name costs no allocation.
  std::string full_name = path + "/";
  const size_t prefix = full_name.size();
  // With Add every file decided is opened anyway.
  while (settings.add ? listing.NextListed(&entry) : listing.Next(&entry)) {
    full_name.resize(prefix);
    full_name += entry.name;
    OpenedFile opened;  // a file opened as it was listed
    if (!entry.examined && read_ahead_ == nullptr) opened = OpenListedFile(listing, &entry, full_name);
    if (entry.type == EntryType::kDirectory) {
      int error = 0;
      FileHandle child = OpenSubdirectory(directory_fd, entry.name, &error);
      if (!child.IsOpen()) {
        InOrder([this, full_name, error] {
          out_.ClearToEndOfLine();
          Warn(std::string(kBullet) + "Folder ", full_name, ": Access denied! Code=" + std::to_string(error & 0xFF),
               error & 0xFF);
        });
      } else {
        LevelEnd end = WalkLevel(std::move(child), full_name);
        if (end == LevelEnd::kBreak) return end;
        if (end == LevelEnd::kDone && settings.dir) {
          InOrder([this, shared_directory, name = entry.name, full_name] {
            RemoveIfEmpty(shared_directory->fd(), name, full_name);
          });
        }
      }
    } else if (entry.type == EntryType::kFile) {
      if (read_ahead_ == nullptr) {
        VisitFile(directory_fd, entry, full_name, std::move(opened));
      } else if (!QueueFile(shared_directory, listing, entry, full_name)) {
        return LevelEnd::kBreak;
      }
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
OpenedFile Walker::OpenListedFile(DirectoryListing& listing, DirectoryEntry* entry, const std::string& full_name) {
  // Only with Add, where the size does not decide whether a file is read.
  if (Select(entry->name) == Selection::kDecided && DecisionReads(sources_, full_name, 0)) {
    OpenedFile opened = OpenRegularFileAt(listing.fd(), entry->name);
    if (opened.handle.IsOpen()) {
      entry->size = static_cast<uint64_t>(opened.stat.size);
      entry->examined = true;
      return opened;
    }
  }
  listing.Examine(entry);
  return {};
}

bool Walker::CountFile(const DirectoryEntry& entry, const std::string& full_name) {
  RunCounters& counters = context_.counters;
  // Progress shows on a terminal only.
  if (out_.smart_terminal()) out_.Status(ShortenPath(DisplayName(full_name), 41));
  ++counters.files_total;
  counters.bytes_total += static_cast<int64_t>(entry.size);
  const Selection selection = Select(entry.name);
  if (selection == Selection::kNotChecked) return false;
  ++counters.files_checked;
  return selection == Selection::kDecided;
}

void Walker::VisitFile(int directory_fd, const DirectoryEntry& entry, const std::string& full_name,
                       OpenedFile opened) {
  if (!CountFile(entry, full_name)) return;
  const FileEntry file{full_name, directory_fd, entry.name, entry.size};
  FileRead read;
  if (DecisionReads(sources_, full_name, entry.size)) {
    if (!opened.handle.IsOpen()) opened = OpenRegularFileAt(directory_fd, entry.name);
    const ReadRules rules{context_.settings.add, &sources_.index, &sources_.run_files, context_.scan_rules,
                          context_.scanned_contents};
    read = ReadForDecision(rules, std::move(opened), reader_);
  }
  DecideAndApply(file, read);
}

void Walker::DecideAndApply(const FileEntry& file, const FileRead& read) {
  const Verdict verdict = DecideRead(sources_, file, read);
  ShowDatabaseNotices(context_);  // appends it had to write before reading a name line
  ApplyVerdict(file, verdict);
  if (!verdict.findings.empty()) ShowFindings(file.full_name, verdict.findings);
  // Other runs wait for no more than a moment while this one adds files.
  context_.database->ReleaseLock(MonotonicSeconds());
  ShowDatabaseNotices(context_);
}

bool Walker::QueueFile(const std::shared_ptr<const FileHandle>& directory, DirectoryListing& listing,
                       DirectoryEntry& entry, const std::string& full_name) {
  const bool decided = Select(entry.name) == Selection::kDecided;
  // With Add every file decided is read, whatever its size; a file listed
  // unexamined that is not read is examined here, as without readers.
  const bool read = decided && DecisionReads(sources_, full_name, entry.size);
  if (!entry.examined && !read) {
    listing.Examine(&entry);
    if (entry.type != EntryType::kFile) return true;
  }
  Pending pending{directory, full_name, entry, nullptr, nullptr};
  if (read) {
    pending.job = std::make_shared<ReadAhead::Job>();
    pending.job->directory = directory;
    pending.job->name = entry.name;
    read_ahead_->Queue(pending.job);
  }
  pending_.push_back(std::move(pending));
  // Settle what the readers have done; wait for the first when the window is full.
  while (!pending_.empty()) {
    const Pending& first = pending_.front();
    const bool full = pending_.size() >= kMostPending || read_ahead_->HeldBytes() >= kReadAheadWindow;
    if (!full && first.job != nullptr && !read_ahead_->IsDone(*first.job)) break;
    if (!SettleFirst()) return false;
  }
  return true;
}

void Walker::InOrder(std::function<void()> action) {
  if (read_ahead_ == nullptr || pending_.empty()) {
    action();
    return;
  }
  pending_.push_back(Pending{nullptr, "", {}, nullptr, std::move(action)});
}

bool Walker::SettleFirst() {
  Pending& first = pending_.front();
  if (first.action) {
    first.action();
    pending_.pop_front();
    return true;
  }
  if (first.job != nullptr) {
    // Waits in slices, so that Escape or a signal stops the run at once.
    while (!read_ahead_->WaitFor(*first.job, 0.05)) {
      if (PollUserBreak(context_)) return false;
    }
    read_ahead_->Release(*first.job);
    // A read given up is never decided.
    if (first.job->read.state == FileRead::State::kStopped) return false;
  }
  DirectoryEntry& entry = first.entry;
  const FileRead read = first.job != nullptr ? first.job->read : FileRead();
  if (!entry.examined) {
    // Taken by the listing's word: what the reader found decides.
    if (first.job->kind != PathKind::kRegular) {
      pending_.pop_front();
      return true;
    }
    entry.size = static_cast<uint64_t>(read.stat.size);
  }
  if (CountFile(entry, first.full_name)) {
    const FileEntry file{first.full_name, first.directory->fd(), entry.name, entry.size};
    DecideAndApply(file, read);
  }
  pending_.pop_front();
  return true;
}

bool Walker::Drain() {
  while (!pending_.empty()) {
    if (!SettleFirst()) return false;
  }
  return true;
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
      Warn(std::string(kBullet) + "WARNING: Can not read file ", file.full_name,
           "! Code=" + std::to_string(verdict.error), verdict.error);
      return;
    case Verdict::Kind::kNew: {
      // A failed append is reported, not counted.
      const bool added = context_.database->Append(file.full_name, verdict.record, verdict.identity, &error);
      ShowDatabaseNotices(context_);
      if (added) {
        ++context_.counters.files_added;
        if (json_) json_->Write(JsonAdded(file.full_name, verdict.record));
      } else {
        out_.ClearToEndOfLine();
        out_.Message(CanNotAddMessage(DisplayName(file.full_name), error));
        if (json_) json_->Write(JsonNotice(JsonNoticeKind::kError, CanNotAddMessage(file.full_name, error),
                                           file.full_name, error));
      }
      return;
    }
    case Verdict::Kind::kDuplicate:
      break;
  }
  Verdict shown = verdict;
  DuplicateOutcome outcome;
  if (settings.del && verdict.Deletable()) {
    OweDeletionLine(file, shown);
    const DeletionResult deletion =
        DeleteUnchanged(file.directory_fd, file.name, verdict.stat, verdict.record, rereader_);
    switch (deletion.state) {
      case DeletionResult::State::kChanged:
        // Replaced or changed since it was read: what is there now was never weighed.
        shown.keep = KeepReason::kChanged;
        out_.ClearToEndOfLine();
        Warn(std::string(kBullet) + "WARNING: ", file.full_name, " changed while it was weeded, not deleted!", 0);
        break;
      case DeletionResult::State::kDeleted:
        ++context_.counters.files_deleted;
        outcome.deleted = true;
        break;
      case DeletionResult::State::kFailed:
        out_.ClearToEndOfLine();
        out_.Message(std::string(kBullet) + "ERROR: Can not delete " + DisplayName(file.full_name) + "! Code=" +
                     std::to_string(deletion.error));
        outcome = {.delete_failed = true, .error = deletion.error};
        break;
    }
  }
  if (json_ && shown.Reported()) json_->Write(JsonDuplicate(file.full_name, shown, settings, outcome));
  const std::string report = DuplicateReport(shown, settings);
  if (!report.empty()) ShowReport(file.full_name, report);
}

// Right before a duplicate is deleted: until its report reaches the log, a
// crash writes that line to the log in its place, once the file is gone.
void Walker::OweDeletionLine(const FileEntry& file, const Verdict& shown) {
  if (out_.log_open())
    out_.OweLogLine(file.directory_fd, file.name,
                    DuplicateLogLine(file.full_name, DuplicateReport(shown, context_.settings)));
}

void Walker::ShowReport(const std::string& full_name, const std::string& report) {
  ++context_.counters.duplicate_files;
  ShowDuplicate(out_, full_name, report);
}

// A finding is shown like a duplicate, and is counted apart.
void Walker::ShowFindings(const std::string& full_name, const std::vector<std::string>& findings) {
  ++context_.counters.files_with_findings;
  if (json_) json_->Write(JsonFindings(full_name, findings));
  ShowDuplicate(out_, full_name, FindingReport(findings));
}

// A warning line that names `path` between `before` and `after`: on the
// console and in the log in display form, in the JSON report as it is.
void Walker::Warn(const std::string& before, const std::string& path, const std::string& after, int code) {
  out_.Message(before + DisplayName(path) + after);
  if (json_) json_->Write(JsonNotice(JsonNoticeKind::kWarning, before + path + after, path, code));
}

void Walker::RemoveIfEmpty(int parent_fd, const std::string& name, const std::string& full_name) {
  out_.ClearToEndOfLine();
  int error = 0;
  if (RemoveSubdirectory(parent_fd, name, &error)) {
    out_.Message(std::string(kBullet) + "DIR " + DisplayName(full_name) + " removed!");
    if (json_) json_->Write(JsonDirectoryRemoved(full_name));
  }
}

}  // namespace

void ShowDatabaseNotices(RunContext& context) {
  const std::vector<DatabaseNotice> notices = context.database->TakeNotices();
  if (context.json) {
    for (const DatabaseNotice& notice : notices) {
      if (notice.kind == DatabaseNotice::Kind::kNotAdded)
        context.json->Write(JsonNotice(JsonNoticeKind::kError, CanNotAddMessage(notice.text, notice.error),
                                       notice.text, notice.error));
    }
  }
  const NoticeCounts counts = ShowNotices(*context.out, notices, context.settings);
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
    context.out->Message(std::string(kBullet) + "Folder " + DisplayName(path) + ": Access denied! Code=" +
                         std::to_string(error & 0xFF));
    if (context.json)
      context.json->Write(JsonNotice(JsonNoticeKind::kWarning, "Folder " + path + ": Access denied! Code=" +
                                     std::to_string(error & 0xFF), path, error & 0xFF));
    return;
  }
  const RunSettings& settings = context.settings;
  // Readers only where more than one is asked for: one thread reads as the
  // walk goes.
  std::unique_ptr<ReadAhead> read_ahead;
  if (settings.threads > 1) {
    const ReadRules rules{settings.add, context.index, &context.run_files, context.scan_rules,
                          context.scanned_contents};
    read_ahead = std::make_unique<ReadAhead>(settings.threads, rules, kReadAheadWindow);
  }
  Walker walker(context, read_ahead.get());
  LevelEnd end = walker.WalkLevel(std::move(directory), path);
  if (end != LevelEnd::kBreak && !walker.Drain()) end = LevelEnd::kBreak;
  // Files still in flight after a break are dropped, never half decided.
  if (read_ahead) read_ahead->Stop();
  context.database->ReleaseLock(MonotonicSeconds(), /*hold=*/0);
  ShowDatabaseNotices(context);
  // The start directory itself is a candidate for removal; the root never is.
  if (end == LevelEnd::kDone && context.settings.dir && !path.empty()) {
    context.out->ClearToEndOfLine();
    if (RemoveDirectory(path, &error)) {
      context.out->Message(std::string(kBullet) + "DIR " + DisplayName(path) + " removed!");
      if (context.json) context.json->Write(JsonDirectoryRemoved(path));
    }
  }
}

}  // namespace kyt
