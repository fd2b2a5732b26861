/*
 * Builds display strings from bytes, numbers and clock readings, and measures and cuts UTF-8 text;
 * no state is kept between calls. The date, time and duration functions pad their fields through
 * one two-digit helper, and the short number form strips the padding of the long one. Counting and
 * cutting share a single test for continuation bytes and do not validate the text, so malformed
 * input still gives a count. Strict checking of a sequence is done separately, in
 * Utf8SequenceLength.
 */
#include "engine/text_format.h"

#include <cmath>
#include <cstdio>

namespace kyt {

std::string TrimLeft(std::string_view text) {
  size_t start = 0;
  // The cast matters where char is signed: byte 0xFF would then read as -1 and never equal 0xFF.
  while (start < text.size() && (text[start] == ' ' || static_cast<uint8_t>(text[start]) == 0xFF))
    ++start;
  return std::string(text.substr(start));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    char c = text[end - 1];
    if (c != ' ' && c != '\t' && static_cast<uint8_t>(c) != 0xFF) break;
    --end;
  }
  return std::string(text.substr(0, end));
}

std::string RemoveBlanks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text)
    if (c != ' ') result += c;
  return result;
}

std::string UpCaseText(std::string_view text) {
  std::string result(text);
  for (size_t i = 0; i < result.size(); ++i) {
    char& c = result[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (static_cast<uint8_t>(c) == 0xC3 && i + 1 < result.size()) {
      // ä ö ü (C3 A4, C3 B6, C3 BC) to Ä Ö Ü (C3 84, C3 96, C3 9C). The byte
      // after a lone C3 (a name in another encoding) is looked at in turn.
      uint8_t next = static_cast<uint8_t>(result[i + 1]);
      // Only the second byte changes, so the text keeps its length. The loop meets the new byte
      // next, and neither branch touches it.
      if (next == 0xA4 || next == 0xB6 || next == 0xBC) result[i + 1] = static_cast<char>(next - 0x20);
    }
  }
  return result;
}

uint8_t UpCaseChar(uint8_t byte) {
  if (byte >= 'a' && byte <= 'z') return static_cast<uint8_t>(byte - 32);
  switch (byte) {
    case 0x81:
      return 0x9A;
    case 0x84:
      return 0x8E;
    case 0x94:
      return 0x99;
    default:
      return byte;
  }
}

std::string GroupThousands(int64_t value) {
  // Negative values of any size end here, so -1234567 stays ungrouped and the digit count below
  // never includes a sign.
  if (value < 1000) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%3lld", static_cast<long long>(value));
    return buffer;
  }
  std::string digits = std::to_string(value);
  std::string result;
  size_t lead = digits.size() % 3;
  // Without this, 123456 would begin with an empty group and give ".123.456". With 1234567 the
  // lead is 1, giving "1.234.567".
  if (lead == 0) lead = 3;
  result.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    result += '.';
    result.append(digits, i, 3);
  }
  return result;
}

std::string GroupThousandsShort(int16_t value) { return RemoveBlanks(GroupThousands(value)); }

std::string HexDigits(uint64_t value, int count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result(static_cast<size_t>(count > 0 ? count : 0), '0');
  // Fills from the right, so higher digits that do not fit are dropped: 0x1A2B with count 2 gives
  // "2B". A count of zero or less gives an empty text.
  for (int i = count - 1; i >= 0; --i) {
    result[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return result;
}

static std::string TwoDigits(int value) {
  char buffer[16];
  // Two is the least width, not the most: 120 stays "120", which lets the minutes of a duration
  // widen.
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

std::string DateText(const LocalTime& now) {
  return TwoDigits(now.day) + "." + TwoDigits(now.month) + "." + std::to_string(now.year);
}

std::string LongDateText(const LocalTime& now) {
  static constexpr const char* kWeekdays[] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  static constexpr const char* kMonths[] = {"Jan.", "Feb.", "M\xC3\xA4rz", "April",
                                            "Mai",  "Juni", "Juli",         "Aug.",
                                            "Sep.", "Okt.", "Nov.",         "Dez."};
  std::string day = std::to_string(now.day);
  if (day.size() == 1) day = " " + day;
  // The remainders bound the indexes only from above: weekday counts from 0 for Sunday, month from
  // 1 for January, and neither may be lower.
  return std::string(kWeekdays[now.weekday % 7]) + " " + day + ". " + kMonths[(now.month - 1) % 12] +
         " " + std::to_string(now.year);
}

std::string TimeOfDayText(const LocalTime& now) {
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second / 2 * 2);
}

std::string DurationText(double seconds) {
  // No run lasts 68 years; the bound keeps the conversions below defined,
  // for infinity too.
  constexpr double kLongestDuration = 2147483647.0;
  // Written as a negation so that NaN, which fails every comparison, becomes 0 too.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > kLongestDuration) seconds = kLongestDuration;
  double whole = std::trunc(seconds);
  auto n = static_cast<int64_t>(whole);
  // Cut off, not rounded: 75.5 seconds leave 0.5 after the whole part, shown as "01:15.50".
  auto hundredths = static_cast<int>((seconds - whole) * 100);
  if (hundredths > 99) hundredths = 99;
  return TwoDigits(static_cast<int>(n / 60)) + ":" + TwoDigits(static_cast<int>(n % 60)) + "." +
         TwoDigits(hundredths);
}

// The lead byte fixes the length and the range of the second byte; later bytes need only be
// continuation bytes. E2 96 A0 gives 3, while ED A0 80 gives 0 because A0 lies above 9F.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end when a sequence is cut
  // short.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

static bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if (!IsContinuation(c)) ++count;
  return count;
}

std::string FirstCharacters(std::string_view text, size_t count) {
  // Stray continuation bytes before the first character go with that
  // character, so no characters are no bytes at all.
  if (count == 0) return "";
  size_t i = 0;
  size_t seen = 0;
  for (; i < text.size(); ++i) {
    if (!IsContinuation(text[i])) {
      // Stops at the start of the next character rather than on reaching `count`, so the last one
      // keeps its continuation bytes: "äb" with count 1 is cut at byte 2.
      if (seen == count) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, i));
}

std::string LastCharacters(std::string_view text, size_t count) {
  size_t total = CharacterCount(text);
  // Also keeps the unsigned subtraction below from wrapping around.
  if (count >= total) return std::string(text);
  size_t skip = total - count;
  size_t i = 0;
  size_t seen = 0;
  for (; i < text.size(); ++i) {
    if (!IsContinuation(text[i])) {
      if (seen == skip) break;
      ++seen;
    }
  }
  return std::string(text.substr(i));
}

}  // namespace kyt
