/*
 * Moves files into a folder that mirrors their full names, with a journal beside them. Open walks
 * to the folder and locks the journal; each Move then opens the mirrored subfolder, picks a free
 * name, writes the journal line and only then touches the file. The file goes by a rename, by a
 * link and a removal where renaming cannot refuse to replace, or by a checked copy across devices.
 * Successive moves share the last subfolder opened. Finish syncs the journal and belongs after the
 * last Move.
 */
#include "engine/move_aside.h"

#include "engine/checked_copy.h"

#include "platform/clock.h"
#include "platform/crash_report.h"
#include "platform/directory.h"

namespace kyt {
namespace {

// Folders made inside the aside folder are the user's alone, as the folder is.
constexpr uint32_t kPrivateFolder = 0700;
constexpr uint32_t kFolderAsUmaskSays = 0777;
// Names tried with a suffix before a move gives up.
constexpr int kMostSuffixes = 9999;

DeletionResult Result(DeletionResult::State state, int error = 0) { return {state, error}; }

// The change time is compared as well as the modification time, because a program can set the
// latter back after a write but not the former.
bool SameFileRead(const FileStat& now, const FileStat& then) {
  return now.device == then.device && now.inode == then.inode && now.size == then.size &&
         now.modified_ns == then.modified_ns && now.changed_ns == then.changed_ns;
}

}  // namespace

// Splits at the last slash: "/coll/a/x.exe" gives "/coll/a" and "x.exe", "/x.exe" gives "" and
// "x.exe". A name without a slash becomes the file's name whole.
SplitName SplitFullName(const std::string& full_name) {
  const size_t slash = full_name.rfind('/');
  if (slash == std::string::npos) return {"", full_name};
  return {full_name.substr(0, slash), full_name.substr(slash + 1)};
}

// Each component is opened relative to the folder before it, starting at index 1 because `path`
// must begin with a slash. Doubled slashes give empty components, which are passed over.
StatusOr<std::unique_ptr<AsideFolder>> AsideFolder::Open(const std::string& path) {
  StatusOr<FileHandle> folder = OpenDirectory("/");
  if (!folder.ok()) return folder.status();
  // Component by component, never through a symbolic link.
  size_t at = 1;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    const bool last = end == path.size();
    StatusOr<FileHandle> next =
        OpenOrMakeSubdirectory(folder->fd(), component, last ? kPrivateFolder : kFolderAsUmaskSays);
    if (!next.ok()) return next.status();
    folder = std::move(next);
  }
  StatusOr<FileHandle> journal = OpenForAppendAt(folder->fd(), kJournalName, /*create=*/true);
  if (!journal.ok()) return journal.status();
  // The lock belongs to the journal's handle, so that handle moves into the object and lives as
  // long as it does.
  if (Status locked = journal->LockExclusive(); !locked.ok()) return locked;
  return std::unique_ptr<AsideFolder>(
      new AsideFolder(path, std::move(folder).value(), std::move(journal).value()));
}

// The descriptor returned is borrowed from `target_` or `folder_`: the next call for another
// directory closes `target_`, so use it before then. Asking again for the same directory costs no
// walk.
StatusOr<int> AsideFolder::TargetFolder(const std::string& directory) {
  if (target_.IsOpen() && directory == target_path_) return target_.fd();
  // The remembered folder is dropped before the walk, so a failure halfway leaves nothing that a
  // later call could take for the right folder.
  target_.Close();
  target_path_.clear();
  FileHandle current;
  int current_fd = folder_.fd();
  size_t at = 1;
  while (at < directory.size()) {
    size_t end = directory.find('/', at);
    if (end == std::string::npos) end = directory.size();
    const std::string component = directory.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    StatusOr<FileHandle> next = OpenOrMakeSubdirectory(current_fd, component, kPrivateFolder);
    if (!next.ok()) return next.status();
    current = std::move(next).value();
    current_fd = current.fd();
  }
  if (!current.IsOpen()) return folder_.fd();  // the root's files lie in the folder itself
  target_ = std::move(current);
  target_path_ = directory;
  return target_.fd();
}

// Suffix 0 stands for the bare name: with "x.exe" and "x.exe~1" taken, the result is 2. The name
// is only seen to be free, not reserved, so the step that creates it must still refuse to replace.
int AsideFolder::FreeSuffix(int target_fd, const std::string& name) {
  for (int suffix = 0; suffix <= kMostSuffixes; ++suffix)
    if (!ExistsAt(target_fd, suffix == 0 ? name : name + "~" + std::to_string(suffix))) return suffix;
  return -1;
}

