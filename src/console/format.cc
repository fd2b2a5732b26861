/*
 * Puts outside text into display form, measures and cuts that form by terminal columns, and reads
 * option values as numbers. DisplayName writes the escapes that EscapeLength later recognises, so
 * both must agree on the shape of every escape. Units splits a text into pieces that stay whole;
 * FirstColumns and LastColumns walk that list from opposite ends, and FitToColumns builds on
 * FirstColumns. The functions keep no state between calls.
 */
#include "console/format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "console/unicode_tables.h"

namespace kyt {

// The grammar is checked by hand before strtod runs, because strtod alone would also take "inf",
// "nan" and hexadecimal, and would stop quietly at trailing text. So "1.5e3" gives 1500 and ".5"
// gives 0.5, while ".", "1e" and "12x" give nothing.
std::optional<double> DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool exponent_digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i, exponent_digits = true;
    if (!exponent_digits) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The view need not end in a NUL, which strtod requires, hence the copy.
  return std::strtod(std::string(text.substr(start)).c_str(), nullptr);
}

double ParseDecimal(std::string_view text) { return DecimalValue(text).value_or(0); }

static constexpr char kHexDigits[] = "0123456789abcdef";

static void AppendHexByte(char byte, std::string* out) {
  const auto value = static_cast<uint8_t>(byte);
  *out += "\\x";
  *out += kHexDigits[value >> 4];
  *out += kHexDigits[value & 0xF];
}

// \uNNNN, or \UNNNNNNNN above U+FFFF.
static void AppendCodePoint(char32_t code, std::string* out) {
  const int digits = code > 0xFFFF ? 8 : 4;
  *out += digits == 8 ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out += kHexDigits[(code >> shift) & 0xF];
}

// The code point of a well-formed UTF-8 sequence.
static char32_t CodePoint(std::string_view sequence) {
  const auto lead = static_cast<uint8_t>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  char32_t code = lead & (0x7F >> sequence.size());
  for (size_t i = 1; i < sequence.size(); ++i) code = (code << 6) | (static_cast<uint8_t>(sequence[i]) & 0x3F);
  return code;
}

// A C1 control (U+0080 to U+009F) is C2 80 to C2 9F in UTF-8: a terminal
// that decodes UTF-8 acts on it as on ESC and its kin.
static bool IsC1Control(std::string_view sequence) {
  // The sequence is already known to be well formed, so its second byte is at least 0x80 and the
  // upper bound is enough.
  return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xC2 &&
         static_cast<uint8_t>(sequence[1]) <= 0x9F;
}

std::string DisplayName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const size_t length = Utf8SequenceLength(name, at);
    // A malformed byte is taken alone, so the loop still advances and the byte after it is
    // examined afresh.
    const std::string_view sequence = name.substr(at, length == 0 ? 1 : length);
    const auto lead = static_cast<uint8_t>(name[at]);
    // This test precedes those on the lead byte, since a C1 control's lead 0xC2 would pass them
    // all. U+0085 becomes \xc2\x85.
    if (length == 0 || IsC1Control(sequence)) {
      for (char byte : sequence) AppendHexByte(byte, &shown);
    } else if (lead == '\\') {
      shown += "\\\\";
    } else if (lead == '\t') {
      shown += "\\t";
    } else if (lead == '\n') {
      shown += "\\n";
    } else if (lead == '\r') {
      shown += "\\r";
    } else if (lead < 0x20 || lead == 0x7F) {
      AppendHexByte(name[at], &shown);
    } else if (length > 1 && IsFormatCharacter(CodePoint(sequence))) {
      AppendCodePoint(CodePoint(sequence), &shown);
    } else {
      shown += sequence;
    }
    at += sequence.size();
  }
  return shown;
}

namespace {

// The length of the escape of display form at `shown[at]`, 0 when none
// starts there.
size_t EscapeLength(std::string_view shown, size_t at) {
  if (shown[at] != '\\' || at + 1 >= shown.size()) return 0;
  size_t digits = 0;
  switch (shown[at + 1]) {
    case '\\':
    case 't':
    case 'n':
    case 'r':
      return 2;
    case 'x':
      digits = 2;
      break;
    case 'u':
      digits = 4;
      break;
    case 'U':
      digits = 8;
      break;
    default:
      return 0;
  }
  if (shown.size() - at - 2 < digits) return 0;
  for (size_t i = 0; i < digits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(shown[at + 2 + i]))) return 0;
  return 2 + digits;
}

// One character of `shown` at `at`: its bytes (one for a byte outside
// well-formed UTF-8) and its columns.
struct Character {
  size_t length;
  size_t columns;
};

Character CharacterAt(std::string_view shown, size_t at) {
  const size_t length = Utf8SequenceLength(shown, at);
  if (length == 0) return {1, 1};
  return {length, static_cast<size_t>(CharacterColumns(CodePoint(shown.substr(at, length))))};
}

// A unit that is never cut: an escape or a character, with the combining
// marks (characters of no column) that follow it.
struct Unit {
  size_t at;
  size_t length;
  size_t columns;
};

std::vector<Unit> Units(std::string_view shown) {
  std::vector<Unit> units;
  for (size_t at = 0; at < shown.size();) {
    Unit unit{at, EscapeLength(shown, at), 0};
    if (unit.length > 0) {
      unit.columns = unit.length;
    } else {
      const Character first = CharacterAt(shown, at);
      unit.length = first.length;
      unit.columns = first.columns;
    }
    // Marks join whatever stands before them, an escape included; a mark that opens the text
    // starts a unit of its own.
    while (at + unit.length < shown.size()) {
      const Character mark = CharacterAt(shown, at + unit.length);
      if (mark.columns != 0) break;
      unit.length += mark.length;
    }
    units.push_back(unit);
    at += unit.length;
  }
  return units;
}

}  // namespace

size_t DisplayColumns(std::string_view shown) {
  size_t columns = 0;
  for (size_t at = 0; at < shown.size();) {
    const Character character = CharacterAt(shown, at);
    columns += character.columns;
    at += character.length;
  }
  return columns;
}

std::string FirstColumns(std::string_view shown, size_t columns) {
  size_t used = 0;
  size_t end = 0;
  for (const Unit& unit : Units(shown)) {
    // The first unit that does not fit ends the search, even if a narrower one follows. With 4
    // columns, "a\x1bb" yields "a", as 1 + 4 exceeds 4.
    if (used + unit.columns > columns) break;
    used += unit.columns;
    end = unit.at + unit.length;
  }
  return std::string(shown.substr(0, end));
}

std::string LastColumns(std::string_view shown, size_t columns) {
  const std::vector<Unit> units = Units(shown);
  size_t used = 0;
  size_t start = shown.size();
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit) {
    if (used + unit->columns > columns) break;
    used += unit->columns;
    start = unit->at;
  }
  return std::string(shown.substr(start));
}

std::string FitToColumns(std::string_view shown, size_t columns) {
  std::string fitted = FirstColumns(shown, columns);
  // FirstColumns never exceeds `columns`, so the count of blanks cannot go below zero. Two wide
  // characters fitted to 3 columns give one of them and one blank.
  fitted.append(columns - DisplayColumns(fitted), ' ');
  return fitted;
}

}  // namespace kyt
