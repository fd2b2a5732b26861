#include "engine/restore.h"

#include <map>
#include <optional>

#include "engine/checked_copy.h"
#include "engine/move_aside.h"
#include "engine/move_journal.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace kyt {
namespace {

constexpr uint32_t kFolderAsUmaskSays = 0777;
constexpr size_t kJournalBlock = 1 << 20;

// Why `file` may not be trusted, kNone when it may: it must be the user's,
// and writable by nobody else.
RestoreRefusal::Reason Distrust(uint32_t owner, uint32_t mode) {
  if (owner != ProcessUserId()) return RestoreRefusal::Reason::kNotOwned;
  if ((mode & 022) != 0) return RestoreRefusal::Reason::kWritableByOthers;
  return RestoreRefusal::Reason::kNone;
}

RestoreRefusal::Reason Distrust(const FileHandle& file) {
  uint32_t owner = 0, mode = 0;
  if (!file.OwnerAndMode(&owner, &mode)) return RestoreRefusal::Reason::kCannotOpen;
  return Distrust(owner, mode);
}

// The same for the entry `path` before it is opened, so that one that
// cannot be opened for its owner's permissions is told as another's.
RestoreRefusal::Reason DistrustEntry(const std::string& path) {
  uint32_t owner = 0, mode = 0;
  if (!OwnerAndModeOfEntry(path, &owner, &mode)) return RestoreRefusal::Reason::kNone;  // the open tells
  return Distrust(owner, mode);
}

// Opens the folder `path` (a full name) step by step from the root,
// following no link; with `make`, making the folders that are missing.
StatusOr<FileHandle> OpenFolderPath(int root_fd, const std::string& path, bool make) {
  StatusOr<FileHandle> current = OpenSubdirectory(root_fd, ".");
  size_t at = 1;
  while (current.ok() && at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    current = make ? OpenOrMakeSubdirectory(current->fd(), component, kFolderAsUmaskSays)
                   : OpenSubdirectory(current->fd(), component);
  }
  return current;
}

// The last folder opened on one side, kept for the next file in it.
class FolderCache {
 public:
  FolderCache(int root_fd, bool make) : root_fd_(root_fd), make_(make) {}
  StatusOr<int> Open(const std::string& path) {
    if (handle_.IsOpen() && path == path_) return handle_.fd();
    handle_.Close();
    StatusOr<FileHandle> opened = OpenFolderPath(root_fd_, path.empty() ? "/" : path, make_);
    if (!opened.ok()) return opened.status();
    handle_ = std::move(opened).value();
    path_ = path;
    return handle_.fd();
  }

 private:
  int root_fd_;
  bool make_;
  std::string path_;
  FileHandle handle_;
};

bool UnderOne(const std::string& from, const std::vector<std::string>& under) {
  if (under.empty()) return true;
  for (const std::string& path : under)
    if (from == path || path == "/" || (from.starts_with(path) && from[path.size()] == '/')) return true;
  return false;
}

StatusOr<std::string> ReadJournal(FileHandle& journal) {
  std::string text;
  std::string block(kJournalBlock, '\0');
  for (uint64_t offset = 0;;) {
    StatusOr<size_t> n = journal.ReadAt(block.data(), block.size(), offset);
    if (!n.ok()) return n.status();
    text.append(block.data(), *n);
    offset += *n;
    if (*n < block.size()) return text;
  }
}

// The journal's lines in order: those unreadable, and a placeholder for
// each move with its MovedFile in *moves. A later move to the same place
// replaces an earlier one, and a restored mark takes one off: either sets
// the placeholder's line to 0.
std::vector<RestoreItem> LinesToAct(const std::string& text, std::vector<MovedFile>* moves) {
  std::vector<RestoreItem> order;  // kLineUnreadable items, and placeholders for the moves
  std::map<std::string, size_t> pending;  // `to` -> index in order
  int64_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    if (line.empty()) continue;
    JournalLine parsed = ParseJournalLine(line);
    RestoreItem item;
    item.line = number;
    switch (parsed.kind) {
      case JournalLine::Kind::kUnreadable:
        item.state = RestoreItem::State::kLineUnreadable;
        order.push_back(item);
        break;
      case JournalLine::Kind::kRestored:
        if (const auto found = pending.find(parsed.restored); found != pending.end()) {
          order[found->second].line = 0;  // taken back already
          pending.erase(found);
        }
        break;
      case JournalLine::Kind::kMoved: {
        if (const auto found = pending.find(parsed.moved.to); found != pending.end()) order[found->second].line = 0;
        item.from = parsed.moved.from;
        item.to = parsed.moved.to;
        item.state = RestoreItem::State::kRestored;
        pending[item.to] = order.size();
        order.push_back(item);
        moves->push_back(parsed.moved);
        break;
      }
    }
  }
  return order;
}

