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
// progress line and in the log: one line that cannot drive the terminal.
// The backslash is doubled; tab, line feed and carriage return become \t,
// \n and \r; every other control character (C0, DEL, and C1, U+0080 to
// U+009F, as its two bytes) and every byte that is not part of well-formed
// UTF-8 becomes \xNN (lower-case hex). Other characters, valid non-ASCII
// UTF-8 included, stay as they are. Each byte of the name can be read back
// from the result.
std::string DisplayName(std::string_view name);

}  // namespace kyt
