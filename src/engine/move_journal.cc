/*
 * Writes and reads the journal's lines, one flat JSON object for each move or restore, and builds
 * the names files get in the aside folder. ParseJournalLine takes back what MovedLine and
 * RestoredLine write, except the time, which it does not read. NamesMatch rebuilds a name with
 * AsideName, the function that made it, so the two must change together.
 */
#include "engine/move_journal.h"

#include "engine/json_text.h"

namespace kyt {
namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilDate(int64_t days, int64_t* year, int* month, int* day) {
  // Day 0 becomes 0000-03-01. With years starting in March, the leap day falls at a year's end and
  // shifts no month.
  days += 719468;
  // An era is 400 years, 146097 days. C++ division rounds toward zero, so negative days are
  // lowered first to round down.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March. Day 0 of 1970 has day_of_year 306, which gives index 10: January, the 1st,
  // and the year goes up by one from 1969.
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  *month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

// Holds for 0 to 99 only: 7 gives "07".
std::string TwoDigits(int64_t value) { return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10); }

// Takes exactly 64 digits, lower case only; a capital letter makes the whole digest fail.
std::optional<Sha256Digest> DigestOfHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    int nibble = 0;
    if (c >= '0' && c <= '9') nibble = c - '0';
    else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    else return std::nullopt;
    // The high digit comes first: "a3" leaves 0x0a, then 0xa3.
    digest[i / 2] = static_cast<uint8_t>(digest[i / 2] << 4 | nibble);
  }
  return digest;
}

// Nineteen digits always fit in 64 bits, so stoull cannot throw here. A sign, a fraction or a
// longer number counts as missing.
std::optional<uint64_t> WholeNumber(const JsonMembers& members, std::string_view key) {
  const auto found = members.find(key);
  if (found == members.end() || found->second.empty() || found->second.size() > 19 ||
      found->second.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(found->second);
}

bool PlainFullName(std::string_view name) {
  if (name.size() < 2 || name[0] != '/' || name.find('\0') != std::string_view::npos) return false;
  size_t at = 1;
  // The bound includes name.size() so that a trailing slash yields one last empty component and is
  // refused.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

// Times before 1970 are written as its first second, and fractions of a second are dropped. 90061
// seconds give "1970-01-02T01:01:01Z".
std::string UtcTimeText(int64_t time_ns) {
  const int64_t seconds = time_ns >= 0 ? time_ns / 1000000000 : 0;
  int64_t year = 0;
  int month = 0, day = 0;
  CivilDate(seconds / 86400, &year, &month, &day);
  const int64_t of_day = seconds % 86400;
  return std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day) + "T" + TwoDigits(of_day / 3600) + ":" +
         TwoDigits(of_day / 60 % 60) + ":" + TwoDigits(of_day % 60) + "Z";
}

std::string MovedLine(const MovedFile& moved) {
  return "{" + JsonTextMember("from", moved.from) + "," + JsonTextMember("to", moved.to) +
         ",\"size\":" + std::to_string(moved.size) + ",\"sha256\":\"" + HexOfDigest(moved.sha256) +
         "\",\"record\":" + std::to_string(moved.record) + ",\"time\":\"" + UtcTimeText(moved.time_ns) + "\"}";
}

std::string RestoredLine(std::string_view to, int64_t time_ns) {
  return "{" + JsonTextMember("restored", to) + ",\"time\":\"" + UtcTimeText(time_ns) + "\"}";
}

// A line that is no flat object or lacks a needed member, such as one cut short, returns `parsed`
// with its kind as constructed. "restored" is looked for first and decides alone.
JournalLine ParseJournalLine(std::string_view line) {
  JournalLine parsed;
  const std::optional<JsonMembers> members = ParseFlatJsonObject(line);
  if (!members) return parsed;
  if (std::optional<std::string> restored = JsonTextOf(*members, "restored")) {
    parsed.kind = JournalLine::Kind::kRestored;
    parsed.restored = std::move(*restored);
    return parsed;
  }
  std::optional<std::string> from = JsonTextOf(*members, "from");
  std::optional<std::string> to = JsonTextOf(*members, "to");
  const std::optional<uint64_t> size = WholeNumber(*members, "size");
  const std::optional<uint64_t> record = WholeNumber(*members, "record");
  const auto sha256 = members->find("sha256");
  const std::optional<Sha256Digest> digest =
      sha256 == members->end() ? std::nullopt : DigestOfHex(sha256->second);
  if (!from || !to || !size || !digest) return parsed;
  parsed.kind = JournalLine::Kind::kMoved;
  parsed.moved.from = std::move(*from);
  parsed.moved.to = std::move(*to);
  parsed.moved.size = *size;
  parsed.moved.sha256 = *digest;
  // The record is optional: missing, negative or above INT32_MAX, it reads as 0 and the move still
  // counts.
  parsed.moved.record = record && *record <= INT32_MAX ? static_cast<int32_t>(*record) : 0;
  return parsed;
}

// No slash is added between the parts, since `from` is a full name and brings its own.
std::string AsideName(std::string_view folder, std::string_view from, int suffix) {
  std::string name(folder);
  name += from;
  if (suffix > 0) name += "~" + std::to_string(suffix);
  return name;
}

// Both names must be free of "." and ".." because the comparison is of plain text, where such
// parts could match and still lead elsewhere. After "/aside/x", "~12" matches and "~01" does not;
// five characters allow up to "~9999", the highest suffix a move tries.
bool NamesMatch(std::string_view folder, std::string_view from, std::string_view to) {
  if (!PlainFullName(from) || !PlainFullName(folder)) return false;
  const std::string plain = AsideName(folder, from, 0);
  if (!to.starts_with(plain)) return false;
  const std::string_view rest = to.substr(plain.size());
  if (rest.empty()) return true;
  // "~N": N from 1, without leading zeros.
  return rest.size() >= 2 && rest.size() <= 5 && rest[0] == '~' && rest[1] != '0' &&
         rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace kyt
