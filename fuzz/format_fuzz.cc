// Fuzzes the text and number formatting. The input's first eight bytes are
// a number (read as a signed integer, as a double and as unsigned), the
// ninth a count or width; the rest is the text.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/format.h"
#include "console/output.h"
#include "console/unicode_tables.h"

namespace kyt {
namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "format_fuzz: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

std::string Without(std::string_view text, std::string_view dropped) {
  std::string kept;
  for (char c : text)
    if (dropped.find(c) == std::string_view::npos) kept += c;
  return kept;
}

template <typename T>
bool ParsesTo(std::string_view text, T expected, int base = 10) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && value == expected;
}

void CheckTrimming(std::string_view text) {
  const std::string left = TrimLeft(text);
  if (!text.ends_with(left)) Fail("TrimLeft is no suffix", left);
  if (!left.empty() && (left[0] == ' ' || static_cast<uint8_t>(left[0]) == 0xFF))
    Fail("TrimLeft left a blank", left);
  if (Without(text.substr(0, text.size() - left.size()), " \xFF") != "") Fail("TrimLeft dropped more", left);

  const std::string right = TrimRight(text);
  if (!text.starts_with(right)) Fail("TrimRight is no prefix", right);
  if (!right.empty() &&
      (right.back() == ' ' || right.back() == '\t' || static_cast<uint8_t>(right.back()) == 0xFF))
    Fail("TrimRight left a blank", right);
  if (Without(text.substr(right.size()), " \t\xFF") != "") Fail("TrimRight dropped more", right);

  const std::string no_blanks = RemoveBlanks(text);
  if (no_blanks != Without(text, " ")) Fail("RemoveBlanks", no_blanks);
}

void CheckUpCase(std::string_view text) {
  const std::string upper = UpCaseText(text);
  if (upper.size() != text.size()) Fail("UpCaseText changed the length", upper);
  if (UpCaseText(upper) != upper) Fail("UpCaseText not idempotent", upper);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      if (upper[i] != c - 32) Fail("letter not upper-cased", text);
    } else if (upper[i] != c) {
      // Only the second byte of ä, ö, ü changes.
      const auto was = static_cast<uint8_t>(c);
      const auto now = static_cast<uint8_t>(upper[i]);
      const bool umlaut =
          i > 0 && static_cast<uint8_t>(text[i - 1]) == 0xC3 &&
          ((was == 0xA4 && now == 0x84) || (was == 0xB6 && now == 0x96) || (was == 0xBC && now == 0x9C));
      if (!umlaut) Fail("UpCaseText changed another byte", text);
    }
  }
}

void CheckNumbers(int64_t value, double real, uint64_t bits, int count) {
  const std::string grouped = GroupThousands(value);
  if (!ParsesTo<int64_t>(Without(grouped, ". "), value)) Fail("GroupThousands does not parse back", grouped);
  if (value < 1000) {
    if (grouped.size() < 3 || grouped.find('.') != std::string::npos)
      Fail("small value not right-aligned", grouped);
  } else {
    // Groups of three digits after a lead of one to three.
    const size_t first_dot = grouped.find('.');
    if (first_dot == std::string::npos || first_dot == 0 || first_dot > 3) Fail("lead group", grouped);
    for (size_t i = first_dot; i < grouped.size(); i += 4)
      if (grouped[i] != '.' || grouped.size() < i + 4) Fail("groups of three", grouped);
  }
  const auto short_value = static_cast<int16_t>(value);
  const std::string short_text = GroupThousandsShort(short_value);
  if (short_text.find(' ') != std::string::npos || !ParsesTo<int>(Without(short_text, "."), short_value))
    Fail("GroupThousandsShort", short_text);

  const std::string hex8 = HexDigits(bits, 8);
  if (hex8.size() != 8 || Without(hex8, "0123456789ABCDEF") != "" ||
      !ParsesTo<uint64_t>(hex8, bits & 0xFFFFFFFF, 16))
    Fail("HexDigits of 8", hex8);
  const int digits = count % 24 - 4;  // -4 to 19
  const std::string hex = HexDigits(bits, digits);
  if (hex.size() != static_cast<size_t>(digits > 0 ? digits : 0)) Fail("HexDigits length", hex);
  if (digits > 0) {
    const uint64_t mask = digits >= 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * digits)) - 1;
    if (!ParsesTo<uint64_t>(hex, bits & mask, 16)) Fail("HexDigits does not parse back", hex);
  }

  // MM:SS.hh with the minutes widening; negative and non-numbers count as 0.
  const std::string duration = DurationText(real);
  const size_t colon = duration.find(':');
  if (colon == std::string::npos || colon < 2 || duration.size() != colon + 6 || duration[colon + 3] != '.')
    Fail("DurationText form", duration);
  if (!(real > 0) && duration != "00:00.00") Fail("DurationText of nothing", duration);
  if (real > 0 && real < 1e9) {
    const auto whole = static_cast<int64_t>(real);
    if (!ParsesTo<int64_t>(duration.substr(0, colon), whole / 60) ||
        !ParsesTo<int64_t>(duration.substr(colon + 1, 2), whole % 60))
      Fail("DurationText value", duration);
  }

  // Numbers the program writes are read back.
  if (ParseDecimal(std::to_string(value)) != static_cast<double>(value))
    Fail("ParseDecimal of an integer", grouped);
  if (std::isfinite(real)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", real);
    if (ParseDecimal(text) != real) Fail("ParseDecimal of a double", text);
  }
}

