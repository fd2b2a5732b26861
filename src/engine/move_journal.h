// The journal of the folder that Move puts duplicates in: DIR/kyt-journal.jsonl,
// JSON Lines, appended to and never rewritten. A line for each file moved
// in, written before the file moves:
//   {"from":"/coll/a/x.exe","to":"/dir/coll/a/x.exe","size":N,
//    "sha256":"<hex>","record":N,"time":"2026-12-18T14:00:00Z"}
// and one for each file a restore put back, written after it came back:
//   {"restored":"/dir/coll/a/x.exe","time":"..."}
// Names are encoded as the JSON report encodes them (engine/json_text.h).
// This unit formats and reads the lines; it touches no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sha256.h"

namespace kyt {

// The journal's name inside the folder.
inline constexpr char kJournalName[] = "kyt-journal.jsonl";

struct MovedFile {
  std::string from;  // the file's full name where it was
  std::string to;    // its full name in the folder
  uint64_t size = 0;
  Sha256Digest sha256{};
  int32_t record = 0;  // the record it is a duplicate of
  int64_t time_ns = 0;  // when it was moved, nanoseconds since the epoch (UTC)
};

// "YYYY-MM-DDTHH:MM:SSZ" of a moment in nanoseconds since the epoch.
std::string UtcTimeText(int64_t time_ns);

// The journal line of a file about to be moved, without the line end.
std::string MovedLine(const MovedFile& moved);
// The journal line of the file at `to` put back, without the line end.
std::string RestoredLine(std::string_view to, int64_t time_ns);

// What one journal line says.
struct JournalLine {
  enum class Kind { kMoved, kRestored, kUnreadable };
  Kind kind = Kind::kUnreadable;
  MovedFile moved;       // kMoved
  std::string restored;  // kRestored: the `to` of the file put back
};
JournalLine ParseJournalLine(std::string_view line);

// The name that `from` takes inside `folder`: the folder followed by the
// full name; a `suffix` above 0 appends "~N" (a name already taken there).
std::string AsideName(std::string_view folder, std::string_view from, int suffix);

// True when `from` is a full name of plain components (absolute, no empty,
// "." or ".." component) and `to` is the name AsideName gives it inside
// `folder`, with or without a suffix: a journal line that says anything
// else is never acted on.
bool NamesMatch(std::string_view folder, std::string_view from, std::string_view to);

}  // namespace kyt
