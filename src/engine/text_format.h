// Text, number and date formatting: the exact texts the program prints and
// stores (the database's name lines among them). Pure functions; the clock
// readings come from the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace kyt {

// The bullet "■" and the blank after it that begin the program's message
// lines.
inline constexpr char kBullet[] = "\xE2\x96\xA0 ";

// Drops leading blanks and bytes 0xFF (tabs stay).
std::string TrimLeft(std::string_view text);
// Drops trailing tabs, blanks and bytes 0xFF.
std::string TrimRight(std::string_view text);
// Removes every blank; tabs stay.
std::string RemoveBlanks(std::string_view text);

// a-z become A-Z; the UTF-8 umlauts ä, ö, ü become Ä, Ö, Ü; every other
// byte and character stays as it is.
std::string UpCaseText(std::string_view text);
// The byte-wise upper-casing of the console code page: a-z, and the umlaut
// bytes 0x84, 0x94, 0x81 to 0x8E, 0x99, 0x9A. Used on raw file bytes.
uint8_t UpCaseChar(uint8_t byte);

// Below 1000 (zero and negatives included): right-aligned in three
// characters. Otherwise groups of three digits joined with ".".
std::string GroupThousands(int64_t value);
// The same for a 16-bit value, without blanks.
std::string GroupThousandsShort(int16_t value);
// `count` upper-case hexadecimal digits of the low bits of `value`.
std::string HexDigits(uint64_t value, int count);

// DD.MM.YYYY
std::string DateText(const LocalTime& now);
// "Mi  7. März 2001": German weekday and month.
std::string LongDateText(const LocalTime& now);
// HH:MM:SS, the seconds rounded down to an even second.
std::string TimeOfDayText(const LocalTime& now);
// MM:SS.hh; the minutes field widens beyond 99 minutes. Negative values
// count as 0.
std::string DurationText(double seconds);

// The length of the well-formed UTF-8 sequence at `text[at]` (1 for ASCII;
// no overlong form, no surrogate, nothing above U+10FFFF), 0 when none
// starts there. REQUIRES: at < text.size().
size_t Utf8SequenceLength(std::string_view text, size_t at);

// Number of characters (UTF-8 code points) in a text.
size_t CharacterCount(std::string_view text);
// The first `count` characters, or the last `count` characters.
std::string FirstCharacters(std::string_view text, size_t count);
std::string LastCharacters(std::string_view text, size_t count);

}  // namespace kyt
