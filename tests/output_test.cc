/*
 * Checks the console text layer against exact bytes. The pure helpers HeaderLine, ShortenPath and
 * ColourOf come first, then Output, which writes into a MemoryStream so that every escape sequence
 * can be compared. An Output is built with a terminal flag, a colour flag and a width; the two
 * flags, together with UsePlainOutput, decide which escapes may appear. The log tests add a file
 * in a ScratchDir, because Message feeds both console and log while ConsoleLine feeds the console
 * alone. Tables of cases drive the tests, apart from the last one.
 */
#include "console/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "console/format.h"
#include "support/capture.h"

namespace kyt {
namespace {

using testing::MemoryStream;
using testing::ReadWhole;
using testing::ScratchDir;

// UTF-8 bytes of U+25A0. It is the one non-ASCII character in these tables that is white instead
// of light blue.
const std::string kBullet = "\xE2\x96\xA0";
const std::string kLightCyan = "\x1b[96m";
const std::string kLightBlue = "\x1b[94m";
const std::string kCyan = "\x1b[36m";
const std::string kWhite = "\x1b[97m";
// Code 39 restores the default foreground only, so going back to normal text leaves other
// attributes alone. ResetAttributes is expected to write the full reset, code 0, instead.
const std::string kDefault = "\x1b[39m";

// The frame costs 11 columns around the text, and dashes then fill the line up to width - 2
// columns, capped at 255. For "Statistics" on 80 columns that is 78 - (10 + 11) = 57 dashes. A
// text too long for the target is kept whole, so 74 characters give a line of 85, and width 0
// leaves the bare frame.
TEST(Output, HeaderLine) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    // Characters and columns differ for wide text: four CJK characters make a frame of 15
    // characters but 19 columns, so 59 dashes reach 78 columns while the line holds only 74
    // characters.
    size_t characters;
    size_t dashes_after_frame;
  };
  const std::string text_74(74, 'x');
  const Case cases[] = {
      {"Statistics on 80 columns", "Statistics", 80, 78, 57},
      {"Error on 80 columns", "Error", 80, 78, 62},
      {"74 characters: no dash", text_74, 80, 85, 0},
      {"exactly the target", std::string(67, 'y'), 80, 78, 0},
      {"Statistics on 40 columns", "Statistics", 40, 38, 17},
      {"umlauts count as characters", "M\xC3\xA4rz", 80, 78, 63},
      // Four CJK characters take eight columns: the dashes fill 78 columns.
      {"wide characters count two columns", "\xE6\xBC\xA2\xE5\xAD\x97\xE6\xBC\xA2\xE5\xAD\x97", 80, 74, 59},
      {"at most 255", "Statistics", 300, 255, 234},
      {"no width", "Statistics", 0, 21, 0},
  };
  for (const auto& c : cases) {
    std::string frame = "----=[ " + c.text + " ]=-";
    std::string line = HeaderLine(c.text, c.width);
    EXPECT_EQ(CharacterCount(line), c.characters) << c.name;
    EXPECT_EQ(line, frame + std::string(c.dashes_after_frame, '-')) << c.name;
    // Without added dashes the line may be wider than the target, as with 85 characters on 80
    // columns, or have no target at width 0, so the column check applies only to padded lines.
    if (c.dashes_after_frame > 0) {
      EXPECT_EQ(DisplayColumns(line), std::min<size_t>(static_cast<size_t>(c.width - 2), 255)) << c.name;
    }
  }
  EXPECT_EQ(HeaderLine("Statistics", 80),
            "----=[ Statistics ]=----------------------------------------------------------");
}

