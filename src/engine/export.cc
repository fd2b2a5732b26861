#include "engine/export.h"

#include "engine/database.h"
#include "platform/file.h"

namespace kyt {
namespace {

// The lines wait in memory until this much is gathered, then go out in one write.
constexpr size_t kWriteBlock = 1u << 20;

// A record's name names a file only when it is a full path: the creation
// line of the empty file's record names none, and neither does the
// stand-in of a lost line.
bool NamesFile(std::string_view name) { return !name.empty() && name[0] == '/' && name != kStandInName; }

// A failure that says what failed, with its error number.
Status Failed(const std::string& what, const Status& status) {
  return Status::Failure(status.code(), what + "! Code=" + std::to_string(status.code()));
}

// Writes the lines of `database` to `file`; a failure without a text is the file's.
Status WriteLines(ChecksumDatabase& database, FileHandle& file, ExportOutcome* counts) {
  std::string block;
  Status written;
  const Status read = database.ForEachRecord(
      [&](const ChecksumRecord& /*record*/, std::string_view name, const Sha256Digest* sha256) {
        if (sha256 == nullptr) {
          ++counts->without_hash;
          return;
        }
        if (!NamesFile(name)) {
          ++counts->without_name;
          return;
        }
        block += Sha256sumLine(*sha256, name);
        block += '\n';
        ++counts->written;
        if (block.size() >= kWriteBlock && written.ok()) {
          written = file.WriteAll(block.data(), block.size());
          block.clear();
        }
      });
  if (!read.ok()) {
    counts->database_failed = true;
    return Status::Told(read.text());
  }
  if (written.ok()) written = file.WriteAll(block.data(), block.size());
  return written;
}

}  // namespace

std::string Sha256sumLine(const Sha256Digest& digest, std::string_view name) {
  const bool escaped = name.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line = escaped ? "\\" : "";
  line += HexOfDigest(digest);
  line += "  ";
  if (!escaped) return line.append(name);
  for (char c : name) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      default:
        line += c;
    }
  }
  return line;
}

ExportOutcome ExportDatabase(ChecksumDatabase& database, const std::string& path) {
  ExportOutcome outcome;
  if (KindOf(path) == PathKind::kOther) {
    outcome.status = Status::Told(path + " is not a regular file!");
    return outcome;
  }
  std::string temporary;
  StatusOr<FileHandle> file = CreateTemporaryBeside(path, &temporary);
  if (!file.ok()) {
    outcome.status = Failed("Can not create " + temporary, file.status());
    return outcome;
  }
  // What this run appended is stored, and its append lock let go: the
  // read takes a shared lock, which would wait for the run's own.
  database.ReleaseLock(0, /*hold=*/0);
  Status done = WriteLines(database, *file, &outcome);
  if (done.ok()) {
    file->Sync();
    file->Close();
    done = ReplaceFile(temporary, path);
    if (!done.ok()) done = Failed("Can not rename " + temporary + " to " + path, done);
  } else if (!outcome.database_failed) {
    done = Failed("Can not write " + temporary, done);
  }
  if (!done.ok()) {
    // What was written is of no use: the export is whole or nothing.
    file->Close();
    RemoveFile(temporary).IgnoreError();
    const bool database_failed = outcome.database_failed;
    outcome = ExportOutcome();
    outcome.database_failed = database_failed;
  }
  outcome.status = done;
  return outcome;
}

}  // namespace kyt
