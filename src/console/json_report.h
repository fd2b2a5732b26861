// The report for scripts (-Json=FILE): JSON Lines, one object per event of
// the run. The formatting is pure (one event in, one line out, without the
// line end); JsonReport is the small sink that writes the lines.
//
// Names are written as engine/json_text.h encodes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checksum_record.h"
#include "engine/json_text.h"
#include "engine/run_events.h"
#include "engine/run_settings.h"
#include "engine/verdict.h"
#include "platform/file.h"

namespace kyt {

// {"event":"duplicate",...}: the file, its size and sums, the record it
// matches, its original (null when not read, not known, or the empty
// file's record, which names no file), with FC
// "identical", and "action" ("deleted", "moved" with "to" under Move, or "kept") with the "reason" a
// duplicate is kept ("no_delete", "original_unknown", "original_missing",
// "same_file", "delete_failed", ...; null when deleted). A file whose
// append another run beat is kept for "added_by_another_run", with Del or
// without. Without Del, "with_del" says what Del with the same options
// would do: "deleted", or the reason it would keep the duplicate.
// REQUIRES: verdict.Reported().
std::string JsonDuplicate(std::string_view path, const Verdict& verdict, const RunSettings& settings,
                          const DuplicateOutcome& outcome);
// {"event":"met_again","path":...,"size":...,"crc":...,"head_sum":...,
// "record":n}: a file this run added, met again under another name (a
// second hard link): nothing is done to it.
std::string JsonMetAgain(std::string_view path, const Verdict& verdict);
// {"event":"start","version":...,"command_line":...,"database":...,
// "filename_database":... (null on a server),"settings":{...}}: the first
// object of every report, with the settings that change decisions.
std::string JsonStart(const RunBegin& start);
// {"event":"added","path":...,"size":...,"crc":...,"head_sum":...}: the
// file's record was stored; "size" is the file's whole `size`.
std::string JsonAdded(std::string_view path, const ChecksumRecord& record, uint64_t size, const Sha256Digest* sha256);
// {"event":"renamed","path":old,"new_path":new}
std::string JsonRenamed(std::string_view old_path, std::string_view new_path);
// {"event":"directory_removed","path":...}
std::string JsonDirectoryRemoved(std::string_view path);
// {"event":"findings","path":...,"rules":["name",...]}: the scan rules that
// matched the file (-Scan).
std::string JsonFindings(std::string_view path, const std::vector<std::string>& rules);

// {"event":"restore","path":<old name>,"from_folder":<name in the folder>,
// "line":n,"action":"restored"|"kept","reason":null|"sha256_differs"|
// "old_name_taken"|"missing"|"not_regular"|"not_in_folder"|"failed"
// (with "code")}; a journal line not understood: {"event":"restore",
// "line":n,"action":"kept","reason":"line_unreadable"}.
std::string JsonRestore(const RestoreItem& item);

// {"event":"known","path":...,"sha256":...,"list":...,"known":true}: the
// known list `list` (its full name) holds the file's SHA-256 (-Known).
std::string JsonKnown(std::string_view path, const Sha256Digest& sha256, std::string_view list);
// `object` with ,"known":true before its closing brace when `known`.
std::string WithKnownMark(std::string object, bool known);

// A warning leaves alone what it names; an error is an action that failed.
enum class JsonNoticeKind { kWarning, kError };
// {"event":"warning"|"error","message":...} with "path" when `path` is not
// empty and "code" when `code` is not 0. A leading bullet of `message` is
// dropped.
std::string JsonNotice(JsonNoticeKind kind, std::string_view message, std::string_view path, int code);

// {"event":"end",...}: the counters (bytes_total: the bytes of the files
// seen), the elapsed seconds, whether the user broke the run, the exit code.
std::string JsonEnd(const RunCounters& counters, double elapsed_seconds, bool user_break, int exit_code);

// Writes the lines to one file, created anew. Every line is flushed as it
// is written, so that a run that ends abruptly leaves whole lines.
class JsonReport {
 public:
  JsonReport() = default;
  JsonReport(const JsonReport&) = delete;
  JsonReport& operator=(const JsonReport&) = delete;

  // Creates (truncating) the regular file `path`; false with *error set.
  bool Open(const std::string& path, int* error);
  // Writes one line. The first write that fails is told to `on_failure`
  // with its error number, and the report is closed: a report with a hole
  // is no report.
  void Write(std::string_view line);
  void Close() { file_.Close(); }
  bool open() const { return file_.IsOpen(); }
  void OnFailure(std::function<void(int error)> on_failure) { on_failure_ = std::move(on_failure); }
  // The error number of the write that failed, 0 when none did.
  int error() const { return error_; }

 private:
  FileHandle file_;
  std::function<void(int error)> on_failure_;
  int error_ = 0;
};

}  // namespace kyt
