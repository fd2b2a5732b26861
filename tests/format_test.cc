/*
 * Checks the text helpers of the console output: trimming and upper-casing, grouped numbers, dates
 * and times, decimal parsing, and the way file names are made fit for a terminal. Nearly all tests
 * walk a table of inputs and expected texts, so a new rule is usually a new row. DisplayName turns
 * the raw bytes of a name into escapes and printable characters; DisplayColumns, FirstColumns,
 * LastColumns and FitToColumns then measure and cut such text without splitting an escape. One
 * test goes further than a table and reads the display form of every Unicode character back into
 * its bytes, with Utf8 as its own independent encoder.
 */
#include "console/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <string>

namespace kyt {
namespace {

// The UTF-8 form of a code point.
std::string Utf8(char32_t code) {
  std::string bytes;
  // The number of bytes follows from the size of the code point alone. Surrogates are not refused
  // here and would come out as three ill-formed bytes, so a caller has to leave them out.
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    // U+00AD, for example: 0xAD >> 6 is 2, which gives 0xC2, and the low six bits 0x2D give 0xAD,
    // so the bytes are C2 AD.
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // U+202E gives E2 80 AE: the top four bits are 2, the middle six are 0 and the low six are
    // 0x2E.
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    // U+E0001 gives F3 A0 80 81: 0xE0001 >> 18 is 3, and the three groups of six bits below it are
    // 0x20, 0 and 1.
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
  return bytes;
}

// Every worked example of the formatting functions, one row each.
struct TextCase {
  const char* name;
  // A plain function pointer, so only functions with exactly this signature fit the table; one
  // that returned a string_view would not convert.
  std::string (*function)(std::string_view);
  std::string input;
  std::string expected;
};

TEST(Format, TextFunctions) {
  // Nothing but blanks: trimming from either side has to run through the whole text and stop at
  // its far end with an empty result.
  const std::string blanks_255(255, ' ');
  // Some literals are split in two, as in "\xFF" "abc", because a hex escape takes in every hex
  // digit that follows it; unsplit, the letters a, b and c would become part of the escape.
  const TextCase cases[] = {
      {"TrimLeft drops blanks", TrimLeft, "   abc  ", "abc  "},
      {"TrimLeft drops 0xFF", TrimLeft, "\xFF \xFF" "abc", "abc"},
      {"TrimLeft stops at the first tab", TrimLeft, "  \t  x", "\t  x"},
      {"TrimLeft of 255 blanks", TrimLeft, blanks_255, ""},
      {"TrimLeft of nothing", TrimLeft, "", ""},
      {"TrimRight drops blanks", TrimRight, "  abc   ", "  abc"},
      {"TrimRight drops tabs, blanks and 0xFF", TrimRight, "abc \t\xFF \t", "abc"},
      {"TrimRight of tabs and blanks", TrimRight, "\t \t  ", ""},
      {"TrimRight of 255 blanks", TrimRight, blanks_255, ""},
      {"TrimRight keeps leading blanks", TrimRight, " \tx", " \tx"},
      {"RemoveBlanks everywhere", RemoveBlanks, " a b  c ", "abc"},
      {"RemoveBlanks keeps tabs and 0xFF", RemoveBlanks, "a\t b\xFF c", "a\tb\xFF" "c"},
      {"RemoveBlanks of blanks", RemoveBlanks, "    ", ""},
      {"UpCaseText ASCII", UpCaseText, "abc{", "ABC{"},
      {"UpCaseText keeps non-letters", UpCaseText, "a1-z_~", "A1-Z_~"},
      {"UpCaseText umlauts", UpCaseText, "\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\x84\xC3\x96\xC3\x9C"},
      {"UpCaseText März", UpCaseText, "M\xC3\xA4rz", "M\xC3\x84RZ"},
      {"UpCaseText leaves Ä", UpCaseText, "\xC3\x84", "\xC3\x84"},
      {"UpCaseText leaves ß", UpCaseText, "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},
      {"UpCaseText leaves é", UpCaseText, "\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},
      // A byte that begins a two-byte character but stands alone (a name in
      // another encoding): the letters after it are still upper-cased.
      {"UpCaseText stray lead byte", UpCaseText, "\xC3" "abc", "\xC3" "ABC"},
      {"UpCaseText stray lead byte at end", UpCaseText, "x\xC3", "X\xC3"},
      {"UpCaseText Latin-1 umlaut passes", UpCaseText, "\xE4q", "\xE4Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.function(c.input), c.expected) << c.name;
  }
}

// Works on single bytes of a console code page, unlike UpCaseText, which takes UTF-8. The same
// letter ü is byte 129 here and the pair C3 BC there, so the two functions can't stand in for each
// other.
TEST(Format, UpCaseCharCodePage) {
  struct Case {
    uint8_t input;
    uint8_t expected;
  };
  const Case cases[] = {
      {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'{', '{'}, {'`', '`'}, {'0', '0'},
      {129, 154},  // ü to Ü
      {132, 142},  // ä to Ä
      {148, 153},  // ö to Ö
      {142, 142},  // Ä stays
      {225, 225},  // ß stays
      {130, 130},  // é stays
      {0, 0},     {9, 9},     {255, 255},
  };
  for (const auto& c : cases) {
    // The byte is widened to int because a stream prints a uint8_t as a character, which would put
    // control or non-ASCII bytes into the failure message.
    EXPECT_EQ(UpCaseChar(c.input), c.expected) << "byte " << int{c.input};
  }
}

// Short results are filled with blanks to three characters, and a minus sign counts as one of
// them: 5 gives two blanks and the digit, -5 gives one blank. Negative numbers get no dots, so
// 1234 becomes 1.234 but -1234 stays -1234.
TEST(Format, GroupThousands) {
  struct Case {
    int64_t value;
    std::string expected;
  };
  const Case cases[] = {
      {0, "  0"},
      {5, "  5"},
      {42, " 42"},
      {-5, " -5"},
      {-1234, "-1234"},
      {999, "999"},
      {1000, "1.000"},
      {1234, "1.234"},
      {65536, "65.536"},
      {100000, "100.000"},
      {3932159, "3.932.159"},
      {25165808, "25.165.808"},
      {2147483647, "2.147.483.647"},
      {1000000, "1.000.000"},
      {1001001, "1.001.001"},
      // Counters are 64-bit: totals past 2 GiB are grouped the same way.
      {5368709120, "5.368.709.120"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupThousands(c.value), c.expected) << c.value;
  }
}

// The same grouping without the fill: 5 stays one character wide. The last two rows are both ends
// of the int16_t range; -32768 matters because its positive counterpart does not fit the type.
TEST(Format, GroupThousandsShort) {
  struct Case {
    int16_t value;
    std::string expected;
  };
  const Case cases[] = {
      {0, "0"}, {5, "5"}, {-5, "-5"}, {42, "42"}, {999, "999"}, {1000, "1.000"}, {32767, "32.767"},
      {-32768, "-32768"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupThousandsShort(c.value), c.expected) << c.value;
  }
}

// The count sets the exact width. Missing digits are filled with zeros, so 255 in six digits is
// 0000FF, and surplus ones are dropped from the left: 4660 is 0x1234, and two digits of it are 34.
// A count of 0 gives an empty text.
TEST(Format, HexDigits) {
  struct Case {
    uint64_t value;
    int count;
    std::string expected;
  };
  const Case cases[] = {
      {255, 6, "0000FF"},       {4660, 2, "34"},       {4660, 4, "1234"},
      {0xFFFFFFFF, 8, "FFFFFFFF"}, {0xFFFFFFFF, 0, ""}, {12345, 0, ""},
      {0, 8, "00000000"},       {0xABCDEF, 6, "ABCDEF"}, {0x0A1F, 4, "0A1F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexDigits(c.value, c.count), c.expected) << c.value << " with " << c.count << " digits";
  }
}

// Sets the date fields only. The weekday is taken as given, not worked out from the date, so a new
// row must bring the right one; the rows count from 0 for Sunday to 6 for Saturday, while months
// start at 1.
LocalTime Day(int year, int month, int day, int weekday) {
  LocalTime time;
  time.year = year;
  time.month = month;
  time.day = day;
  time.weekday = weekday;
  return time;
}

// Sets the clock fields only; the date is left as LocalTime declares it, so the result suits
// functions that read nothing but the time.
LocalTime Clock(int hour, int minute, int second) {
  LocalTime time;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  return time;
}

// In the long form a one-digit day is filled with a blank, not a zero, and the month is either a
// whole German name or a short one with a dot. The width is not constant: most of these rows take
// 16 characters, but the one with April takes 17.
TEST(Format, Dates) {
  struct Case {
    const char* name;
    LocalTime day;
    std::string date;
    std::string long_date;
  };
  const Case cases[] = {
      {"Wednesday 7 March 2001", Day(2001, 3, 7, 3), "07.03.2001", "Mi  7. M\xC3\xA4rz 2001"},
      {"Friday 16 February 2001", Day(2001, 2, 16, 5), "16.02.2001", "Fr 16. Feb. 2001"},
      {"Tuesday 1 January 2002", Day(2002, 1, 1, 2), "01.01.2002", "Di  1. Jan. 2002"},
      {"Sunday 31 December 2023", Day(2023, 12, 31, 0), "31.12.2023", "So 31. Dez. 2023"},
      {"Saturday 5 April 2025", Day(2025, 4, 5, 6), "05.04.2025", "Sa  5. April 2025"},
      {"Monday 10 July 2000", Day(2000, 7, 10, 1), "10.07.2000", "Mo 10. Juli 2000"},
      {"Thursday 9 October 2025", Day(2025, 10, 9, 4), "09.10.2025", "Do  9. Okt. 2025"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateText(c.day), c.date) << c.name;
    EXPECT_EQ(LongDateText(c.day), c.long_date) << c.name;
  }
  // "Mi  7. März 2001" is 16 characters.
  EXPECT_EQ(CharacterCount(LongDateText(Day(2001, 3, 7, 3))), 16u);
}

// Seconds are rounded down to an even number, so the text moves in steps of two: 53 shows as 52
// and 59 as 58. Rounding down means that a minute or an hour never has to carry.
TEST(Format, TimeOfDayText) {
  struct Case {
    LocalTime now;
    std::string expected;
  };
  const Case cases[] = {
      {Clock(8, 22, 53), "08:22:52"},
      {Clock(8, 22, 52), "08:22:52"},
      {Clock(0, 0, 1), "00:00:00"},
      {Clock(0, 0, 0), "00:00:00"},
      {Clock(23, 59, 59), "23:59:58"},
      {Clock(12, 5, 10), "12:05:10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeOfDayText(c.now), c.expected) << c.expected;
  }
}

// Hundredths are cut off, not rounded: 599.999 gives 09:59.99, where rounding would have carried
// into 10:00.00. The upper bound is 2147483647 seconds, which is 35791394 minutes and 7 seconds.
TEST(Format, DurationText) {
  struct Case {
    // Also holds infinity and NaN. NaN compares false with every number, so a plain check for a
    // negative or an overlarge value lets it through; its row expects zero.
    double seconds;
    std::string expected;
  };
  const Case cases[] = {
      {0, "00:00.00"},
      {7.5, "00:07.50"},
      {75.43, "01:15.43"},
      {599.999, "09:59.99"},
      {3599.5, "59:59.50"},
      {59.999, "00:59.99"},
      {60, "01:00.00"},
      {4500, "75:00.00"},  // no hours field
      {5999.5, "99:59.50"},
      // From 6000 seconds on the minutes field widens instead of being cut.
      {6000, "100:00.00"},
      {6000.25, "100:00.25"},
      {36000, "600:00.00"},
      // A negative time cannot come from the monotonic clock; it shows as 0.
      {-0.5, "00:00.00"},
      {-75.43, "00:00.00"},
      // Beyond 68 years the text stops growing instead of converting out of range.
      {2147483647.0, "35791394:07.00"},
      {1.2e299, "35791394:07.00"},
      {HUGE_VAL, "35791394:07.00"},
      {NAN, "00:00.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.seconds), c.expected) << c.seconds;
  }
}

// The whole text has to be a number, or the result is 0. Blanks and tabs may lead but not follow,
// so " 3" is 3 and "3 " is 0. It is stricter than strtod, which would read 5 from "5x" and would
// accept "0x10", "inf" and "nan". A caller can't tell a refused text from a real zero.
TEST(Format, ParseDecimal) {
  struct Case {
    std::string text;
    double expected;
  };
  const Case cases[] = {
      {"12.5", 12.5}, {"1e3", 1000}, {"1E3", 1000}, {"2e-1", 0.2}, {"1e+2", 100}, {"100", 100},
      {"100.9", 100.9}, {"5.", 5}, {".5", 0.5}, {"+7", 7}, {" 3", 3}, {"\t 4", 4}, {"-3.9", -3.9},
      {"5x", 0}, {"", 0}, {"abc", 0}, {"-", 0}, {".", 0}, {"e3", 0}, {"1e", 0}, {"1e+", 0},
      {"3 ", 0}, {"0x10", 0}, {"inf", 0}, {"nan", 0}, {"1.2.3", 0},
  };
  for (const auto& c : cases) {
    // Compares within a few units in the last place, so a value such as 0.2 may differ by the
    // rounding of the conversion.
    EXPECT_DOUBLE_EQ(ParseDecimal(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

// Counts characters, not bytes: the bullet, a blank and x are five bytes but three characters.
// Asking for more characters than there are gives the whole text from both functions.
TEST(Format, CharacterCounting) {
  struct Case {
    std::string text;
    size_t count;
    // Used for both ends, so the two results may overlap: two of three umlauts from either side
    // share the middle one.
    size_t take;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {"abcdef", 6, 2, "ab", "ef"},
      {"", 0, 3, "", ""},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 3, 2, "\xC3\xA4\xC3\xB6", "\xC3\xB6\xC3\xBC"},
      {"\xE2\x96\xA0 x", 3, 1, "\xE2\x96\xA0", "x"},
      {"ab", 2, 5, "ab", "ab"},
      // A name in the console code page starts with a byte that reads as a
      // continuation byte; it goes with the first character.
      {"\x84rger", 4, 0, "", ""},
      {"\x84rger", 4, 1, "\x84r", "r"},
      {"\x84rger", 4, 4, "\x84rger", "\x84rger"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CharacterCount(c.text), c.count) << c.text;
    EXPECT_EQ(FirstCharacters(c.text, c.take), c.first) << c.text;
    EXPECT_EQ(LastCharacters(c.text, c.take), c.last) << c.text;
  }
}

// Names come from strangers: what DisplayName makes of them holds no control
// character, no byte outside well-formed UTF-8 and no line break, and shows
// every byte of the name.
TEST(Format, DisplayName) {
  struct Case {
    const char* name;
    // A literal turned into a std::string ends at its first zero byte, which is why the row with a
    // zero byte adds it as a string of a given length.
    std::string input;
    std::string expected;
  };
  // Doubling the backslash keeps the display form unambiguous: a name that really contains the
  // four characters \x1b shows them with two backslashes, while an actual ESC byte shows with one.
  const Case cases[] = {
      {"plain ASCII", "/coll/a.exe", "/coll/a.exe"},
      {"empty", "", ""},
      {"umlauts stay", "/coll/M\xC3\xA4rz \xC3\x96l.doc", "/coll/M\xC3\xA4rz \xC3\x96l.doc"},
      {"the bullet and other symbols stay", "\xE2\x96\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xE2\x96\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"backslash doubled", "a\\x1b.exe", "a\\\\x1b.exe"},
      {"window title (OSC 0)", "\x1b]0;TITLE\a.txt", "\\x1b]0;TITLE\\x07.txt"},
      {"clear screen, hide the rest", "\x1b[2J\x1b[3J\x1b[Hx\x1b[8m.exe",
       "\\x1b[2J\\x1b[3J\\x1b[Hx\\x1b[8m.exe"},
      {"clipboard (OSC 52)", "\x1b]52;c;cm0gLXJmIH4gIw==\x1b\\.exe", "\\x1b]52;c;cm0gLXJmIH4gIw==\\x1b\\\\.exe"},
      {"forged log line", "a\n\xE2\x96\xA0 Files deleted ... 0", "a\\n\xE2\x96\xA0 Files deleted ... 0"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"other C0 and DEL", std::string("\x01\x08\x0B\x0C\x1F\x7F", 6) + std::string(1, '\0'),
       "\\x01\\x08\\x0b\\x0c\\x1f\\x7f\\x00"},
      {"C1 CSI in UTF-8", "a\xC2\x9B" "2J", "a\\xc2\\x9b2J"},
      {"C1 OSC and ST in UTF-8", "\xC2\x9D" "0;T\xC2\x9C", "\\xc2\\x9d0;T\\xc2\\x9c"},
      {"first and last C1", "\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
      {"U+00A0 after the C1 range stays", "\xC2\xA0", "\xC2\xA0"},
      {"a lone C1 byte (Latin-1 terminal)", "a\x9B" "2J", "a\\x9b2J"},
      {"Latin-1 name", "M\xE4rz", "M\\xe4rz"},
      {"overlong ESC", "\xC0\x9B", "\\xc0\\x9b"},
      {"overlong slash", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut sequence at the end", "a\xE2\x96", "a\\xe2\\x96"},
      {"cut sequence before ASCII", "\xE2\x96x", "\\xe2\\x96x"},
      {"stray continuation byte", "\x80x", "\\x80x"},
      {"0xFF", "\xFF", "\\xff"},
      // Format characters reorder or hide what a name shows: each shows as
      // its code point.
      {"right-to-left override", "bidi-\xE2\x80\xAE" "exe.txt", "bidi-\\u202eexe.txt"},
      {"isolates", "\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9",
       "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"embeddings and marks", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u202a\\u202b\\u202c\\u202d\\u200e\\u200f\\u061c"},
      {"zero-width characters", "a\xE2\x80\x8B" "b\xE2\x80\x8C" "c\xE2\x80\x8D" "d\xE2\x81\xA0" "e\xEF\xBB\xBF",
       "a\\u200bb\\u200cc\\u200dd\\u2060e\\ufeff"},
      {"soft hyphen", "ex\xC2\xAD" "e", "ex\\u00ade"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
      {"above U+FFFF in eight digits", "\xF3\xA0\x80\x81" "a\xF3\xA0\x81\xBF" "b\xF0\x91\x82\xBD",
       "\\U000e0001a\\U000e007fb\\U000110bd"},
      {"their neighbours stay", "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\x9F\xEF\xBF\xBC",
       "\xE2\x80\x8A\xE2\x80\x90\xE2\x80\xAF\xE2\x81\x9F\xEF\xBF\xBC"},
      {"combining marks and wide characters stay", "e\xCC\x81\xE6\xBC\xA2", "e\xCC\x81\xE6\xBC\xA2"},
  };
  for (const auto& c : cases) {
    const std::string shown = DisplayName(c.input);
    EXPECT_EQ(shown, c.expected) << c.name;
    // Steps by whole sequences, so only the first byte of each character is examined below;
    // continuation bytes are never mistaken for controls.
    for (size_t at = 0; at < shown.size(); at += Utf8SequenceLength(shown, at)) {
      // Has to be an ASSERT: a length of 0 would leave the loop's step at zero, and the loop would
      // never end.
      ASSERT_NE(Utf8SequenceLength(shown, at), 0u) << c.name << ": not UTF-8 at " << at;
      const auto byte = static_cast<uint8_t>(shown[at]);
      // The controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8, while C2 A0 is a printable
      // character, hence the look at the second byte. That byte exists, because the length check
      // above has already accepted the sequence. The casts matter where char is signed.
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && !(byte == 0xC2 && static_cast<uint8_t>(shown[at + 1]) < 0xA0))
          << c.name << ": control at " << at;
    }
  }
}

// The display form read back gives the name's bytes, for every byte value
// alone and in pairs.
TEST(Format, DisplayNameShowsEveryByte) {
  // Undoes DisplayName. Each branch leaves the index on the last character it used, and the loop's
  // own increment then moves past it. An unescaped byte is copied as it is.
  const auto read_back = [](const std::string& shown) {
    std::string bytes;
    for (size_t at = 0; at < shown.size(); ++at) {
      if (shown[at] != '\\') {
        bytes += shown[at];
        continue;
      }
      // Steps onto the character after the backslash. DisplayName doubles a backslash of the name,
      // so a single one always opens an escape here.
      const char kind = shown[++at];
      if (kind == 'x') {
        bytes += static_cast<char>(std::stoi(shown.substr(at + 1, 2), nullptr, 16));
        at += 2;
      } else if (kind == 'u' || kind == 'U') {
        const size_t digits = kind == 'u' ? 4 : 8;
        bytes += Utf8(static_cast<char32_t>(std::stoul(shown.substr(at + 1, digits), nullptr, 16)));
        at += digits;
      } else {
        // What remains is a letter for line feed, carriage return or tab, or the second half of a
        // doubled backslash, which stands for itself.
        bytes += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
      }
    }
    return bytes;
  };
  for (int first = 0; first < 256; ++first) {
    // Steps of 17 give the 16 values 0x00, 0x11 up to 0xFF, so 4096 pairs in place of 65536. They
    // include ASCII, continuation bytes and lead bytes, so both whole and broken sequences occur.
    for (int second = 0; second < 256; second += 17) {
      // Built from a list of characters so that zero bytes are kept. The final z makes sure that a
      // broken sequence or an escape is followed by an ordinary letter, which must survive.
      const std::string name = {static_cast<char>(first), static_cast<char>(second), 'z'};
      EXPECT_EQ(read_back(DisplayName(name)), name) << first << " " << second;
    }
  }
  // Every character: the escaped ones are the controls and the format
  // characters of Unicode 15.0 (category Cf) with U+2028 and U+2029.
  const std::pair<char32_t, char32_t> kEscaped[] = {
      {0x0000, 0x001F}, {0x005C, 0x005C}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605},
      {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
      {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    // Surrogates have no well-formed UTF-8. DisplayName escapes their bytes one by one, and as
    // they are not in the table, the comparison below would fail for them.
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string name = Utf8(code);
    const std::string shown = DisplayName(name);
    // Both ends of a range belong to it. The backslash has an entry of its own because doubling it
    // also changes the text.
    const bool escaped = std::any_of(std::begin(kEscaped), std::end(kEscaped),
                                     [code](const auto& range) { return code >= range.first && code <= range.second; });
    // Checks both directions: a character that should be escaped and is not fails, and so does one
    // that is escaped without being listed. ASSERT stops at the first mismatch in a loop over more
    // than a million characters.
    ASSERT_EQ(shown != name, escaped) << std::hex << static_cast<uint32_t>(code) << ": " << shown;
    ASSERT_EQ(read_back(shown), name) << std::hex << static_cast<uint32_t>(code);
  }
}

// Columns as a terminal gives them: wide characters two, combining marks
// none; cuts fall between whole characters and whole escapes.
TEST(Format, DisplayColumns) {
  const std::string han = "\xE6\xBC\xA2";         // U+6F22, CJK
  const std::string ji = "\xE5\xAD\x97";          // U+5B57, CJK
  const std::string hangul = "\xED\x95\x9C";      // U+D55C, a Hangul syllable
  const std::string fullwidth_a = "\xEF\xBC\xA1"; // U+FF21
  const std::string halfwidth_ka = "\xEF\xBD\xB6"; // U+FF76, narrow
  const std::string emoji = "\xF0\x9F\x98\x80";   // U+1F600
  const std::string acute = "\xCC\x81";            // U+0301, combining
  const std::string ideographic_space = "\xE3\x80\x80";
  // U+D55C decomposed: a leading consonant (two columns) and the vowel and
  // final consonant that join it.
  const std::string jamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    // An upper limit, not a promised width: three columns of a text of two-column characters hold
    // just one of them, and the result is two columns wide.
    size_t take;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {"ASCII", "abcdef", 6, 2, "ab", "ef"},
      {"empty", "", 0, 3, "", ""},
      {"umlauts one column each", "\xC3\xA4\xC3\xB6\xC3\xBC", 3, 2, "\xC3\xA4\xC3\xB6", "\xC3\xB6\xC3\xBC"},
      {"the bullet one column", kBullet, 2, 1, "\xE2\x96\xA0", " "},
      {"CJK two columns, never halved", han + ji + han, 6, 3, han, han},
      {"CJK, an even cut", "a" + han + ji, 5, 3, "a" + han, ji},
      {"Hangul syllables", hangul + hangul, 4, 2, hangul, hangul},
      {"fullwidth forms", fullwidth_a + "b", 3, 1, "", "b"},
      {"halfwidth katakana one column", halfwidth_ka + halfwidth_ka, 2, 1, halfwidth_ka, halfwidth_ka},
      {"emoji", "x" + emoji, 3, 2, "x", emoji},
      {"ideographic space", ideographic_space, 2, 1, "", ""},
      {"a combining mark goes with its letter", "e" + acute + "xe" + acute, 3, 1, "e" + acute, "e" + acute},
      {"decomposed Hangul", jamo + "a", 3, 2, jamo, "a"},
      {"an escape is one unit", "a\\u202eb", 8, 4, "a", "b"},
      {"an escape whole", "a\\u202eb", 8, 7, "a\\u202e", "\\u202eb"},
      {"eight digits", "\\U000e0001", 10, 9, "", ""},
      {"a byte escape", "\\x1b[2J", 7, 5, "\\x1b[", "[2J"},
      {"a doubled backslash is one unit", "\\\\x41", 5, 3, "\\\\x", "x41"},
      {"tab, line feed, carriage return", "\\t\\n\\r", 6, 3, "\\t", "\\r"},
      {"a lone backslash at the end", "ab\\", 3, 1, "a", "\\"},
      {"a backslash before no escape", "\\q\\x4", 5, 2, "\\q", "x4"},
      {"a byte outside UTF-8", "a\xFF" "b", 3, 2, "a\xFF", "\xFF" "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayColumns(c.text), c.columns) << c.name;
    EXPECT_EQ(FirstColumns(c.text, c.take), c.first) << c.name;
    EXPECT_EQ(LastColumns(c.text, c.take), c.last) << c.name;
    // The full width must give back the whole text, including a combining mark at its end, which
    // takes no column and would be lost if the cut stopped as soon as the width was reached.
    EXPECT_EQ(FirstColumns(c.text, c.columns), c.text) << c.name;
    EXPECT_EQ(LastColumns(c.text, c.columns), c.text) << c.name;
  }
}

// Cuts and fills in one step. Two Chinese characters and an x in three columns leave room for one
// character, and a blank fills the half that the second can't use. In the row with a\x1b the
// escape needs four columns and only three are left, so it gives way to three blanks.
TEST(Format, FitToColumns) {
  const std::string han = "\xE6\xBC\xA2";
  struct Case {
    std::string text;
    size_t columns;
    std::string expected;
  };
  const Case cases[] = {
      {"ab", 4, "ab  "},
      {"abcdef", 4, "abcd"},
      {han + han + "x", 5, han + han + "x"},
      {han + han + "x", 4, han + han},
      {han + han + "x", 3, han + " "},
      {"a\\x1b", 4, "a   "},
      {"", 2, "  "},
  };
  for (const Case& c : cases) {
    const std::string fitted = FitToColumns(c.text, c.columns);
    EXPECT_EQ(fitted, c.expected) << c.text << " in " << c.columns;
    // Unlike FirstColumns, the result has exactly the width asked for, whatever the text; columns
    // printed after it stay aligned because of this.
    EXPECT_EQ(DisplayColumns(fitted), c.columns) << c.text << " in " << c.columns;
  }
}

}  // namespace
}  // namespace kyt
