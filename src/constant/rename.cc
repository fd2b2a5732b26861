/*
 * Takes one folder at a time: lists its regular files, then passes each to a pass object that
 * reads the file's head, derives an extension from the content and renames the file relative to
 * the open directory descriptor. The path string serves for events and for recognising the run's
 * own files. Collisions are counted per folder, while the count of successful renames belongs to
 * the Renamer and carries over to the next folder; together they drive the counter names.
 */
#include "constant/rename.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/text_format.h"
#include "constant/identify.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace kyt {
namespace {

// Archives keep their names, whatever their content says.
bool IsArchiveExtension(std::string_view extension) {
  // Matched exactly against an upper-cased extension, so entries need the dot and capitals.
  static constexpr std::string_view kArchives[] = {".ZIP", ".ARC", ".LHA", ".RAR", ".ARJ", ".ZOO",
                                                   ".PAK", ".PAC", ".ACE", ".UC2", ".SIT", ".LHZ"};
  for (std::string_view archive : kArchives)
    if (extension == archive) return true;
  return false;
}

struct ListedFile {
  std::string name;
  uint64_t size;
  uint64_t device;
  uint64_t inode;
};

// The whole listing is read before anything is renamed, so that a renamed
// file is never met, and renamed, a second time. It is taken in name order,
// so that counter names do not depend on the file system's order.
std::vector<ListedFile> ListFiles(int directory_fd) {
  std::vector<ListedFile> files;
  DirectoryListing listing(directory_fd);
  DirectoryEntry entry;
  while (listing.Next(&entry))
    if (entry.type == EntryType::kFile) files.push_back({entry.name, entry.size, entry.device, entry.inode});
  std::sort(files.begin(), files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
  return files;
}

// The buffer ends up holding just the bytes read, so a short file leaves no stale bytes from the
// previous one.
bool ReadHead(int directory_fd, const std::string& name, std::vector<uint8_t>* head) {
  StatusOr<FileHandle> file = OpenRegularForReadingAt(directory_fd, name);
  if (!file.ok()) return false;
  head->resize(kHeadSize);
  const StatusOr<size_t> got = file->ReadFull(head->data(), head->size());
  if (!got.ok()) return false;
  head->resize(*got);
  return true;
}

// One folder's pass.
class RenamePass {
 public:
  RenamePass(const RunSettings& settings, const RunFiles& run_files, RunEvents& events, int64_t* renamed,
             int directory_fd, const std::string& path)
      : settings_(settings),
        run_files_(run_files),
        events_(events),
        renamed_(*renamed),
        directory_fd_(directory_fd),
        path_(path) {}

  void RenameFile(const ListedFile& file);

 private:
  bool IsOwnFile(const ListedFile& file) const;
  std::string CounterName() const;

  const RunSettings& settings_;
  const RunFiles& run_files_;
  RunEvents& events_;
  int64_t& renamed_;
  int directory_fd_;
  // Held by reference: the caller's string must outlive the pass.
  const std::string& path_;
  int64_t collision_count_ = 0;
  std::vector<uint8_t> head_;
};

bool RenamePass::IsOwnFile(const ListedFile& file) const {
  // The device and inode also catch an own file met under another name, such as a hard link.
  return run_files_.HasName(path_ + "/" + file.name) || run_files_.HasFile(file.device, file.inode);
}

std::string RenamePass::CounterName() const {
  // Each success or collision moves the number on by one: from a start of 5, two renames and one
  // collision give 8. The mask wraps it after 0xFFFFFF.
  int64_t number = collision_count_ + renamed_ + settings_.renumber_counter;
  return HexDigits(static_cast<uint64_t>(number) & 0xFFFFFF, 6);
}

void RenamePass::RenameFile(const ListedFile& file) {
  events_.Renaming(file.name);
  size_t dot = file.name.rfind('.');
  std::string base = dot == std::string::npos ? file.name : file.name.substr(0, dot);
  // "a.b.jpg" splits into "a.b" and ".JPG"; ".profile" has an empty base. Upper-casing means a
  // mere difference in case causes no rename below.
  std::string extension = dot == std::string::npos ? ".kyt" : UpCaseText(file.name.substr(dot));
  bool renumber_pending = settings_.renumber;
  if (IsOwnFile(file)) return;
  if (!ReadHead(directory_fd_, file.name, &head_)) return;

  std::string proposed = IdentifyFileType(head_, file.size, extension, settings_.ren_pe);
  // ".JPG" becomes ".JP$". A file already ending so compares equal on a later run and stays as it
  // is.
  if (settings_.ren_zelk) proposed = FirstCharacters(proposed.empty() ? extension : proposed, 3) + "$";
  if (!renumber_pending && (proposed.empty() || proposed == extension)) return;
  if (IsArchiveExtension(extension)) return;
  if (renumber_pending && proposed.empty()) proposed = extension;

  // Renumber forces one counter name even when the present name is free. After that, only a taken
  // name asks for another, and the file's own current name counts as taken.
  while (renumber_pending || ExistsAt(directory_fd_, base + proposed)) {
    renumber_pending = false;
    base = CounterName();
    if (ExistsAt(directory_fd_, base + proposed)) ++collision_count_;
    else break;
  }
  // A file whose new name was taken meanwhile keeps its name, untold.
  const std::string old_path = path_ + "/" + file.name;
  const std::string new_path = path_ + "/" + base + proposed;
  events_.RenameAhead(directory_fd_, file.name, old_path, new_path);
  const Status renamed = RenameNoReplaceAt(directory_fd_, file.name, base + proposed);
  if (renamed.ok()) {
    // Counted only on success, so a failed rename does not use up its number.
    ++renamed_;
    events_.Renamed(old_path, new_path);
  } else if (!TargetExists(renamed)) {
    events_.Failed(RunFailure{RunFailure::Kind::kRename, path_ + "/" + file.name, renamed.code(),
                              path_ + "/" + base + proposed});
  }
}

}  // namespace

void Renamer::RenameDirectory(int directory_fd, const std::string& path) {
  RenamePass pass(settings_, run_files_, events_, &renamed_, directory_fd, path);
  for (const ListedFile& file : ListFiles(directory_fd)) pass.RenameFile(file);
}

}  // namespace kyt