// The line and its line feed go out in one WriteAll call, which keeps one record to a line.
Status AsideFolder::WriteJournalLine(const MovedFile& moved) {
  std::string line = MovedLine(moved);
  line += '\n';
  return journal_.WriteAll(line.data(), line.size());
}

Status AsideFolder::Finish() { return journal_.SyncData(); }

// Everything that can fail without touching the file comes first. Once the journal line is written
// it stays, even when the move then fails or finds the file changed, so a line alone does not
// prove that the file went.
DeletionResult AsideFolder::Move(int directory_fd, const std::string& name, const std::string& full_name,
                                 const FileStat& read_as, const Sha256Digest& sha256, int32_t record) {
  const SplitName split = SplitFullName(full_name);
  const StatusOr<int> target = TargetFolder(split.directory);
  if (!target.ok()) return Result(DeletionResult::State::kFailed, target.code());
  const int suffix = FreeSuffix(*target, split.name);
  if (suffix < 0) return Result(DeletionResult::State::kFailed, kNameTakenError);
  const std::string target_name = suffix == 0 ? split.name : split.name + "~" + std::to_string(suffix);
  // The journal's name and `target_name` must carry the same suffix: with the folder "/aside",
  // "/coll/x.exe" and suffix 2 give "/aside/coll/x.exe~2" here and "x.exe~2" there.
  MovedFile moved{full_name, AsideName(path_, full_name, suffix), static_cast<uint64_t>(read_as.size), sha256,
                  record, RealTimeNanoseconds()};
  // The line is in the journal before the file moves.
  if (Status journaled = WriteJournalLine(moved); !journaled.ok())
    return Result(DeletionResult::State::kFailed, journaled.code());
  DeletionResult result = Result(DeletionResult::State::kDeleted);
  const Status renamed = RenameNoReplaceBetween(directory_fd, name, *target, target_name);
  if (renamed.code() == kCannotKeepError) {
    // A file system that cannot rename without replacing: a second name, then the first one goes.
    if (Status linked = LinkBetween(directory_fd, name, *target, target_name); !linked.ok())
      return Result(DeletionResult::State::kFailed, linked.code());
    // Linking before removing means the file has a name at every moment, even if the run stops
    // between the two.
    if (Status removed = RemoveFileAt(directory_fd, name); !removed.ok()) {
      // Both names hold the file: the one in the folder goes again.
      RemoveFileAt(*target, target_name).IgnoreError();  // the original stays either way
      return Result(DeletionResult::State::kFailed, removed.code());
    }
  } else if (renamed.code() == kCrossDeviceError) {
    // The copy decides the state itself, since it may find the file changed, so `result` is
    // replaced whole.
    result = CopyAcross(directory_fd, name, read_as, sha256, *target, target_name);
  } else if (!renamed.ok()) {
    return Result(DeletionResult::State::kFailed, renamed.code());
  }
  // The new name is told only for a file that went; in the other states the caller finds
  // `moved_to` untouched.
  if (result.state == DeletionResult::State::kDeleted) result.moved_to = moved.to;
  return result;
}

DeletionResult AsideFolder::CopyAcross(int directory_fd, const std::string& name, const FileStat& read_as,
                                       const Sha256Digest& sha256, int target_fd, const std::string& target_name) {
  FileStat opened_as;
  StatusOr<FileHandle> source = OpenRegularForReadingAt(directory_fd, name, &opened_as);
  if (!source.ok()) return Result(DeletionResult::State::kFailed, source.code());
  // Comparing the opened file with the earlier reading saves copying a file that has already been
  // changed or replaced.
  if (!SameFileRead(opened_as, read_as)) return Result(DeletionResult::State::kChanged);
  const CopyResult copied = CopyChecked(*source, target_fd, target_name, sha256);
  if (copied.state == CopyResult::State::kBytesDiffer) return Result(DeletionResult::State::kChanged);
  if (copied.state == CopyResult::State::kFailed) return Result(DeletionResult::State::kFailed, copied.error);
  // The original goes only while it is still the file that was read.
  const auto take_back = [&](DeletionResult::State state, int error) {
    RemoveFileAt(target_fd, target_name).IgnoreError();  // the original is still in its place
    return Result(state, error);
  };
  // The copy may have taken long, so the name is checked again right before the removal. If it now
  // leads to another file or a changed one, the copy is taken back and the original stays.
  if (!IsStillTheFileRead(directory_fd, name, read_as)) return take_back(DeletionResult::State::kChanged, 0);
  if (Status removed = RemoveFileAt(directory_fd, name); !removed.ok())
    return take_back(DeletionResult::State::kFailed, removed.code());
  return Result(DeletionResult::State::kDeleted);
}

}  // namespace kyt