// A path wider than the width keeps a head of up to three columns, then "..", then as much of its
// end as fits. Width 22 leaves 22 - 3 - 2 = 17 columns for the tail, exactly "/MARCH/SAMPLE.EXE".
// Widths of 7 and below keep the path whole; 8 is the first that cuts.
TEST(Output, ShortenPath) {
  struct Case {
    const char* name;
    std::string path;
    int width;
    std::string expected;
  };
  // 1 + 20 + 1 + 16 + 4 = 42 columns. At width 41 the tail gets 41 - 3 - 2 = 36 of them, hence
  // substr(42 - 36) in the expected text.
  const std::string path_42 = "/" + std::string(20, 'a') + "/" + std::string(16, 'b') + ".exe";
  const std::string path_20 = "/abc/defgh/ijklm.exe";
  const std::string kHan = "\xE6\xBC\xA2";  // U+6F22, two columns
  const std::string kJi = "\xE5\xAD\x97";   // U+5B57, two columns
  const std::string kWide = "/" + kHan + kJi + "/" + kHan + kJi + "1/" + kHan + kJi + ".txt";  // 20 columns
  // Some literals are split, as in "\x9F" "e.exe", because a hex escape would swallow the hex
  // digits after it. What does not fit is dropped whole: at width 12 the tail has 7 columns, the
  // six-column escape plus "defgh" needs 11, so the result ends at 10 columns. A short head passes
  // its spare column to the tail: a head of 2 at width 12 leaves 8 for "efgh.txt".
  const Case cases[] = {
      {"42 characters, width 41", path_42, 41, path_42.substr(0, 3) + ".." + path_42.substr(42 - 36)},
      {"20 characters, width 8", path_20, 8, "/ab..exe"},
      {"width 7 keeps the path", path_20, 7, path_20},
      {"width 0 keeps the path", path_20, 0, path_20},
      {"short enough", path_20, 20, path_20},
      {"one over", path_20, 19, "/ab..efgh/ijklm.exe"},
      {"worked example, width 22", "/VIRUS/COLLECTION/2001/MARCH/SAMPLE.EXE", 22, "/VI../MARCH/SAMPLE.EXE"},
      {"worked example, width 41", "/VIRUS/COLLECTION/2001/MARCH/SAMPLE.EXE", 41,
       "/VIRUS/COLLECTION/2001/MARCH/SAMPLE.EXE"},
      // Cut points in UTF-8 paths fall between characters, never inside one.
      {"umlauts at both cuts", "/\xC3\xA4\xC3\xB6\xC3\xBC/Sammlung/M\xC3\xA4rz/gr\xC3\xB6\xC3\x9F" "e.exe", 12,
       "/\xC3\xA4\xC3\xB6..\xC3\xB6\xC3\x9F" "e.exe"},
      {"umlaut at the end", "/data/\xC3\xA4rger/\xC3\xB6", 8, "/da..r/\xC3\xB6"},
      {"only umlauts", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", 9,
       "\xC3\xA4\xC3\xA4\xC3\xA4..\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
      {"ten umlauts fit in 10", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       10, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
      // The width counts columns: a CJK character takes two, and is never
      // halved (the result is then a column short).
      {"wide characters, 20 columns in 19", kWide, 19, "/" + kHan + ".." + kHan + kJi + "1/" + kHan + kJi + ".txt"},
      {"wide characters, 20 columns in 13", kWide, 13, "/" + kHan + ".." + kHan + kJi + ".txt"},
      {"wide characters, a wide one at the cut", kWide, 12, "/" + kHan + ".." + kJi + ".txt"},
      {"wide characters, a wide one at the head's cut", kHan + kJi + kHan + kJi + "/abcdefgh.txt", 12,
       kHan + "..efgh.txt"},
      {"wide characters fit", kWide, 20, kWide},
      // Escapes of display form are never cut in half.
      {"an escape at the cut is left out whole", "/in/abc\\u202edefgh", 12, "/in..defgh"},
      {"an escape kept whole", "/in/abc\\u202edefgh", 16, "/in..\\u202edefgh"},
      // Half of a doubled backslash would read as the start of an escape.
      {"a doubled backslash is never halved", "/in/abc\\\\x41defgh", 14, "/in..x41defgh"},
      {"a doubled backslash kept whole", "/in/abc\\\\x41defgh", 15, "/in..\\\\x41defgh"},
      {"a combining mark stays with its letter", "/ab/cde\xCC\x81" "fghij", 11, "/ab..e\xCC\x81" "fghij"},
  };
  for (const auto& c : cases) {
    std::string shortened = ShortenPath(c.path, c.width);
    EXPECT_EQ(shortened, c.expected) << c.name;
    // Applies to the paths that had to be cut. The width is a hard upper bound; the lower bound
    // tolerates nine missing columns, since a character or escape dropped at a cut leaves its room
    // unused. The largest gap in this table is two.
    if (c.width > 7 && DisplayColumns(c.path) > static_cast<size_t>(c.width)) {
      EXPECT_LE(DisplayColumns(shortened), static_cast<size_t>(c.width)) << c.name;
      EXPECT_GE(DisplayColumns(shortened) + 9, static_cast<size_t>(c.width)) << c.name;
    }
  }
}

// The table probes the edges of the ASCII ranges: below "0" is cyan, "0" to "Z" and "a" to "z"
// normal, "[" to "`" light cyan, "{" to 0x7F light blue. The whole character has to be compared,
// since U+25A1 differs from the bullet in its last byte only.
TEST(Output, ColourClasses) {
  struct Case {
    std::string character;
    Colour expected;
  };
  const Case cases[] = {
      {kBullet, Colour::kWhite},
      {" ", Colour::kCyan},
      {".", Colour::kCyan},
      {"/", Colour::kCyan},
      {"\t", Colour::kCyan},
      {"!", Colour::kCyan},
      {"0", Colour::kNormal},
      {"9", Colour::kNormal},
      {":", Colour::kNormal},
      {"@", Colour::kNormal},
      {"A", Colour::kNormal},
      {"Z", Colour::kNormal},
      {"a", Colour::kNormal},
      {"z", Colour::kNormal},
      {"[", Colour::kLightCyan},
      {"\\", Colour::kLightCyan},
      {"]", Colour::kLightCyan},
      {"_", Colour::kLightCyan},
      {"`", Colour::kLightCyan},
      {"{", Colour::kLightBlue},
      {"|", Colour::kLightBlue},
      {"}", Colour::kLightBlue},
      {"~", Colour::kLightBlue},
      {"\x7F", Colour::kLightBlue},
      {"\xC3\xA4", Colour::kLightBlue},      // ä
      {"\xC3\x9F", Colour::kLightBlue},      // ß
      {"\xE2\x96\xA1", Colour::kLightBlue},  // □, not the bullet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColourOf(c.character), c.expected) << "character \"" << c.character << "\"";
  }
}

// An escape is due only where the colour changes, and the line starts out normal, so "ABC" needs
// none. A line that ends in another colour goes back to the default before the newline, as "[A]"
// shows, which keeps the colour from leaking into the next line.
TEST(Output, ColouredMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"[A]", "[A]", kLightCyan + "[" + kDefault + "A" + kLightCyan + "]" + kDefault + "\n"},
      {"{x}", "{x}", kLightBlue + "{" + kDefault + "x" + kLightBlue + "}" + kDefault + "\n"},
      {"bullet line", kBullet + " Files 12",
       kWhite + kBullet + kCyan + " " + kDefault + "Files" + kCyan + " " + kDefault + "12\n"},
      {"umlaut in one piece", "M\xC3\xA4rz",
       "M" + kLightBlue + "\xC3\xA4" + kDefault + "rz\n"},
      {"empty line", "", "\n"},
      {"normal text only", "ABC", "ABC\n"},
  };
  for (const auto& c : cases) {
    MemoryStream capture;
    {
      Output out(capture.stream(), true, true, 80);
      out.Message(c.text);
      out.Flush();
      EXPECT_EQ(capture.Text(), c.expected) << c.name;
    }
  }
}

