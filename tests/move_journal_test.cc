/*
 * Checks the text lines that record a file's move into a folder and its return, from writing them
 * to reading them back. A moved or restored entry is turned into one line of JSON and parsed
 * again, and names have to survive this byte for byte even where they are not UTF-8. Damaged or
 * foreign lines must come back as unreadable, and a pair of names is accepted only if the second
 * is the place in the folder that the first leads to. The time format and the flat JSON reader
 * beneath the lines are checked on their own. The tests share no state and touch no files.
 */
#include "engine/move_journal.h"

#include <gtest/gtest.h>

#include "engine/json_text.h"

namespace kyt {
namespace {

TEST(MoveJournalTest, AMovedLineReadsBackWithTheBytesOfItsNames) {
  // A name that is no UTF-8, one with a quotation mark and a control character.
  const std::string names[] = {"/coll/a/x.exe", "/coll/\xE9t\xE9/\xFF.exe", "/coll/\"quoted\"\n\x01.exe",
                               "/coll/caf\xC3\xA9 \xF0\x9F\x98\x80.exe"};
  for (const std::string& from : names) {
    // The size is above 4294967295, so it would not survive being held in 32 bits.
    const MovedFile moved{from, "/dir" + from + "~2", 12345678901ull, Sha256Of(from), 77, 1797602400000000000};
    const std::string line = MovedLine(moved);
    // An entry is one line, so the line feed in the third name has to be written as an escape; a
    // raw one would cut the entry in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const JournalLine parsed = ParseJournalLine(line);
    ASSERT_EQ(parsed.kind, JournalLine::Kind::kMoved) << line;
    EXPECT_EQ(parsed.moved.from, moved.from);
    EXPECT_EQ(parsed.moved.to, moved.to);
    EXPECT_EQ(parsed.moved.size, moved.size);
    EXPECT_EQ(parsed.moved.sha256, moved.sha256);
    EXPECT_EQ(parsed.moved.record, 77);
    // A restored line carries the name the file had in the folder, the moved line's "to", and not
    // the one it came from.
    const JournalLine restored = ParseJournalLine(RestoredLine(moved.to, 0));
    ASSERT_EQ(restored.kind, JournalLine::Kind::kRestored);
    EXPECT_EQ(restored.restored, moved.to);
  }
}

// The time goes in as nanoseconds since 1970 and comes out in whole seconds: 1797602400 s is 20805
// days and 14 hours, which is 14:00 on 2026-12-18.
TEST(MoveJournalTest, TheLineHasTheDocumentedForm) {
  const MovedFile moved{"/coll/a/x.exe", "/dir/coll/a/x.exe", 3, Sha256Of("abc"), 5, 1797602400000000000};
  EXPECT_EQ(MovedLine(moved),
            "{\"from\":\"/coll/a/x.exe\",\"to\":\"/dir/coll/a/x.exe\",\"size\":3,\"sha256\":"
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\"record\":5,"
            "\"time\":\"2026-12-18T14:00:00Z\"}");
  EXPECT_EQ(RestoredLine("/dir/x", 0), "{\"restored\":\"/dir/x\",\"time\":\"1970-01-01T00:00:00Z\"}");
}

TEST(MoveJournalTest, ALineNotOfTheJournalsFormIsUnreadable) {
  const char* lines[] = {
      "",
      "not json",
      "{\"from\":\"/a\",\"to\":\"/d/a\",\"size\":1,\"sha256\":\"00\"}",                     // short hash
      "{\"from\":\"/a\",\"to\":\"/d/a\",\"sha256\":\"" "0000000000000000000000000000000000000000000000000000000000000000" "\"}",  // no size
      "{\"from\":\"/a\",\"from\":\"/b\",\"to\":\"/d/a\"}",                                  // a key twice
      "{\"from\":{\"nested\":1}}",
      "{\"restored\":\"/d/a\"} trailing",
      "{\"from\":\"/a\",\"to\":\"/d/a\",\"size\":-1,\"sha256\":\"" "0000000000000000000000000000000000000000000000000000000000000000" "\"}",
      "{\"restored\":\"\\ud800\"}",                                                          // a lone surrogate
      "{\"restored\":\"x\",\"restored_bytes\":\"\\u0100\"}",                                 // no byte
  };
  for (const char* line : lines) EXPECT_EQ(ParseJournalLine(line).kind, JournalLine::Kind::kUnreadable) << line;
}

// The second name must be the folder followed by the first name, with nothing more than "~" and a
// number after it. The number has no leading zero, so "~12" matches while "~01" and "~" do not.
TEST(MoveJournalTest, OnlyThePlaceAFileStandsForInTheFolderMatches) {
  struct Case {
    const char* from;
    const char* to;
    bool matches;
  };
  // The last rows join up as plain text and are still refused: the first name has to be absolute
  // and free of empty, "." and ".." parts. "/dir" and "coll/x" would otherwise give "/dircoll/x",
  // a place outside the folder.
  const Case cases[] = {
      {"/coll/a/x.exe", "/dir/coll/a/x.exe", true},
      {"/coll/a/x.exe", "/dir/coll/a/x.exe~1", true},
      {"/coll/a/x.exe", "/dir/coll/a/x.exe~12", true},
      {"/coll/a/x.exe", "/dir/coll/a/x.exe~01", false},
      {"/coll/a/x.exe", "/dir/coll/a/x.exe~", false},
      {"/coll/a/x.exe", "/dir/coll/a/y.exe", false},
      {"/coll/a/x.exe", "/elsewhere/coll/a/x.exe", false},
      {"/coll/a/x.exe", "/dir/../etc/passwd", false},
      {"/coll/../etc/passwd", "/dir/coll/../etc/passwd", false},
      {"/coll/./x", "/dir/coll/./x", false},
      {"/coll//x", "/dir/coll//x", false},
      {"coll/x", "/dircoll/x", false},
      {"/", "/dir/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NamesMatch("/dir", c.from, c.to), c.matches) << c.from << " -> " << c.to;
}

TEST(MoveJournalTest, TimesAreWrittenInUtc) {
  EXPECT_EQ(UtcTimeText(0), "1970-01-01T00:00:00Z");
  // 2000 is a leap year although it is a century, because 400 divides it.
  EXPECT_EQ(UtcTimeText(951782400ll * 1000000000), "2000-02-29T00:00:00Z");
  // The fraction is cut off, not rounded: one nanosecond more would be the year 2100.
  EXPECT_EQ(UtcTimeText(4102444799ll * 1000000000 + 999999999), "2099-12-31T23:59:59Z");
}

TEST(JsonTextTest, FlatObjectsReadBackAsWritten) {
  const std::optional<JsonMembers> members =
      ParseFlatJsonObject(" { \"a\" : \"x\\\"y\\\\z\\u00e9\\ud83d\\ude00\\n\", \"n\":-12, \"t\":true, \"z\":null } ");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at("a"), "x\"y\\z\xC3\xA9\xF0\x9F\x98\x80\n");
  // Numbers, true and null are handed over as the text they were written in, so the caller has to
  // convert them.
  EXPECT_EQ(members->at("n"), "-12");
  EXPECT_EQ(members->at("t"), "true");
  EXPECT_EQ(members->at("z"), "null");
  EXPECT_EQ(ParseFlatJsonObject("{}")->size(), 0u);
}

}  // namespace
}  // namespace kyt
