// The texts of the console and the log that only the printers need: names
// from outside in display form, and option values read as numbers. The
// formatting that the database's files share lives in engine/text_format.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/text_format.h"

namespace kyt {

// Decimal number parsing of option values: optional leading blanks and
// tabs, sign, digits, fraction, exponent; nothing unless the whole text is
// a number with at least one digit before the exponent.
std::optional<double> DecimalValue(std::string_view text);
// DecimalValue, 0 for a text that is no number.
double ParseDecimal(std::string_view text);

// A name (or any text from outside) as it may be shown on the console, the
// progress line and in the log: one line that cannot drive the terminal,
// and that shows every character it holds. The backslash is doubled; tab,
// line feed and carriage return become \t, \n and \r; every other control
// character (C0, DEL, and C1, U+0080 to U+009F, as its two bytes) and every
// byte that is not part of well-formed UTF-8 becomes \xNN; every format
// character (IsFormatCharacter: the bidirectional controls such as U+202E,
// which would show "bidi-<U+202E>exe.txt" as "bidi-txt.exe", the zero-width
// characters, the byte order mark, the soft hyphen, the tag characters) and
// the line and paragraph separators U+2028 and U+2029 become \uNNNN, or
// \UNNNNNNNN above U+FFFF (the code point in four or eight hex digits). All
// hex digits are lower-case. Other characters, valid non-ASCII UTF-8
// included, stay as they are. Each byte of the name can be read back from
// the result: a backslash in it always begins one of these escapes.
std::string DisplayName(std::string_view name);

// The columns a text in display form takes on a terminal: a wide character
// (CharacterColumns: CJK, Hangul, fullwidth forms, most emoji) two, a
// combining mark none, every other character one, and so does a byte that
// is not part of well-formed UTF-8.
size_t DisplayColumns(std::string_view shown);

// The longest beginning, or end, of `shown` (display form) that takes at
// most `columns` columns. It is cut only between whole units: an escape
// ("\\", "\t", "\x1b", "\u202e", ...) or a character together with the
// combining marks after it; so it takes fewer columns than asked for where
// a wide character or an escape would have had to be cut.
std::string FirstColumns(std::string_view shown, size_t columns);
std::string LastColumns(std::string_view shown, size_t columns);

// `shown` (display form) in exactly `columns` columns: its FirstColumns,
// padded with blanks.
std::string FitToColumns(std::string_view shown, size_t columns);

}  // namespace kyt
