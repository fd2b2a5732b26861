// The folder that Move puts duplicates in instead of deleting them: each
// file keeps its full name under it (DIR/coll/a/x.exe for /coll/a/x.exe),
// its journal line is written (handed to the kernel, so that a run killed
// after it leaves it behind) before the file moves, the journal reaches the
// disk at Finish, and a name
// already taken there gets a suffix, never a replacement. Within one file
// system a file moves by one rename; across file systems it is copied to a
// temporary name beside its place, synced, checked against the SHA-256 it
// was read with, given its mode and times, named, and only then removed
// where it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/deletion.h"
#include "engine/move_journal.h"
#include "engine/sha256.h"
#include "platform/file.h"

namespace kyt {

class AsideFolder {
 public:
  // Opens the folder `path` (a full name), making it and the folders on
  // the way when missing (the folder itself private to the user), and its
  // journal, which it locks for as long as it is open: another run writing
  // to the same folder waits.
  static StatusOr<std::unique_ptr<AsideFolder>> Open(const std::string& path);

  // Moves the entry `name` of the open directory `directory_fd` (full name
  // `full_name`, read as `read_as` and found to hold `sha256`, a duplicate
  // of `record`) into the folder. kDeleted when it went, with its new name
  // in `moved_to`; kChanged when it was found to be no longer the file read
  // (a copy across file systems checks that once more before it removes
  // the original); kFailed when it stayed where it was for a failure
  // (`error`).
  DeletionResult Move(int directory_fd, const std::string& name, const std::string& full_name,
                      const FileStat& read_as, const Sha256Digest& sha256, int32_t record);

  // Brings the journal's lines to the disk: once, at the end of the run
  // (a sync for every file would cost more than the moves themselves).
  Status Finish();

  const std::string& path() const { return path_; }

 private:
  AsideFolder(std::string path, FileHandle folder, FileHandle journal)
      : path_(std::move(path)), folder_(std::move(folder)), journal_(std::move(journal)) {}

  // The folder in the aside folder that holds the files of the folder
  // `directory` (a full name), made when missing; the last one is kept open.
  StatusOr<int> TargetFolder(const std::string& directory);
  // The suffix that gives `name` a free name in `target_fd`, -1 when none.
  static int FreeSuffix(int target_fd, const std::string& name);
  Status WriteJournalLine(const MovedFile& moved);
  static DeletionResult CopyAcross(int directory_fd, const std::string& name, const FileStat& read_as,
                                   const Sha256Digest& sha256, int target_fd, const std::string& target_name);

  std::string path_;
  FileHandle folder_;
  FileHandle journal_;
  std::string target_path_;  // the folder `target_` was opened for, "" for none
  FileHandle target_;
};

// The full name a journal's `to` gives the file in the aside folder,
// split into the folder inside it and the file's name.
struct SplitName {
  std::string directory;  // "" for the root
  std::string name;
};
SplitName SplitFullName(const std::string& full_name);

}  // namespace kyt
