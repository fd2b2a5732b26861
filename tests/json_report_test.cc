/*
 * Pins the JSON lines of a run's report as exact strings, so a changed member order, escape or
 * number format fails a test just as a wrong value does. Three table-driven tests give inputs to
 * the text builders and compare what returns: one text member, a duplicate's object under
 * different settings and outcomes, and the remaining events. The builders are called without an
 * open report; the last test alone goes through JsonReport, which puts finished lines into a file.
 * There the order counts: Open, then Write, then Close, with the file read back in between.
 */
#include "console/json_report.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_kyt.h"

namespace kyt {
namespace {

TEST(JsonReport, TextMembers) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Replacement goes byte by byte, not by sequence: the cut sequence E2 96 gives two U+FFFD, the
  // surrogate ED A0 80 three and F4 90 80 80 four. DEL is escaped too, though JSON would allow it
  // as it is. In the raw strings \n is a backslash and a letter, as the report must hold it. The
  // literal "a\xFF" "b" is split because a hex escape would otherwise take the b as another digit,
  // and the NUL is added as a std::string because a plain literal would end there.
  const Case cases[] = {
      {"plain", "/a/b.exe", R"("path":"/a/b.exe")"},
      {"empty", "", R"("path":"")"},
      {"quote and backslash", "a\"b\\c", R"("path":"a\"b\\c")"},
      {"line break, tab, carriage return", "a\nb\tc\rd", R"("path":"a\nb\tc\rd")"},
      {"other control characters and DEL", std::string("a\x01\x1F\x7F", 4) + std::string(1, '\0'),
       R"("path":"a\u0001\u001F\u007F\u0000")"},
      {"valid UTF-8 stays", "M\xC3\xA4rz \xE2\x96\xA0 \xF0\x9F\x98\x80", "\"path\":\"M\xC3\xA4rz \xE2\x96\xA0 \xF0\x9F\x98\x80\""},
      {"a stray byte", "a\xFF" "b",
       "\"path\":\"a\xEF\xBF\xBD" "b\",\"path_bytes\":\"a\\u00FFb\""},
      {"Latin-1 name", "caf\xE9", "\"path\":\"caf\xEF\xBF\xBD\",\"path_bytes\":\"caf\\u00E9\""},
      {"cut sequence at the end", "x\xE2\x96", "\"path\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\",\"path_bytes\":\"x\\u00E2\\u0096\""},
      {"overlong form", "\xC0\xAF", "\"path\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"path_bytes\":\"\\u00C0\\u00AF\""},
      {"surrogate", "\xED\xA0\x80",
       "\"path\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"path_bytes\":\"\\u00ED\\u00A0\\u0080\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"path\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"path_bytes\":\"\\u00F4\\u0090\\u0080\\u0080\""},
      {"bytes member escapes quote and line break", "\"\n\xFF",
       "\"path\":\"\\\"\\n\xEF\xBF\xBD\",\"path_bytes\":\"\\\"\\n\\u00FF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonTextMember("path", c.text), c.expected) << c.name;
}

// The base verdict for the duplicate cases, with original and keep left at their defaults. Alone
// it prints "original":null, and Del would delete the file. The values test the formatting as
// well: the checksum 0xABCD must be padded to 0000ABCD, and the head sum -1 must print as the
// unsigned FFFFFFFF.
Verdict Duplicate() {
  Verdict verdict;
  verdict.kind = Verdict::Kind::kDuplicate;
  verdict.record = {1234567, 0xABCD, -1};
  // Set beside record.size because the report takes the size from here; a record's 32-bit size
  // cannot hold that of a large file.
  verdict.stat.size = 1234567;
  verdict.number = 5;
  return verdict;
}

TEST(JsonReport, Duplicates) {
  // The part shared by the expected texts of verdicts that keep the size, sums and number of
  // Duplicate(). The 4 GiB and empty file cases write theirs out.
  const std::string sums = R"("size":1234567,"crc":"0000ABCD","head_sum":"FFFFFFFF","record":5)";
  Verdict found = Duplicate();
  // The path is what the report names as the original; the text after it appears in none of the
  // expected lines.
  found.original = {OriginalLine::State::kFound, 0, "/db/orig.exe", "1.234.567, CRC=0000ABCD/FFFFFFFF"};
  // The copies keep the found path, so a missing original is still named in the report beside its
  // reason.
  Verdict missing = found;
  missing.keep = KeepReason::kOriginalMissing;
  // Starts from Duplicate() and not from found, so there is no path to name and "original" must be
  // null.
  Verdict unknown = Duplicate();
  unknown.original.state = OriginalLine::State::kNotReached;
  unknown.keep = KeepReason::kOriginalUnknown;
  Verdict same = found;
  same.keep = KeepReason::kSameFile;
  Verdict too_long = found;
  too_long.keep = KeepReason::kOriginalPathTooLong;
  Verdict not_identical = found;
  not_identical.keep = KeepReason::kNotIdentical;
  Verdict added_elsewhere = found;
  added_elsewhere.keep = KeepReason::kAddedElsewhere;
  Verdict identical = found;
  // Leaves keep alone: the flag adds "identical":true between "original" and "action" and does not
  // change what happens to the file.
  identical.identical = true;
  Verdict empty = Duplicate();
  empty.record = {0, 0, 0};
  empty.stat.size = 0;
  empty.number = 1;
  // The state is kFound, but the text is a note and not a path, so the report must print null and
  // not this string.
  empty.original = {OriginalLine::State::kFound, 0, "Empty file with filesize = zero bytes! (AUTO ADDED)", ""};
  // 4 GiB exactly: its record's size is 0, as the empty file's, but it is
  // no empty file, and its original is named.
  Verdict four_gib = found;
  four_gib.record.size = RecordSizeOf(4294967296);
  // This is the number printed, 4294967296, where record.size would give 0.
  four_gib.stat.size = 4294967296;
  const RunSettings report_only{};
  const RunSettings del_file{.del = true, .file = true};
  const RunSettings del_fc{.del = true, .fc = true};
  const RunSettings file_only{.file = true};
  const RunSettings fc_only{.fc = true};
  // A duplicate of a run without Del: kept for "no_delete", and what Del would do.
  auto preview = [&](const std::string& original, const std::string& with_del) {
    // The original goes in as ready JSON, so callers pass either null or a path with its quotes;
    // with_del gets its quotes here.
    return R"({"event":"duplicate","path":"/t/a.exe",)" + sums + R"(,"original":)" + original +
           R"(,"action":"kept","reason":"no_delete","with_del":")" + with_del + R"("})";
  };
  struct Case {
    const char* name;
    Verdict verdict;
    RunSettings settings;
    // An empty outcome means neither deleted nor failed, which must read as "kept". With deleted
    // set the reason is null, and a failed deletion adds the error as "code" at the end.
    DuplicateOutcome outcome;
    std::string expected;
  };
  // A record added by another run is the exception to "no_delete": its own reason stands with and
  // without Del, and without Del "with_del" repeats it.
  const Case cases[] = {
      // Without Del "reason" stays "no_delete", and "with_del" tells what
      // Del with the same options would do.
      {"reported without Del", Duplicate(), report_only, {}, preview("null", "deleted")},
      {"original there, without Del", found, file_only, {}, preview(R"("/db/orig.exe")", "deleted")},
      {"original missing, without Del", missing, file_only, {}, preview(R"("/db/orig.exe")", "original_missing")},
      {"same file, without Del", same, file_only, {}, preview(R"("/db/orig.exe")", "same_file")},
      {"not identical, without Del", not_identical, file_only, {}, preview(R"("/db/orig.exe")", "not_identical")},
      {"original unknown, without Del", unknown, file_only, {}, preview("null", "original_unknown")},
      {"FC proved it identical, without Del", identical, fc_only, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","identical":true,"action":"kept","reason":"no_delete","with_del":"deleted"})"},
      {"added by another run, without Del", added_elsewhere, file_only, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"kept","reason":"added_by_another_run",)"
           R"("with_del":"added_by_another_run"})"},
      {"added by another run, with Del", added_elsewhere, del_file, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"kept","reason":"added_by_another_run"})"},
      {"deleted with its original", found, del_file, {.deleted = true},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"deleted","reason":null})"},
      {"original missing", missing, del_file, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"kept","reason":"original_missing"})"},
      {"original unknown", unknown, del_file, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":null,"action":"kept","reason":"original_unknown"})"},
      {"original's path too long", too_long, del_file, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"kept","reason":"original_path_too_long"})"},
      {"same file", same, del_file, {},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"kept","reason":"same_file"})"},
      {"deletion failed", found, del_file, {.delete_failed = true, .error = 5},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","action":"kept","reason":"delete_failed","code":5})"},
      {"FC proved it identical", identical, del_fc, {.deleted = true},
       R"({"event":"duplicate","path":"/t/a.exe",)" + sums +
           R"(,"original":"/db/orig.exe","identical":true,"action":"deleted","reason":null})"},
      {"4 GiB, whole size shown", four_gib, del_file, {.deleted = true},
       R"({"event":"duplicate","path":"/t/a.exe","size":4294967296,"crc":"0000ABCD","head_sum":"FFFFFFFF",)"
       R"("record":5,"original":"/db/orig.exe","action":"deleted","reason":null})"},
      {"the empty file names no original", empty, del_file, {.deleted = true},
       R"({"event":"duplicate","path":"/t/a.exe","size":0,"crc":"00000000","head_sum":"00000000","record":1,)"
       R"("original":null,"action":"deleted","reason":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsonDuplicate("/t/a.exe", c.verdict, c.settings, c.outcome), c.expected) << c.name;
}

