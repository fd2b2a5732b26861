// The per-file decision against files in a temporary directory, without the
// binary: what it finds for each kind of file, and the report lines that
// are formatted from what it found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "console/report.h"
#include "engine/checksum.h"
#include "engine/file_pair_database.h"
#include "engine/database.h"
#include "engine/decision.h"
#include "engine/index.h"
#include "platform/directory.h"
#include "support/records.h"
#include "support/recording_events.h"
#include "support/run_kyt.h"

namespace kyt {
namespace {

using testing::Exists;
using testing::RecordOf;
using testing::TempDir;
using testing::WriteFile;

// A database in a temporary directory that holds the files of orig/ (added
// as records 2, 3, ...), and a decision over the files of tree/.
class Scene {
 public:
  // The body can use settings_ although it is declared after database_, because every member is
  // built before the body runs. The database is opened on a directory that has just been made, so
  // both of its files start out absent.
  Scene() : database_(dir_ / "kyt.dat", dir_ / "kyt.lst", index_) {
    settings_.database_name = dir_ / "kyt.dat";
    settings_.list_name = dir_ / "kyt.lst";
    database_.Load(/*add=*/true, {});
    // Set only after Load, so events_ hears what later appends and decisions cause, not what
    // loading may tell.
    database_.ReportTo(&events_);
  }

  // Writes orig/<name> and adds it to the database.
  void AddOriginal(const std::string& name, const std::string& content) {
    // RecordOf works from the content string, not from the file, so a test can change or remove
    // orig/<name> afterwards and the record still describes the old bytes.
    WriteFile(dir_ / ("orig/" + name), content);
    // ASSERT_TRUE needs a function that returns void and leaves only this helper when it fails;
    // the calling test goes on.
    ASSERT_TRUE(database_.Append(dir_ / ("orig/" + name), RecordOf(content), 0).ok());
    // The tests remove or link the database's files directly, so what was appended has to be on
    // disk before they do.
    database_.Flush();
  }

  // Adds a record for the file named `name` without writing that file.
  void AddRecord(const std::string& name, const std::string& content) {
    // The name is stored as given, with no directory put in front as AddOriginal does, so callers
    // pass the full path that the record's line is to hold.
    ASSERT_TRUE(database_.Append(name, RecordOf(content), 0).ok());
    database_.Flush();
  }

  // Runs one decision on tree/<name> with the settings as they are now. The tree directory, the
  // file and the settings must be in place before the call.
  Verdict Decide(const std::string& name) {
    // The handle stays in scope until DecideFile returns, because the entry carries only its
    // descriptor number and the file is opened relative to it.
    FileHandle directory = OpenDirectory(dir_ / "tree").value_or(FileHandle());
    const std::string full_name = dir_ / ("tree/" + name);
    FileStat stat;
    // EXPECT_TRUE rather than ASSERT_TRUE, since the ASSERT macros cannot be used in a function
    // that returns a value. A file that does not exist fails here, so a test for one has to build
    // its entry by hand.
    EXPECT_TRUE(KindOfEntry(full_name, &stat).ok());
    const FileEntry file{full_name, directory.fd(), name, static_cast<uint64_t>(stat.size)};
    // Registering the two database files lets the decision recognise them when the walk meets one,
    // even through a hard link with another name.
    run_files_.Add(settings_.database_name, RunFileRole::kDatabase);
    run_files_.Add(settings_.list_name, RunFileRole::kDatabase);
    // DecideFile reads it only as far as its size asks.
    return DecideFile(sources(), file, OpenRegularFileAt(directory.fd(), name), reader_);
  }

  // What the database had to tell since the last call, besides the records it stored.
  size_t Notices() {
    size_t told = 0;
    // rfind with position 0 matches only at the start of the line, so it is a prefix test. With
    // the lines "added x" and "other", the first call returns 1 and the next returns 0, because
    // seen_ has moved past both.
    for (; seen_ < events_.lines().size(); ++seen_) told += events_.lines()[seen_].rfind("added ", 0) != 0;
    return told;
  }