// A plain reading of the option-number grammar: blanks and tabs, sign,
// digits with an optional fraction, an optional exponent; nothing else.
bool LooksNumeric(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

void CheckParseDecimal(std::string_view text) {
  const double value = ParseDecimal(text);
  if (std::isnan(value)) Fail("ParseDecimal gave no number", text);
  if (value != 0 && !LooksNumeric(text)) Fail("ParseDecimal read a non-number", text);
  if (LooksNumeric(text)) {
    const std::string copy(text);
    if (value != std::strtod(copy.c_str(), nullptr)) Fail("ParseDecimal differs from strtod", text);
  }
}

void CheckCharacters(std::string_view text, size_t count) {
  size_t expected = 0;
  for (char c : text)
    if (!IsContinuation(c)) ++expected;
  const size_t total = CharacterCount(text);
  if (total != expected) Fail("CharacterCount", text);
  const std::string first = FirstCharacters(text, count);
  const std::string last = LastCharacters(text, count);
  if (!text.starts_with(first) || CharacterCount(first) != std::min(count, total))
    Fail("FirstCharacters", first);
  if (!text.ends_with(last) || CharacterCount(last) != std::min(count, total)) Fail("LastCharacters", last);
  // Cut at a character boundary, the two parts make the whole text.
  const size_t cut = total == 0 ? 0 : count % (total + 1);
  if (FirstCharacters(text, cut) + LastCharacters(text, total - cut) != text)
    Fail("parts do not make the text", text);
  // A cut after some characters never splits one: what follows starts one.
  const std::string head = FirstCharacters(text, cut);
  if (cut > 0 && head.size() < text.size() && IsContinuation(text[head.size()]))
    Fail("cut inside a character", text);
}

void CheckDisplay(std::string_view text, int width) {
  const std::string header = HeaderLine(text, width);
  const std::string opening = "----=[ " + std::string(text) + " ]=-";
  if (!header.starts_with(opening) || Without(header.substr(opening.size()), "-") != "")
    Fail("HeaderLine form", header);
  const size_t target = width > 2 ? std::min<size_t>(static_cast<size_t>(width - 2), 255) : 0;
  if (DisplayColumns(header) != std::max(DisplayColumns(opening), target)) Fail("HeaderLine length", header);

  const std::string shortened = ShortenPath(text, width);
  const size_t columns = DisplayColumns(text);
  if (width <= 7 || columns <= static_cast<size_t>(width)) {
    if (shortened != text) Fail("ShortenPath changed a path that fits", shortened);
  } else {
    // Whole units only: an escape takes at most ten columns, so at most
    // nine are lost.
    const size_t shown = DisplayColumns(shortened);
    if (shown > static_cast<size_t>(width)) Fail("ShortenPath too long", shortened);
    if (shown + 9 < static_cast<size_t>(width)) Fail("ShortenPath too short", shortened);
    const std::string head = FirstColumns(text, 3) + "..";
    if (shortened != head + LastColumns(text, static_cast<size_t>(width) - DisplayColumns(head)))
      Fail("ShortenPath form", shortened);
  }
}

// The code point of a well-formed UTF-8 sequence, and the sequence of one.
char32_t CodePoint(std::string_view sequence) {
  const auto lead = static_cast<uint8_t>(sequence[0]);
  if (sequence.size() == 1) return lead;
  char32_t code = lead & (0x7F >> sequence.size());
  for (size_t i = 1; i < sequence.size(); ++i) code = (code << 6) | (static_cast<uint8_t>(sequence[i]) & 0x3F);
  return code;
}

std::string Utf8(char32_t code) {
  std::string bytes;
  if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  }
  bytes += static_cast<char>(0x80 | (code & 0x3F));
  return bytes;
}

