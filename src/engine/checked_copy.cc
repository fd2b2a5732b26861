/*
 * Writes a copy under a temporary name in the target directory and gives it its final name only
 * once the bytes read back have the expected SHA-256. After the temporary file exists, each
 * failing step returns through one lambda that removes it.
 */
#include "engine/checked_copy.h"

#include <cstdint>
#include <vector>

namespace kyt {
namespace {

constexpr size_t kCopyBlock = 1 << 20;
// Temporary names tried: one left behind by a run cut off is not taken over.
constexpr int kTemporaryNames = 100;

// Copies the whole of `from`, from its start, to `to`.
Status CopyBytes(FileHandle& from, FileHandle& to) {
  std::vector<uint8_t> buffer(kCopyBlock);
  for (uint64_t offset = 0;;) {
    StatusOr<size_t> n = from.ReadAt(buffer.data(), buffer.size(), offset);
    if (!n.ok()) return n.status();
    if (*n == 0) return Status();
    if (Status written = to.WriteAll(buffer.data(), *n); !written.ok()) return written;
    offset += *n;
    // A short read counts as the end; a file of exactly 1 MiB needs a second read, of 0 bytes, to
    // end above.
    if (*n < buffer.size()) return Status();
  }
}

CopyResult Failed(int error) { return {CopyResult::State::kFailed, error}; }

}  // namespace

StatusOr<Sha256Digest> HashOfOpenFile(FileHandle& file) {
  std::vector<uint8_t> buffer(kCopyBlock);
  Sha256 hash;
  for (uint64_t offset = 0;;) {
    StatusOr<size_t> n = file.ReadAt(buffer.data(), buffer.size(), offset);
    if (!n.ok()) return n.status();
    hash.Update(buffer.data(), *n);
    offset += *n;
    if (*n < buffer.size()) return hash.Finish();
  }
}

CopyResult CopyChecked(FileHandle& source, int target_fd, const std::string& name, const Sha256Digest& sha256) {
  // Spares the copying when the name is taken already; the rename at the end still decides, as an
  // entry can appear meanwhile.
  if (ExistsAt(target_fd, name)) return Failed(kNameTakenError);
  std::string temporary;
  // Starts as a name-taken failure so that the loop runs at all; any other error ends it at once.
  StatusOr<FileHandle> copy = Status::Failure(kNameTakenError);
  for (int n = 0; n < kTemporaryNames && !copy.ok() && copy.code() == kNameTakenError; ++n) {
    temporary = ".kyt-copy-" + std::to_string(n) + "-" + name;
    copy = CreateExclusiveAt(target_fd, temporary);
  }
  if (!copy.ok()) return Failed(copy.code());
  const auto drop = [&](CopyResult result) {
    RemoveFileAt(target_fd, temporary).IgnoreError();  // a copy left behind holds nothing that is lost
    return result;
  };
  if (Status copied = CopyBytes(source, *copy); !copied.ok()) return drop(Failed(copied.code()));
  if (Status synced = copy->SyncData(); !synced.ok()) return drop(Failed(synced.code()));
  const StatusOr<Sha256Digest> copied_hash = HashOfOpenFile(*copy);
  if (!copied_hash.ok()) return drop(Failed(copied_hash.code()));
  if (*copied_hash != sha256) return drop({CopyResult::State::kBytesDiffer, 0});
  // Follows the last write, which would otherwise change the modification time again.
  if (Status kept = CopyModeAndTimes(source, *copy); !kept.ok()) return drop(Failed(kept.code()));
  if (Status named = RenameNoReplaceBetween(target_fd, temporary, target_fd, name); !named.ok())
    return drop(Failed(named.code()));
  return {CopyResult::State::kCopied, 0};
}

}  // namespace kyt
