// Exporting a checksum database, of either kind, as a list that sha256sum
// checks (-Export=FILE): one line for every record that has a SHA-256 and
// names a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/checksum_database.h"
#include "engine/sha256.h"
#include "platform/status.h"

namespace kyt {

// The line sha256sum writes for a file `name` of hash `digest`, without its
// line feed: the hash in lower case, two blanks, the name. A name holding a
// backslash, a line feed or a carriage return is escaped as sha256sum
// escapes it: the line begins with a backslash, and in the name each of the
// three becomes "\\", "\n" or "\r".
std::string Sha256sumLine(const Sha256Digest& digest, std::string_view name);

struct ExportOutcome {
  Status status;                 // done, or why not
  bool database_failed = false;  // not done: the database could not be read (else the file could not be written)
  int64_t written = 0;           // lines written
  int64_t without_hash = 0;      // records without a SHA-256
  int64_t without_name = 0;      // records with a hash whose name line was lost, or that name no file
};

// Writes the line of every record of `database` that has a SHA-256 and
// names a file (a full path) to the file `path`, in the database's order,
// and counts the others. The file is written whole or not at all: the
// lines go to a new file beside it, which then takes its name. Fails, with
// the reason in its text, when the database cannot be read or the file
// cannot be written; `path` is then left as it was, and nothing is counted.
ExportOutcome ExportDatabase(ChecksumDatabase& database, const std::string& path);

}  // namespace kyt