// Each of the three ways to plain output must yield the text byte for byte, with SetColour writing
// nothing. The last case has both flags on, so only UsePlainOutput can suppress the colours there.
TEST(Output, PlainOutputWritesNoEscape) {
  struct Case {
    const char* name;
    bool terminal;
    bool colours;
    bool use_plain_output;
  };
  const Case cases[] = {
      {"not a terminal", false, false, false},
      {"terminal without colours", true, false, false},
      {"StdOut on a terminal", true, true, true},
  };
  const std::string text = kBullet + " [A] {x} M\xC3\xA4rz 1.234";
  for (const auto& c : cases) {
    MemoryStream capture;
    {
      Output out(capture.stream(), c.terminal, c.colours, 80);
      if (c.use_plain_output) out.UsePlainOutput();
      out.Message(text);
      out.SetColour(Colour::kYellow);
      out.ConsoleLine("next");
      out.SetColour(Colour::kNormal);
    }
    // Read after out is destroyed and without a Flush call, so the text must have reached the
    // stream by the end of its scope.
    EXPECT_EQ(capture.Text(), text + "\nnext\n") << c.name;
  }
}

// Colours are off in these cases, so the escapes depend on the terminal flag alone. Status writes
// its text, erases the rest of the line and returns the cursor without a newline, so the next
// output overwrites it. On a pipe or in plain mode even the status text is dropped.
TEST(Output, StatusClearingAndResettingReachASmartTerminalOnly) {
  struct Case {
    const char* name;
    bool terminal;
    bool use_plain_output;
    std::string expected;
  };
  const Case cases[] = {
      {"pipe", false, false, "line\n"},
      {"terminal", true, false, "/some/file\x1b[K\r\x1b[K\x1b[0mline\n"},
      {"StdOut on a terminal", true, true, "line\n"},
  };
  for (const auto& c : cases) {
    MemoryStream capture;
    {
      Output out(capture.stream(), c.terminal, false, 80);
      if (c.use_plain_output) out.UsePlainOutput();
      out.Status("/some/file");
      out.ClearToEndOfLine();
      out.ResetAttributes();
      out.ConsoleLine("line");
      out.Flush();
      EXPECT_EQ(capture.Text(), c.expected) << c.name;
    }
  }
}