TEST(JsonReport, OtherEvents) {
  struct Case {
    const char* name;
    // Holds the finished line, not the inputs: the builders run while the table is filled, and the
    // loop merely compares.
    std::string line;
    std::string expected;
  };
  // Two values of the end line are derived. The files outside the file sets are 13 - 12 = 1, and
  // bytes_total prints 1024 less than the counter, 6024 - 1024 = 5000. A counter of 0 still prints
  // 0 and does not go below it.
  RunCounters counters{.files_total = 13, .files_checked = 12, .duplicate_files = 6, .files_added = 6,
                       .renamed_files = 1, .files_deleted = 2, .bytes_total = 1024 + 5000};
  // A named object because JsonAdded takes the digest by pointer; nullptr leaves the "sha256"
  // member out.
  const Sha256Digest hello = Sha256Of("hello");
  const RunCounters failed{.errors = 3};
  // The casts on 0x94F44E00 are needed: the value exceeds INT32_MAX, and braces reject a narrowing
  // constant. WithKnownMark works on a finished object, putting its member before the closing
  // brace or returning the text unchanged. A notice leaves out an empty path and a code of 0.
  // Elapsed time has two decimals, 75.434 giving 75.43, and a negative time prints as 0.00.
  const Case cases[] = {
      {"added", JsonAdded("/t/n.exe", {5, 0x3D51B77E, static_cast<int32_t>(0x94F44E00)}, 5, nullptr),
       R"({"event":"added","path":"/t/n.exe","size":5,"crc":"3D51B77E","head_sum":"94F44E00"})"},
      {"added, over 4 GiB: the whole size",
       JsonAdded("/t/n.exe", {RecordSizeOf(4294967301), 0x3D51B77E, static_cast<int32_t>(0x94F44E00)}, 4294967301,
                 nullptr),
       R"({"event":"added","path":"/t/n.exe","size":4294967301,"crc":"3D51B77E","head_sum":"94F44E00"})"},
      {"added with its SHA-256", JsonAdded("/t/n.exe", {5, 0x3D51B77E, static_cast<int32_t>(0x94F44E00)}, 5, &hello),
       R"({"event":"added","path":"/t/n.exe","size":5,"crc":"3D51B77E","head_sum":"94F44E00",)"
       R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"})"},
      {"renamed", JsonRenamed("/t/a.dat", "/t/a.COM"),
       R"({"event":"renamed","path":"/t/a.dat","new_path":"/t/a.COM"})"},
      {"directory removed", JsonDirectoryRemoved("/t/empty"), R"({"event":"directory_removed","path":"/t/empty"})"},
      {"findings", JsonFindings("/t/v.vbs", {"kyt_vbs_self_copy", "odd\"name"}),
       R"({"event":"findings","path":"/t/v.vbs","rules":["kyt_vbs_self_copy","odd\"name"]})"},
      {"known", JsonKnown("/t/k.exe", hello, "/lists/published.txt"),
       R"({"event":"known","path":"/t/k.exe","sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",)"
       R"("list":"/lists/published.txt","known":true})"},
      {"a known file's object marked", WithKnownMark(JsonDirectoryRemoved("/t/k"), true),
       R"({"event":"directory_removed","path":"/t/k","known":true})"},
      {"another file's object unmarked", WithKnownMark(JsonDirectoryRemoved("/t/k"), false),
       R"({"event":"directory_removed","path":"/t/k"})"},
      {"warning drops the bullet", JsonNotice(JsonNoticeKind::kWarning, "\xE2\x96\xA0 WARNING: x", "/t/x", 5),
       R"({"event":"warning","message":"WARNING: x","path":"/t/x","code":5})"},
      {"error without path and code", JsonNotice(JsonNoticeKind::kError, "Path gone", "", 0),
       R"({"event":"error","message":"Path gone"})"},
      {"end", JsonEnd(counters, 75.434, false, 10),
       R"({"event":"end","files_total":13,"files_checked":12,"duplicate_files":6,"files_added":6,)"
       R"("renamed_files":1,"files_deleted":2,"files_moved":0,"files_restored":0,"files_with_findings":0,"files_known":0,"errors":0,)"
       R"("bytes_duplicates":0,"bytes_deleted":0,"bytes_deletable":0,"kept":{},"files_outside_file_sets":1,)"
       R"("bytes_total":5000,"elapsed_seconds":75.43,"user_break":false,)"
       R"("exit_code":10})"},
      {"end after a break", JsonEnd(RunCounters(), -1, true, 0),
       R"({"event":"end","files_total":0,"files_checked":0,"duplicate_files":0,"files_added":0,)"
       R"("renamed_files":0,"files_deleted":0,"files_moved":0,"files_restored":0,"files_with_findings":0,"files_known":0,"errors":0,)"
       R"("bytes_duplicates":0,"bytes_deleted":0,"bytes_deletable":0,"kept":{},"files_outside_file_sets":0,)"
       R"("bytes_total":0,"elapsed_seconds":0.00,"user_break":true,)"
       R"("exit_code":0})"},
      {"end of a run with errors", JsonEnd(failed, 1, false, 6),
       R"({"event":"end","files_total":0,"files_checked":0,"duplicate_files":0,"files_added":0,)"
       R"("renamed_files":0,"files_deleted":0,"files_moved":0,"files_restored":0,"files_with_findings":0,"files_known":0,"errors":3,)"
       R"("bytes_duplicates":0,"bytes_deleted":0,"bytes_deletable":0,"kept":{},"files_outside_file_sets":0,)"
       R"("bytes_total":0,"elapsed_seconds":1.00,"user_break":false,)"
       R"("exit_code":6})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected) << c.name;
}

TEST(JsonReport, SinkWritesWholeLines) {
  kyt::testing::TempDir dir;
  JsonReport report;
  int error = 0;
  // ASSERT and not EXPECT, as the writes and reads below mean nothing without an open file.
  ASSERT_TRUE(report.Open(dir / "r.jsonl", &error));
  report.Write(R"({"event":"a"})");
  // Each line is on disk as soon as it is written.
  EXPECT_EQ(kyt::testing::ReadFile(dir / "r.jsonl"), "{\"event\":\"a\"}\n");
  // Write adds the line break itself and appends, so the first line must still be there in the
  // read after Close.
  report.Write(R"({"event":"b"})");
  report.Close();
  EXPECT_EQ(kyt::testing::ReadFile(dir / "r.jsonl"), "{\"event\":\"a\"}\n{\"event\":\"b\"}\n");
  // The directory "missing" does not exist and Open must not create it. The same report object is
  // used again, which needs the Close above.
  EXPECT_FALSE(report.Open(dir / "missing/r.jsonl", &error));
  // 2 is ENOENT, no such file or directory; error was 0 before, so the value comes from an Open
  // call.
  EXPECT_EQ(error, 2);
}

}  // namespace
}  // namespace kyt