class Restorer {
 public:
  Restorer(std::string folder, FileHandle& folder_handle, FileHandle& root, FileHandle& journal, RunEvents& events)
      : folder_(std::move(folder)),
        journal_(journal),
        events_(events),
        inside_(folder_handle.fd(), false),
        outside_(root.fd(), true) {}

  void Restore(RestoreItem item, const MovedFile& moved);

 private:
  void Tell(RestoreItem& item, RestoreItem::State state, int error = 0) {
    item.state = state;
    item.error = error;
    events_.FileRestored(item);
  }
  bool Mark(const std::string& to) {
    std::string line = RestoredLine(to, RealTimeNanoseconds());
    line += '\n';
    return journal_.WriteAll(line.data(), line.size()).ok();
  }
  // True when `from` holds the bytes of `moved` already: a file brought
  // back whose mark was lost, or one whose move never happened.
  bool AlreadyBack(const MovedFile& moved);

  std::string folder_;
  FileHandle& journal_;
  RunEvents& events_;
  FolderCache inside_;
  FolderCache outside_;
};

bool Restorer::AlreadyBack(const MovedFile& moved) {
  const SplitName from = SplitFullName(moved.from);
  StatusOr<FileHandle> root = OpenDirectory("/");
  if (!root.ok()) return false;
  StatusOr<FileHandle> directory = OpenFolderPath(root->fd(), from.directory.empty() ? "/" : from.directory, false);
  if (!directory.ok()) return false;
  FileStat stat;
  StatusOr<FileHandle> file = OpenRegularForReadingAt(directory->fd(), from.name, &stat);
  if (!file.ok() || static_cast<uint64_t>(stat.size) != moved.size) return false;
  const StatusOr<Sha256Digest> hash = HashOfOpenFile(*file);
  return hash.ok() && *hash == moved.sha256;
}

void Restorer::Restore(RestoreItem item, const MovedFile& moved) {
  if (!NamesMatch(folder_, moved.from, moved.to)) return Tell(item, RestoreItem::State::kNotInFolder);
  const SplitName in_folder = SplitFullName(moved.to.substr(folder_.size()));
  const SplitName from = SplitFullName(moved.from);
  const StatusOr<int> aside = inside_.Open(in_folder.directory);
  FileStat stat;
  StatusOr<FileHandle> file = aside.ok() ? OpenRegularForReadingAt(*aside, in_folder.name, &stat)
                                         : StatusOr<FileHandle>(aside.status());
  if (!file.ok()) {
    if (aside.ok() && ExistsAt(*aside, in_folder.name)) return Tell(item, RestoreItem::State::kNotRegular);
    if (AlreadyBack(moved)) {
      // Nothing to do but the mark; one that fails leaves this same look to the next restore.
      Mark(moved.to);
      return;
    }
    return Tell(item, RestoreItem::State::kMissing);
  }
  if (static_cast<uint64_t>(stat.size) != moved.size) return Tell(item, RestoreItem::State::kBytesDiffer);
  const StatusOr<Sha256Digest> hash = HashOfOpenFile(*file);
  if (!hash.ok()) return Tell(item, RestoreItem::State::kFailed, hash.code());
  if (*hash != moved.sha256) return Tell(item, RestoreItem::State::kBytesDiffer);
  const StatusOr<int> home = outside_.Open(from.directory);
  if (!home.ok()) return Tell(item, RestoreItem::State::kFailed, home.code());
  // Its log line is owed before it moves, as a deletion's is.
  item.state = RestoreItem::State::kRestored;
  events_.RestoreAhead(*aside, in_folder.name, item);
  Status back = RenameNoReplaceBetween(*aside, in_folder.name, *home, from.name);
  if (back.code() == kCannotKeepError) {
    back = LinkBetween(*aside, in_folder.name, *home, from.name);
    if (back.ok()) back = RemoveFileAt(*aside, in_folder.name);
    // Both names hold the file when the second removal failed: the one in
    // the folder stays, the old one goes again.
    if (!back.ok() && ExistsAt(*aside, in_folder.name)) RemoveFileAt(*home, from.name).IgnoreError();
  } else if (back.code() == kCrossDeviceError) {
    const CopyResult copied = CopyChecked(*file, *home, from.name, moved.sha256);
    if (copied.state == CopyResult::State::kBytesDiffer) return Tell(item, RestoreItem::State::kBytesDiffer);
    back = copied.state == CopyResult::State::kCopied ? Status() : Status::Failure(copied.error);
    if (back.ok()) {
      // The copy in the folder goes once the file is back, if it is still the one read.
      FileStat now;
      if (KindOfEntryAt(*aside, in_folder.name, &now) == PathKind::kRegular && now.inode == stat.inode &&
          now.device == stat.device)
        back = RemoveFileAt(*aside, in_folder.name);
      if (!back.ok()) RemoveFileAt(*home, from.name).IgnoreError();  // it stays in the folder, once
    }
  }
  if (back.code() == kNameTakenError) return Tell(item, RestoreItem::State::kOldNameTaken);
  if (!back.ok()) return Tell(item, RestoreItem::State::kFailed, back.code());
  if (!Mark(moved.to)) item.mark_failed = true;
  Tell(item, RestoreItem::State::kRestored);
}

}  // namespace