TEST(Output, EmptyTexts) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so each row can carry its
    // own call.
    void (*write)(Output&);
    std::string expected;
  };
  const Case cases[] = {
      {"console line without text", [](Output& out) { out.ConsoleLine(); }, "\n"},
      {"console text without text", [](Output& out) { out.Console({}); }, ""},
      {"message without text", [](Output& out) { out.Message({}); }, "\n"},
      {"status without text", [](Output& out) { out.Status({}); }, "\x1b[K\r"},
  };
  for (const auto& c : cases) {
    MemoryStream capture;
    {
      Output out(capture.stream(), true, true, 80);
      c.write(out);
      out.Flush();
      EXPECT_EQ(capture.Text(), c.expected) << c.name;
    }
  }
}

TEST(Output, LogLineEqualsTheText) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"bullet line", kBullet + " Files total ..............................      1.234   51 MB"},
      {"control bytes", "a\tb\x01" "c"},
      {"empty", ""},
      {"umlauts", "Mi  7. M\xC3\xA4rz 2001"},
  };
  // One flag sets both terminal and colours, so the log must come out the same whether or not the
  // console receives escapes.
  for (const bool coloured : {false, true}) {
    for (const auto& c : cases) {
      ScratchDir dir;
      MemoryStream capture;
      {
        Output out(capture.stream(), coloured, coloured, 80);
        int error = 0;
        ASSERT_TRUE(out.OpenLog(dir / "run.log", &error)) << c.name;
        out.Message(c.text);
        // In the kernel's hands at once: a crash now loses nothing.
        EXPECT_EQ(ReadWhole(dir / "run.log"), c.text + "\n") << c.name << " before the log is closed";
        out.ConsoleLine("console only");
        out.CloseLog();
        // With the log closed, Message must still work but add nothing to the file, which the read
        // after the scope confirms.
        out.Message("after the log closed");
      }
      EXPECT_EQ(ReadWhole(dir / "run.log"), c.text + "\n") << c.name << (coloured ? " coloured" : " plain");
    }
  }
}

TEST(Output, OpenLogTruncatesAndReportsFailure) {
  ScratchDir dir;
  {
    // The inner scope closes this stream before OpenLog, so the old line is on disk when the log
    // is opened and has to be truncated away.
    std::ofstream old(dir / "run.log");
    old << "an older run\n";
  }
  MemoryStream capture;
  Output out(capture.stream(), false, false, 80);
  int error = 0;
  ASSERT_TRUE(out.OpenLog(dir / "run.log", &error));
  out.Message("new");
  out.CloseLog();
  EXPECT_EQ(ReadWhole(dir / "run.log"), "new\n");

  error = 0;
  EXPECT_FALSE(out.OpenLog(dir / "missing/run.log", &error));
  // 2 is ENOENT on Linux: the directory "missing" does not exist, and opening a log does not
  // create it.
  EXPECT_EQ(error, 2);
  EXPECT_FALSE(out.log_open());
}

}  // namespace
}  // namespace kyt
