// Lists of SHA-256 hashes as others publish them (-Known=LIST): one hash a
// line as the line's first field. A file whose SHA-256 is listed is known;
// being known changes nothing of what the run does to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sha256.h"
#include "platform/memory.h"
#include "platform/status.h"

namespace kyt {

// What one line of a list holds.
enum class KnownLine {
  kHash,   // a SHA-256 as its first field
  kBlank,  // nothing but blanks: neither a hash nor counted as skipped
  kOther,  // anything else (a comment, a header, another hash): skipped
};

// Reads the hash that stands first on `line` (without its line feed; a
// trailing CR is allowed): 64 hexadecimal digits in either case, after
// leading blanks, after sha256sum's `\` of an escaped name, or in double
// quotes, and followed by the line's end, a blank, a tab, a comma or a
// semicolon. So sha256sum lines (text or `*` binary), bare hashes and CSV
// whose first field is the hash all give their hash.
KnownLine ParseKnownLine(std::string_view line, Sha256Digest* digest);

// The hashes of one list, sorted, each once, with a table of where each
// two-byte prefix begins: a lookup is a binary search over a few entries.
class KnownHashes {
 public:
  // Reads the list file `path` (a link is followed; only a regular file is
  // read). Fails with the error number when it cannot be opened or read,
  // or with ENOMEM's (12) when its hashes do not fit in the memory.
  static StatusOr<KnownHashes> Load(const std::string& path);
  // The hashes of `text`, lines as a list file holds them.
  static StatusOr<KnownHashes> FromText(std::string_view text);

  // True when `digest` is listed. Safe on several threads at once.
  bool Contains(const Sha256Digest& digest) const;

  // The different hashes listed.
  int64_t hashes() const { return static_cast<int64_t>(count_); }
  // The lines that were neither a hash nor blank.
  int64_t skipped_lines() const { return skipped_lines_; }

 private:
  class Builder;

  Block<Sha256Digest> sorted_;
  size_t count_ = 0;
  // Entry p: the first hash whose first two bytes are p or more (65,537 entries).
  std::vector<uint32_t> prefix_starts_;
  int64_t skipped_lines_ = 0;
};

}  // namespace kyt
