/*
 * Composes the lines of a JSON report, one object for each event, and writes them to a file. The
 * Json functions only return text; many members bring their own leading comma, so their order in a
 * concatenation matters. Paths, messages and rule names pass through JsonTextMember or
 * JsonEscapedText, while fixed words are quoted as they stand. JsonReport owns the file: lines are
 * written only after a successful Open, and a failed write closes the report, so later lines are
 * dropped.
 */
#include "console/json_report.h"

#include <cstdio>

#include "console/format.h"
#include "engine/json_text.h"
#include "engine/reader_count.h"
#include "platform/file.h"

namespace kyt {
namespace {

// Strings here are built front to back: g++ 12 warns falsely (-Wrestrict)
// about "text" + std::string(...) at -O2.
std::string Hex8(uint32_t value) {
  // The value goes out as a string of fixed width, not as a JSON number: 16 becomes "00000010"
  // with its quotes.
  std::string text = "\"";
  text += HexDigits(value, 8);
  text += '"';
  return text;
}

// "size" is the file's whole size; the record keeps only its low 32 bits.
std::string SumsMembers(const ChecksumRecord& record, uint64_t size) {
  // The cast keeps the low 32 bits, so a negative head_sum still fits eight digits: -2147483648 is
  // written as 80000000. The leading comma means that another member must come before these.
  return ",\"size\":" + std::to_string(size) + ",\"crc\":" + Hex8(record.crc) +
         ",\"head_sum\":" + Hex8(static_cast<uint32_t>(record.head_sum));
}

// These words are what a reader of the report sees, in "reason", in "with_del" and as the keys of
// "kept", so changing one changes all three. kNone gives an empty text; JsonDuplicate tests for it
// before asking for a name.
const char* KeepReasonName(KeepReason reason) {
  switch (reason) {
    case KeepReason::kOriginalUnknown:
      return "original_unknown";
    case KeepReason::kOriginalMissing:
      return "original_missing";
    case KeepReason::kOriginalPathTooLong:
      return "original_path_too_long";
    case KeepReason::kSameFile:
      return "same_file";
    case KeepReason::kChanged:
      return "file_changed";
    case KeepReason::kOtherMachine:
      return "original_on_another_machine";
    case KeepReason::kAddedElsewhere:
      return "added_by_another_run";
    case KeepReason::kNotIdentical:
      return "not_identical";
    case KeepReason::kNone:
      break;
  }
  return "";
}

// ,"sha256":"<64 lower-case hex digits>" for a file read whole; nothing otherwise.
std::string Sha256Member(const Sha256Digest* sha256) {
  return sha256 == nullptr ? "" : ",\"sha256\":\"" + HexOfDigest(*sha256) + "\"";
}

uint64_t FileSize(const Verdict& verdict) { return static_cast<uint64_t>(verdict.stat.size); }

// Nothing is escaped here, so this suits only fixed words that hold no quote, backslash or control
// character.
std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

}  // namespace

// The line is built in stages: what the file is, which original it matches, then what was done
// with it. A moved or deleted file returns early with a null reason; whatever gets past those two
// returns was kept and needs a reason. For example, without Del, with keep at kNone and no move
// directory, the end reads action "kept", reason "no_delete", with_del "deleted".
std::string JsonDuplicate(std::string_view path, const Verdict& verdict, const RunSettings& settings,
                          const DuplicateOutcome& outcome) {
  std::string line = "{\"event\":\"duplicate\"," + JsonTextMember("path", path) +
                     SumsMembers(verdict.record, FileSize(verdict)) +
                     Sha256Member(verdict.sha256 ? &*verdict.sha256 : nullptr) + ",\"record\":" +
                     std::to_string(verdict.number);
  // The empty file's record names no file: its line is the creation line.
  if (verdict.original.state == OriginalLine::State::kFound && FileSize(verdict) != 0) {
    line += ',';
    line += JsonTextMember("original", verdict.original.name);
  } else {
    // The key is present even when there is no name to give, so a reader finds null rather than a
    // missing member.
    line += ",\"original\":null";
  }
  // Without fc the member is left out altogether, which keeps "not compared" apart from false.
  if (settings.fc) line += std::string(",\"identical\":") + (verdict.identical ? "true" : "false");
  // A move is tested first, so an outcome that has a target path is reported as moved whatever its
  // deleted flag says.
  if (!outcome.moved_to.empty()) return line + ",\"action\":\"moved\"," + JsonTextMember("to", outcome.moved_to) + ",\"reason\":null}";
  if (outcome.deleted) return line + ",\"action\":\"deleted\",\"reason\":null}";
  std::string reason;
  if (verdict.keep == KeepReason::kAddedElsewhere) {
    // Told whether Del was given: the file was never this run's to delete.
    reason = Quoted(KeepReasonName(verdict.keep));
  } else if (!settings.del) {
    // This outranks the file's own keep reason, which is not lost: it appears below as "with_del".
    reason = Quoted("no_delete");
  } else if (verdict.keep != KeepReason::kNone) {
    reason = Quoted(KeepReasonName(verdict.keep));
  } else {
    // Reached only when Del was given and no keep reason applies, yet the file was neither moved
    // nor deleted. This is the one reason that carries a code.
    reason = Quoted("delete_failed") + ",\"code\":" + std::to_string(outcome.error);
  }
  line += ",\"action\":\"kept\",\"reason\":" + reason;
  // Without Del: what Del with the same options would do, in the words of
  // its action and reason.
  if (!settings.del)
    line += ",\"with_del\":" + Quoted(verdict.keep != KeepReason::kNone ? KeepReasonName(verdict.keep)
                                      : settings.move_directory.empty() ? "deleted"
                                                                         : "moved");
  return line + "}";
}

// The members match those of a duplicate line up to "record", but no original and no action
// follow.
std::string JsonMetAgain(std::string_view path, const Verdict& verdict) {
  return "{\"event\":\"met_again\"," + JsonTextMember("path", path) +
         SumsMembers(verdict.record, FileSize(verdict)) +
         Sha256Member(verdict.sha256 ? &*verdict.sha256 : nullptr) + ",\"record\":" +
         std::to_string(verdict.number) + "}";
}

// The most files the run reads at once: the number given, or the most a
// run that chooses may use.
static int MostReaders(const RunSettings& settings) {
  return settings.threads == kReadersChosen ? kMostReaders : settings.threads;
}

// start.settings is dereferenced at once and must not be null. Everything from "add" to "exdirs"
// lies inside the nested settings object, and "threads" gives the resolved maximum, not the marker
// kReadersChosen.
std::string JsonStart(const RunBegin& start) {
  const RunSettings& settings = *start.settings;
  // Each flag starts with a comma, so it cannot open an object; that is why "add" is spelled out
  // by hand below.
  auto flag = [](const char* key, bool on) { return std::string(",\"") + key + "\":" + (on ? "true" : "false"); };
  std::string line = "{\"event\":\"start\"," + JsonTextMember("version", start.version) + "," +
                     JsonTextMember("command_line", start.command_line) + "," +
                     JsonTextMember("database", start.database);
  if (start.list.empty()) {
    line += ",\"filename_database\":null";
  } else {
    line += ",";
    line += JsonTextMember("filename_database", start.list);
  }
  line += ",\"settings\":{\"add\":" + std::string(settings.add ? "true" : "false") + flag("del", settings.del) +
          flag("file", settings.file) + flag("fc", settings.fc) + flag("all", settings.all) +
          flag("jpg", settings.jpg) + flag("dir", settings.dir) + flag("rename", settings.rename) +
          flag("scan", settings.scan) + ",\"threads\":" + std::to_string(MostReaders(settings));
  // "exdir" names the first excluded directory, "exdirs" every one (an
  // object each, so that a name that is no UTF-8 keeps its bytes).
  if (settings.exdirs.empty()) {
    // With no excluded directory "exdir" is null while "exdirs" is an empty array.
    line += ",\"exdir\":null";
  } else {
    line += ",";
    line += JsonTextMember("exdir", settings.exdirs.front().path);
  }
  line += ",\"exdirs\":[";
  for (size_t i = 0; i < settings.exdirs.size(); ++i) {
    if (i > 0) line += ",";
    line += "{" + JsonTextMember("path", settings.exdirs[i].path) + "}";
  }
  // The three closing marks end the exdirs array, the settings object and the event, in that
  // order.
  return line + "]}}";
}

// The size is passed beside the record because the record alone cannot give it for files of 4 GiB
// and more. A null sha256 leaves that member out.
std::string JsonAdded(std::string_view path, const ChecksumRecord& record, uint64_t size, const Sha256Digest* sha256) {
  return "{\"event\":\"added\"," + JsonTextMember("path", path) + SumsMembers(record, size) + Sha256Member(sha256) +
         "}";
}

std::string JsonRenamed(std::string_view old_path, std::string_view new_path) {
  return "{\"event\":\"renamed\"," + JsonTextMember("path", old_path) + "," + JsonTextMember("new_path", new_path) +
         "}";
}

std::string JsonDirectoryRemoved(std::string_view path) {
  return "{\"event\":\"directory_removed\"," + JsonTextMember("path", path) + "}";
}

// One leading bullet is cut from the message, so a text made for the console can be passed
// unchanged. An empty path and a code of 0 mean "none" and add no member. A kind other than
// kWarning is reported as an error.
std::string JsonNotice(JsonNoticeKind kind, std::string_view message, std::string_view path, int code) {
  const std::string_view bullet = kBullet;
  if (message.substr(0, bullet.size()) == bullet) message.remove_prefix(bullet.size());
  std::string line = std::string("{\"event\":\"") + (kind == JsonNoticeKind::kWarning ? "warning" : "error") +
                     "\"," + JsonTextMember("message", message);
  if (!path.empty()) {
    line += ',';
    line += JsonTextMember("path", path);
  }
  if (code != 0) {
    line += ",\"code\":";
    line += std::to_string(code);
  }
  return line + "}";
}

std::string JsonFindings(std::string_view path, const std::vector<std::string>& rules) {
  std::string names;
  for (const std::string& rule : rules) {
    // Each rule adds at least its two quotes, so a non-empty `names` reliably means that a rule
    // came before, even one with empty text. No rules at all give "rules":[].
    if (!names.empty()) names += ",";
    names += '"';
    names += JsonEscapedText(rule);
    names += '"';
  }
  return "{\"event\":\"findings\"," + JsonTextMember("path", path) + ",\"rules\":[" + names + "]}";
}

// kFailed and a state outside the list share "failed". The empty text for kRestored is not
// written, as JsonRestore gives null for that state.
static const char* RestoreReasonName(RestoreItem::State state) {
  switch (state) {
    case RestoreItem::State::kRestored:
      return "";
    case RestoreItem::State::kLineUnreadable:
      return "line_unreadable";
    case RestoreItem::State::kNotInFolder:
      return "not_in_folder";
    case RestoreItem::State::kMissing:
      return "missing";
    case RestoreItem::State::kNotRegular:
      return "not_regular";
    case RestoreItem::State::kBytesDiffer:
      return "sha256_differs";
    case RestoreItem::State::kOldNameTaken:
      return "old_name_taken";
    case RestoreItem::State::kFailed:
      break;
  }
  return "failed";
}

std::string JsonRestore(const RestoreItem& item) {
  std::string line = "{\"event\":\"restore\"";
  // For an unreadable line only its number is reported; the other states give both paths as well,
  // with `from` under "path" and `to` under "from_folder".
  if (item.state == RestoreItem::State::kLineUnreadable) {
    line += ",\"line\":" + std::to_string(item.line);
  } else {
    line += "," + JsonTextMember("path", item.from) + "," + JsonTextMember("from_folder", item.to) +
            ",\"line\":" + std::to_string(item.line);
  }
  if (item.state == RestoreItem::State::kRestored) {
    line += ",\"action\":\"restored\",\"reason\":null";
  } else {
    line += ",\"action\":\"kept\",\"reason\":" + Quoted(RestoreReasonName(item.state));
  }
  // The code depends on the error alone, not on the state, so it would also appear on a restored
  // item with a nonzero error.
  if (item.error != 0) line += ",\"code\":" + std::to_string(item.error);
  return line + "}";
}

std::string JsonKnown(std::string_view path, const Sha256Digest& sha256, std::string_view list) {
  return "{\"event\":\"known\"," + JsonTextMember("path", path) + Sha256Member(&sha256) + "," +
         JsonTextMember("list", list) + ",\"known\":true}";
}

// The mark goes in just before the last brace: {"event":"added"} becomes
// {"event":"added","known":true}. The object must already have a member, because the inserted text
// starts with a comma. Text that does not end in a brace comes back unchanged.
std::string WithKnownMark(std::string object, bool known) {
  if (known && !object.empty() && object.back() == '}') object.insert(object.size() - 1, ",\"known\":true");
  return object;
}

// {"original_missing":2,...}: the duplicates kept (without Del: that Del
// would keep), by reason; {} when none was.
static std::string KeptCounts(const RunCounters& counters) {
  std::string counts;
  // The keys are stored as plain values and cast back to KeepReason to get their words. The
  // members come in the order in which counters.kept is walked.
  for (const auto& [reason, count] : counters.kept)
    counts += std::string(counts.empty() ? "" : ",") + "\"" + KeepReasonName(static_cast<KeepReason>(reason)) +
              "\":" + std::to_string(count);
  return "{" + counts + "}";
}

// Two figures are derived here. Files outside the file sets are the total less those checked: 10
// and 7 give 3. For bytes_total the starting value is taken from a fresh RunCounters, so the
// subtraction stays right if that start changes.
std::string JsonEnd(const RunCounters& counters, double elapsed_seconds, bool user_break, int exit_code) {
  char seconds[32];
  // A negative duration is written as 0.00. The buffer holds 28 digits before the point, and
  // snprintf cuts anything longer instead of overrunning it.
  std::snprintf(seconds, sizeof seconds, "%.2f", elapsed_seconds < 0 ? 0.0 : elapsed_seconds);
  // bytes_total starts at 1024 for the statistics' MB figure; the report
  // gives the bytes of the files alone.
  return "{\"event\":\"end\",\"files_total\":" + std::to_string(counters.files_total) +
         ",\"files_checked\":" + std::to_string(counters.files_checked) +
         ",\"duplicate_files\":" + std::to_string(counters.duplicate_files) +
         ",\"files_added\":" + std::to_string(counters.files_added) +
         ",\"renamed_files\":" + std::to_string(counters.renamed_files) +
         ",\"files_deleted\":" + std::to_string(counters.files_deleted) +
         ",\"files_moved\":" + std::to_string(counters.files_moved) +
         ",\"files_restored\":" + std::to_string(counters.files_restored) +
         ",\"files_with_findings\":" + std::to_string(counters.files_with_findings) +
         ",\"files_known\":" + std::to_string(counters.files_known) +
         ",\"errors\":" + std::to_string(counters.errors) + ",\"bytes_duplicates\":" +
         std::to_string(counters.duplicate_bytes) + ",\"bytes_deleted\":" + std::to_string(counters.deleted_bytes) +
         ",\"bytes_deletable\":" + std::to_string(counters.deletable_bytes) + ",\"kept\":" + KeptCounts(counters) +
         ",\"files_outside_file_sets\":" + std::to_string(counters.files_total - counters.files_checked) +
         ",\"bytes_total\":" + std::to_string(counters.bytes_total - RunCounters().bytes_total) +
         ",\"elapsed_seconds\":" + seconds + ",\"user_break\":" + (user_break ? "true" : "false") +
         ",\"exit_code\":" + std::to_string(exit_code) + "}";
}

// The earlier report is closed before the new file is tried, so a failed Open leaves no report
// open. *error is set only on failure; on success the caller's value stays as it was.
bool JsonReport::Open(const std::string& path, int* error) {
  Close();
  StatusOr<FileHandle> file = CreateTruncated(path);
  if (!file.ok()) {
    *error = file.code();
    return false;
  }
  file_ = std::move(file).value();
  return true;
}

void JsonReport::Write(std::string_view line) {
  // Without an open file this does nothing, so callers may write without asking whether a report
  // was wanted or has failed.
  if (!file_.IsOpen()) return;
  // Line and newline are joined first so that both go out in one WriteAll call.
  std::string whole(line);
  whole += '\n';
  if (Status written = file_.WriteAll(whole.data(), whole.size()); !written.ok()) {
    error_ = written.code();
    // Closing comes before the callback: if the callback writes to this report again, that call
    // ends at the check above instead of failing a second time.
    Close();
    if (on_failure_) on_failure_(error_);
  }
}

}  // namespace kyt