  const TempDir& dir() const { return dir_; }
  RunSettings& settings() { return settings_; }
  const ChecksumIndex& index() const { return index_; }
  // Put together at each call, so changes made through settings() beforehand are what the decision
  // gets.
  DecisionSources sources() { return {settings_, index_, database_, run_files_}; }
  FileChecksummer& reader() { return reader_; }

 private:
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The directory, the index and the events come before database_, which is built from
  // the first two and given a pointer to the third, so they outlive it.
  TempDir dir_;
  ChecksumIndex index_;
  testing::RecordingEvents events_;
  // How many lines of events_ Notices has already gone through.
  size_t seen_ = 0;
  FilePairDatabase database_;
  FileChecksummer reader_;
  RunSettings settings_;
  RunFiles run_files_;
};

// Each case gets its own Scene holding one record, for orig/a.exe, then makes tree/x.exe, sets the
// options and compares the whole verdict. The cases differ in what became of the original and in
// which options are on.
TEST(Decision, FindsWhatEachFileIs) {
  const std::string a = "the content of a, long enough for a head sum";
  struct Case {
    const char* name;
    // Runs after the original was added, so it may rename, overwrite or lengthen orig/a.exe, or
    // remove the list, while the record stays as it was.
    std::function<void(const TempDir&)> make;  // makes tree/x.exe
    std::function<void(RunSettings&)> set;
    Verdict::Kind kind;
    // How far the decision got with the line that names the original; kNotRead means that it did
    // not need the line.
    OriginalLine::State original;
    KeepReason keep;
    // In this table true only for a duplicate with no reason to keep it. A new file or the
    // database's own file also has kNone, yet is not deletable.
    bool deletable;
  };
  auto copy_of_a = [&](const TempDir& d) { WriteFile(d / "tree/x.exe", a); };
  auto none = [](RunSettings&) {};
  auto file_del = [](RunSettings& s) { s.file = s.del = true; };
  auto file_only = [](RunSettings& s) { s.file = true; };
  // The content still exists as orig/moved.exe, but the record's line names orig/a.exe, and that
  // is the path looked up.
  auto original_gone = [&](const TempDir& d) {
    copy_of_a(d);
    std::rename((d / "orig/a.exe").c_str(), (d / "orig/moved.exe").c_str());
  };
  auto second_name = [](const TempDir& d) {
    // link() does not create the parent directory, and no other step of this case puts anything in
    // tree/.
    testing::MakeDirectories(d / "tree");
    // A hard link gives two paths to one inode, so comparing paths cannot show that this is the
    // original; the identity of the file has to be compared.
    ASSERT_EQ(::link((d / "orig/a.exe").c_str(), (d / "tree/x.exe").c_str()), 0);
  };
  // The records here have no hash: the original, read whole, must be the copy.
  auto other_bytes = [&](const TempDir& d) {
    copy_of_a(d);
    // The same length as the copy, so the size cannot tell them apart and only reading the bytes
    // does.
    WriteFile(d / "orig/a.exe", std::string(a.size(), 'z'));
  };
  const Case cases[] = {
      {"a copy, without File", copy_of_a, [](RunSettings& s) { s.del = true; }, Verdict::Kind::kDuplicate,
       OriginalLine::State::kNotRead, KeepReason::kNone, true},
      {"a copy whose original is there", copy_of_a, file_del, Verdict::Kind::kDuplicate,
       OriginalLine::State::kFound, KeepReason::kNone, true},
      {"a copy whose original is gone", original_gone, file_del, Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kOriginalMissing, false},
      {"the original itself under a second name", second_name, file_del, Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kSameFile, false},
      // The record keeps the low 32 bits of a size: an original 4 GiB longer
      // shares them, and is no copy (its whole size is compared, and it is
      // not read).
      {"an original 4 GiB longer than the copy",
       [&](const TempDir& d) {
         copy_of_a(d);
         // The content has 44 bytes, so the original becomes 4294967340 bytes long, whose low 32
         // bits are 44 again. truncate() extends the file without writing the added bytes, which
         // read as zeros.
         ASSERT_EQ(::truncate((d / "orig/a.exe").c_str(), static_cast<off_t>(a.size() + 4294967296)), 0);
       },
       file_del, Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kOriginalMissing, false},
      {"a copy whose line is missing",
       [&](const TempDir& d) {
         copy_of_a(d);
         // The index still finds the record, so the file is a known duplicate, but the name of its
         // original can no longer be read. Without an original to check, the copy is kept.
         std::remove((d / "kyt.lst").c_str());
       },
       file_del, Verdict::Kind::kDuplicate, OriginalLine::State::kNotReached, KeepReason::kOriginalUnknown,
       false},
      {"a copy whose original now holds other bytes", other_bytes, file_del, Verdict::Kind::kDuplicate,
       OriginalLine::State::kFound, KeepReason::kNotIdentical, false},
      // Without Del the original is checked all the same: the verdict says
      // what Del would do.
      {"a copy whose original is there, without Del", copy_of_a, file_only, Verdict::Kind::kDuplicate,
       OriginalLine::State::kFound, KeepReason::kNone, true},
      {"a copy whose original is gone, without Del", original_gone, file_only, Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kOriginalMissing, false},
      {"the original itself under a second name, without Del", second_name, file_only, Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kSameFile, false},
      {"a copy whose original now holds other bytes, without Del", other_bytes, file_only, Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kNotIdentical, false},
      {"a copy without File or Del", copy_of_a, none, Verdict::Kind::kDuplicate, OriginalLine::State::kNotRead,
       KeepReason::kNone, true},
      // Without File the line is read for the file's identity alone: an
      // original gone is not looked for, the original itself is kept.
      {"a copy whose original is gone, without File", original_gone, [](RunSettings& s) { s.del = true; },
       Verdict::Kind::kDuplicate, OriginalLine::State::kNotRead, KeepReason::kNone, true},
      {"the original itself under a second name, without File", second_name, [](RunSettings& s) { s.del = true; },
       Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kSameFile, false},
      {"a copy proven identical", copy_of_a, [](RunSettings& s) { s.fc = s.del = true; },
       Verdict::Kind::kDuplicate, OriginalLine::State::kFound, KeepReason::kNone, true},
      {"a new file without Add", [](const TempDir& d) { WriteFile(d / "tree/x.exe", "something else"); }, none,
       Verdict::Kind::kNothing, OriginalLine::State::kNotRead, KeepReason::kNone, false},
      {"a new file with Add", [](const TempDir& d) { WriteFile(d / "tree/x.exe", "something else"); },
       [](RunSettings& s) { s.add = true; }, Verdict::Kind::kNew, OriginalLine::State::kNotRead,
       KeepReason::kNone, false},
      {"the checksum database under another name",
       [](const TempDir& d) {
         testing::MakeDirectories(d / "tree");
         // Add is on in this case, so a database file that went unrecognised would be taken for a
         // new file and come out as kNew.
         ASSERT_EQ(::link((d / "kyt.dat").c_str(), (d / "tree/x.exe").c_str()), 0);
       },
       [](RunSettings& s) { s.add = true; }, Verdict::Kind::kOwnFile, OriginalLine::State::kNotRead,
       KeepReason::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.AddOriginal("a.exe", a);
    // Must follow AddOriginal, since several cases alter the original or the list that it wrote.
    c.make(scene.dir());
    c.set(scene.settings());
    // Shows that the setup told nothing but its additions, and moves the count on, so the same
    // check at the end covers the decision alone.
    ASSERT_EQ(scene.Notices(), 0u);
    const Verdict verdict = scene.Decide("x.exe");
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.original.state, c.original);
    EXPECT_EQ(verdict.keep, c.keep);
    EXPECT_EQ(verdict.Deletable(), c.deletable);
    if (c.kind == Verdict::Kind::kDuplicate) {
      // The original is the only record added, and numbering starts at 2.
      EXPECT_EQ(verdict.number, 2);
    }
    if (c.kind == Verdict::Kind::kNew) {
      EXPECT_EQ(verdict.record, RecordOf("something else"));
    }
    // The file's whole size, as it was read, for its report.
    if (c.kind == Verdict::Kind::kNew || c.kind == Verdict::Kind::kDuplicate) {
      // The size is compared with the file on disk and not with the record, which holds only the
      // low 32 bits.
      FileStat stat;
      ASSERT_TRUE(KindOfEntry(scene.dir() / "tree/x.exe", &stat).ok());
      EXPECT_EQ(verdict.stat.size, stat.size);
    }
    // Deciding changes nothing: no file is deleted, nothing is added or told.
    EXPECT_TRUE(Exists(scene.dir() / "tree/x.exe"));
    // A result of 0 means that no record was found. This holds in the case with Add too: kNew is
    // only a verdict, and storing the record is left to the caller.
    EXPECT_EQ(scene.index().FindRecord(RecordOf("something else")), 0);
    EXPECT_EQ(scene.Notices(), 0u);
  }
}

// A file whose record's line names it is that record's file, in every
// mode: no duplicate, never reported or deleted. With Add a record without
// a hash gets the file's hash all the same.
TEST(Decision, AFileIsNoDuplicateOfItsOwnRecord) {
  const std::string a = "the content of a, long enough for a head sum";
  struct Case {
    const char* name;
    RunSettings settings;
  };
  // These settings leave out the database's file names, which the loop fills in for each scene.
  const Case cases[] = {
      {"plain", {}},
      {"Del", {.del = true}},
      {"Add", {.add = true}},
      {"File Del", {.del = true, .file = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    WriteFile(scene.dir() / "tree/x.exe", a);
    // The same path that Decide puts together for x.exe, so the record's line and the file agree
    // by name.
    scene.AddRecord(scene.dir() / "tree/x.exe", a);  // without a hash
    scene.settings() = c.settings;
    // The assignment above replaced the whole structure, including the names set by the
    // constructor. Decide registers the database files under these names, so they have to be put
    // back first.
    scene.settings().database_name = scene.dir() / "kyt.dat";
    scene.settings().list_name = scene.dir() / "kyt.lst";
    const Verdict verdict = scene.Decide("x.exe");
    // The kind is still kDuplicate, because the content matches a record. It is same_path that
    // keeps the file from being reported or deleted.
    EXPECT_EQ(verdict.kind, Verdict::Kind::kDuplicate);
    EXPECT_EQ(verdict.number, 2);
    EXPECT_TRUE(verdict.same_path);
    EXPECT_FALSE(verdict.Reported());
    EXPECT_FALSE(verdict.Deletable());
    EXPECT_EQ(verdict.gives_hash, c.settings.add);
    EXPECT_EQ(DuplicateReport(verdict, scene.settings()), "");
  }
}

// A name longer than the system looks up cannot be checked: the copy is
// kept, and says why.
TEST(Decision, AnOriginalWhosePathIsTooLongIsMarkedSo) {
  const std::string a = "content";
  Scene scene;
  // Each round adds 201 characters: a start of 20 ends at 4241 after 21 rounds, before "/a.exe" is
  // added. No single component exceeds 200, below the usual limit of 255, so it is the path as a
  // whole that is too long.
  std::string long_name = scene.dir().path();
  while (long_name.size() <= 4096) long_name += "/" + std::string(200, 'd');
  // Only a record can be added here, because a file could not be created through such a path.
  scene.AddRecord(long_name + "/a.exe", a);
  WriteFile(scene.dir() / "tree/x.exe", a);
  scene.settings().file = scene.settings().del = true;
  const Verdict verdict = scene.Decide("x.exe");
  ASSERT_EQ(verdict.kind, Verdict::Kind::kDuplicate);
  // The line itself was read without trouble; it is the lookup of the name in it that fails.
  EXPECT_EQ(verdict.original.state, OriginalLine::State::kFound);
  EXPECT_EQ(verdict.keep, KeepReason::kOriginalPathTooLong);
  // Searches for the ending only, as the report also contains the very long name. Del is on, hence
  // "kept" and not "would be kept".
  EXPECT_NE(DuplicateReport(verdict, scene.settings()).find(" (kept: original's path too long)"), std::string::npos);
}

// Stands for a file that was listed and then removed before it could be opened. Scene::Decide
// cannot be used, because it expects the entry to exist.
TEST(Decision, AFileThatVanishedIsUnreadable) {
  const std::string a = "content";
  Scene scene;
  scene.AddOriginal("a.exe", a);
  // The directory has to exist, so that the missing file is the only thing that fails.
  testing::MakeDirectories(scene.dir() / "tree");
  FileHandle directory = OpenDirectory(scene.dir() / "tree").value_or(FileHandle());
  const std::string full_name = scene.dir() / "tree/gone.exe";
  const FileEntry file{full_name, directory.fd(), "gone.exe", a.size()};
  const Verdict verdict = DecideFile(scene.sources(), file, OpenRegularFileAt(directory.fd(), "gone.exe"), scene.reader());
  EXPECT_EQ(verdict.kind, Verdict::Kind::kUnreadable);
  // 2 is ENOENT, so the error from opening the file reaches the verdict.
  EXPECT_EQ(verdict.error, 2);
}

// No files or database are involved: verdicts are filled in by hand and the text is compared
// exactly, spaces and line breaks included.
TEST(DuplicateReport, FormatsWhatTheDecisionFound) {
  Verdict found;
  found.kind = Verdict::Kind::kDuplicate;
  // The 7 appears nowhere in the part about the copy, which shows size and CRC only. The
  // "/00000007" in the expected lines comes from the original's own text below.
  found.record = {1234, 0x1A2B3C4D, 7};
  found.stat.size = 1234;
  found.number = 5;
  found.original = {OriginalLine::State::kFound, 0, "/s/orig.exe", "1.234, CRC=1A2B3C4D/00000007"};
  // Changes a copy and returns it, so each case starts from the same unaltered verdict.
  auto with = [&](std::function<void(Verdict&)> change) {
    Verdict v = found;
    change(v);
    return v;
  };
  // The name takes 11 characters and the padding 30, so the original's text starts after 41. With
  // file_short both the padding and that text are left out.
  const std::string column = "/s/orig.exe" + std::string(30, ' ');
  struct Case {
    const char* name;
    Verdict verdict;
    RunSettings settings;
    std::string expected;
  };
  // The ending depends on Del: without it a report says "would be deleted" or "would be kept",
  // with it a deletable copy has no ending and a kept one says "kept". An empty expected text
  // means that nothing is reported.
  const Case cases[] = {
      {"without File", found, {}, "DUP:  5, 1.234, CRC=1A2B3C4D (would be deleted)"},
      {"without File, with Del", found, {.del = true}, "DUP:  5, 1.234, CRC=1A2B3C4D"},
      {"with File", found, {.file = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  " + column + "1.234, CRC=1A2B3C4D/00000007 (would be deleted)"},
      {"with FileShort", found, {.file = true, .file_short = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (would be deleted)"},
      {"with FC, identical", with([](Verdict& v) { v.identical = true; }), {.fc = true},
       "DUP:  5, 1.234, CRC=1A2B3C4D\n ->  " + column + "1.234, CRC=1A2B3C4D/00000007(1:1) (would be deleted)"},
      {"with FC, not identical", with([](Verdict& v) { v.withdrawn = true; }), {.fc = true}, ""},
      {"its own original", with([](Verdict& v) { v.same_path = true; }), {.del = true, .file = true}, ""},
      {"line not reached, kept",
       with([](Verdict& v) {
         // The 3 is the line at which reading stopped, and the message shows it in place of the
         // record's number, 5.
         v.original = {OriginalLine::State::kNotReached, 3, "", ""};
         v.keep = KeepReason::kOriginalUnknown;
       }),
       {.del = true, .file = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  File Access Error! Line:  3 (kept: original unknown)"},
      {"line out of step, without Del",
       with([](Verdict& v) {
         // Here the line field is 0 and the message shows the record's number, 5, unlike the case
         // above.
         v.original = {OriginalLine::State::kOutOfStep, 0, "", ""};
         v.keep = KeepReason::kOriginalUnknown;
       }),
       {.file = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  Filename database out of step! Line:  5 (would be kept: original unknown)"},
      {"original missing", with([](Verdict& v) { v.keep = KeepReason::kOriginalMissing; }),
       {.del = true, .file = true, .file_short = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (kept: original missing)"},
      {"same file", with([](Verdict& v) { v.keep = KeepReason::kSameFile; }),
       {.del = true, .file = true, .file_short = true}, "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (kept: same file)"},
      {"changed since it was read, without File", with([](Verdict& v) {
         v.keep = KeepReason::kChanged;
         v.original = {};
       }),
       {.del = true}, "DUP:  5, 1.234, CRC=1A2B3C4D (kept: file changed)"},
      {"original missing, without Del", with([](Verdict& v) { v.keep = KeepReason::kOriginalMissing; }),
       {.file = true, .file_short = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (would be kept: original missing)"},
      {"same file, without Del", with([](Verdict& v) { v.keep = KeepReason::kSameFile; }),
       {.file = true, .file_short = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (would be kept: same file)"},
      {"not identical, without Del", with([](Verdict& v) { v.keep = KeepReason::kNotIdentical; }),
       {.file = true, .file_short = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (would be kept: not identical to original)"},
      {"original on another machine, without Del",
       with([](Verdict& v) {
         // The machine's name is put between the original's name and the reason for keeping the
         // copy.
         v.original.machine = "beta";
         v.keep = KeepReason::kOtherMachine;
       }),
       {.file = true, .file_short = true},
       "1.234, CRC=1A2B3C4D, DUP:  5\n ->  /s/orig.exe (on beta) (would be kept: original on another machine)"},
      {"its own original, without Del", with([](Verdict& v) { v.same_path = true; }), {.file = true}, ""},
      {"not a duplicate", Verdict{}, {.file = true}, ""},
      // 5 GiB + 1,234 bytes: the record keeps the low 32 bits (1,234), the
      // report shows the whole size; the original's line is the database's text.
      {"over 4 GiB", with([](Verdict& v) { v.stat.size = 5368709120 + 1234; }), {.file = true},
       "5.368.710.354, CRC=1A2B3C4D, DUP:  5\n ->  " + column + "1.234, CRC=1A2B3C4D/00000007 (would be deleted)"},
      {"3 GiB, a negative record size", with([](Verdict& v) {
         // 3221225472 does not fit a signed 32-bit number and becomes 3221225472 - 4294967296 =
         // -1073741824. The report has to take the size from stat to print 3.221.225.472.
         v.record.size = RecordSizeOf(3221225472);
         v.stat.size = 3221225472;
       }),
       {}, "DUP:  5, 3.221.225.472, CRC=1A2B3C4D (would be deleted)"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure, and the name added to the message
  // tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(DuplicateReport(c.verdict, c.settings), c.expected) << c.name;
}

}  // namespace
}  // namespace kyt