RestoreRefusal RestoreFiles(const std::string& folder, const std::vector<std::string>& under, RunEvents& events,
                            const std::function<bool()>& break_requested) {
  RestoreRefusal refusal;
  refusal.path = folder;
  if ((refusal.reason = DistrustEntry(folder)) != RestoreRefusal::Reason::kNone) return refusal;
  StatusOr<FileHandle> root = OpenDirectory("/");
  StatusOr<FileHandle> folder_handle = root.ok() ? OpenFolderPath(root->fd(), folder, false) : root.status();
  if (!folder_handle.ok()) {
    refusal.reason = RestoreRefusal::Reason::kCannotOpen;
    refusal.error = folder_handle.code();
    return refusal;
  }
  if ((refusal.reason = Distrust(*folder_handle)) != RestoreRefusal::Reason::kNone) return refusal;
  refusal.path = folder + "/" + kJournalName;
  if ((refusal.reason = DistrustEntry(refusal.path)) != RestoreRefusal::Reason::kNone) return refusal;
  StatusOr<FileHandle> journal = OpenForAppendAt(folder_handle->fd(), kJournalName, /*create=*/false);
  if (!journal.ok()) {
    refusal.reason = RestoreRefusal::Reason::kCannotOpen;
    refusal.error = journal.code();
    return refusal;
  }
  if ((refusal.reason = Distrust(*journal)) != RestoreRefusal::Reason::kNone) return refusal;
  Status locked = journal->LockExclusive();
  StatusOr<std::string> text = locked.ok() ? ReadJournal(*journal) : StatusOr<std::string>(locked);
  if (!text.ok()) {
    refusal.reason = RestoreRefusal::Reason::kCannotOpen;
    refusal.error = text.code();
    return refusal;
  }
  std::vector<MovedFile> moves;
  const std::vector<RestoreItem> order = LinesToAct(*text, &moves);
  Restorer restorer(folder, *folder_handle, *root, *journal, events);
  size_t move = 0;
  for (const RestoreItem& item : order) {
    if (break_requested && break_requested()) break;
    if (item.state == RestoreItem::State::kLineUnreadable) {
      events.FileRestored(item);
      continue;
    }
    const MovedFile& moved = moves[move++];
    // A move taken back already, or replaced by a later one to the same place.
    if (item.line == 0 || !UnderOne(moved.from, under)) continue;
    restorer.Restore(item, moved);
  }
  // The marks reach the disk once, at the end: a mark lost is found out by
  // the next restore, which finds the file back. A sync that fails is still
  // a failure of this run.
  if (Status synced = journal->SyncData(); !synced.ok())
    events.Failed(RunFailure{RunFailure::Kind::kJournalWrite, folder + "/" + kJournalName, synced.code()});
  return RestoreRefusal{};
}

}  // namespace kyt