bool HexAt(std::string_view text, size_t at, size_t digits, unsigned* value) {
  return at + digits <= text.size() &&
         std::from_chars(text.data() + at, text.data() + at + digits, *value, 16).ptr == text.data() + at + digits;
}

// The bytes a text in display form shows; Fail on what display form never
// writes: a control character, a byte outside UTF-8, a format character, a
// backslash that begins no escape, an escape of a character that needs none.
std::string ReadBack(std::string_view shown) {
  std::string bytes;
  for (size_t at = 0; at < shown.size();) {
    const size_t length = Utf8SequenceLength(shown, at);
    const auto lead = static_cast<uint8_t>(shown[at]);
    if (length == 0) Fail("DisplayName left a byte outside UTF-8", shown);
    if (lead < 0x20 || lead == 0x7F || (lead == 0xC2 && static_cast<uint8_t>(shown[at + 1]) < 0xA0))
      Fail("DisplayName left a control character", shown);
    if (lead != '\\') {
      if (IsFormatCharacter(CodePoint(shown.substr(at, length)))) Fail("DisplayName left a format character", shown);
      bytes.append(shown, at, length);
      at += length;
      continue;
    }
    const char kind = at + 1 < shown.size() ? shown[at + 1] : '\0';
    unsigned value = 0;
    if (kind == 'x' && HexAt(shown, at + 2, 2, &value)) {
      bytes += static_cast<char>(value);
      at += 4;
    } else if ((kind == 'u' && HexAt(shown, at + 2, 4, &value) && value <= 0xFFFF) ||
               (kind == 'U' && HexAt(shown, at + 2, 8, &value) && value > 0xFFFF)) {
      if (!IsFormatCharacter(value)) Fail("DisplayName escaped a character that needs none", shown);
      bytes += Utf8(value);
      at += kind == 'u' ? 6 : 10;
    } else if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
      bytes += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : '\\';
      at += 2;
    } else {
      Fail("DisplayName wrote a lone backslash", shown);
    }
  }
  return bytes;
}

// The display form of a name: well-formed UTF-8 without a control or a
// format character, and every byte of the name can be read back from it.
void CheckDisplayName(std::string_view text) {
  if (ReadBack(DisplayName(text)) != text) Fail("DisplayName does not read back", DisplayName(text));
}

// Columns counted and cut: a cut of a display form falls between whole
// escapes and characters, so that each part reads back to a part of the
// name.
void CheckColumns(std::string_view text, size_t count) {
  const std::string shown = DisplayName(text);
  const size_t total = DisplayColumns(shown);
  if (FirstColumns(shown, total) != shown || LastColumns(shown, total) != shown) Fail("whole text cut", shown);
  const std::string first = FirstColumns(shown, count);
  const std::string last = LastColumns(shown, count);
  if (!std::string_view(shown).starts_with(first) || DisplayColumns(first) > count) Fail("FirstColumns", first);
  if (!std::string_view(shown).ends_with(last) || DisplayColumns(last) > count) Fail("LastColumns", last);
  // The next unit would not have fitted: no escape is longer than ten columns.
  if (count < total && (DisplayColumns(first) + 10 <= count || DisplayColumns(last) + 10 <= count))
    Fail("cut too short", shown);
  if (!text.starts_with(ReadBack(first))) Fail("FirstColumns cut a unit", first);
  if (!text.ends_with(ReadBack(last))) Fail("LastColumns cut a unit", last);
  const std::string fitted = FitToColumns(shown, count);
  if (DisplayColumns(fitted) != count || !fitted.starts_with(first)) Fail("FitToColumns", fitted);
}

}  // namespace
}  // namespace kyt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyt;
  if (size < 9) return 0;
  uint64_t bits = 0;
  std::memcpy(&bits, data, sizeof bits);
  int64_t value = 0;
  std::memcpy(&value, data, sizeof value);
  double real = 0;
  std::memcpy(&real, data, sizeof real);
  const uint8_t count = data[8];
  const std::string_view text(reinterpret_cast<const char*>(data + 9), size - 9);

  CheckTrimming(text);
  CheckUpCase(text);
  CheckNumbers(value, real, bits, count);
  // Small numbers too, where the grouping changes.
  CheckNumbers(value % 100000, static_cast<double>(value % 360000) / 100.0, bits, count);
  CheckParseDecimal(text);
  CheckCharacters(text, count % 64);
  CheckDisplayName(text);
  CheckColumns(text, count % 64);
  // Widths around the interesting edges: none, the narrowest shortening, a console.
  const int width = static_cast<int>(count % 140) - 10;
  CheckDisplay(text, width);
  CheckDisplay(text, 80);
  return 0;
}
