#include "console/format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kyt {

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
  return std::strtod(std::string(text.substr(start)).c_str(), nullptr);
}

double ParseDecimal(std::string_view text) { return DecimalValue(text).value_or(0); }

static void AppendHexByte(char byte, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto value = static_cast<uint8_t>(byte);
  *out += "\\x";
  *out += kDigits[value >> 4];
  *out += kDigits[value & 0xF];
}

// A C1 control (U+0080 to U+009F) is C2 80 to C2 9F in UTF-8: a terminal
// that decodes UTF-8 acts on it as on ESC and its kin.
static bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xC2 &&
         static_cast<uint8_t>(sequence[1]) <= 0x9F;
}

std::string DisplayName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const size_t length = Utf8SequenceLength(name, at);
    const std::string_view sequence = name.substr(at, length == 0 ? 1 : length);
    const auto lead = static_cast<uint8_t>(name[at]);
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
    } else {
      shown += sequence;
    }
    at += sequence.size();
  }
  return shown;
}

}  // namespace kyt
