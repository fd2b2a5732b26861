/*
 * Turns text into members of a one-line JSON object and reads such objects back, without losing
 * bytes that are not UTF-8. On the way out, text becomes an escaped string with damaged bytes
 * replaced, and when it is not valid UTF-8 a second member, its key ending in _bytes, carries each
 * byte as a character. On the way in, a cursor walks the line once and gives up at the first thing
 * it does not expect, so a caller gets the whole object or nothing. The lookup by key then prefers
 * the _bytes member and folds its characters back into bytes.
 */
#include "engine/json_text.h"

#include <cstdint>

#include "engine/text_format.h"

namespace kyt {
namespace {

void AppendEscapedCharacter(uint32_t code, std::string* out) {
  switch (code) {
    case '"':
      *out += "\\\"";
      return;
    case '\\':
      *out += "\\\\";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
  }
  *out += "\\u";
  *out += HexDigits(code, 4);
}

// Every byte as the character of its number.
std::string EscapedBytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out += c;
    } else {
      AppendEscapedCharacter(byte, &out);
    }
  }
  return out;
}

// Does not refuse surrogates itself: String() must pair or reject them first. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads JSON text front to back; every step fails on text it does not expect.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void SkipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
  }
  // Blanks are skipped even when the character does not match, but the character itself is
  // consumed only on a match, so a caller may go on to try another.
  bool Take(char c) {
    SkipBlanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool AtEnd() {
    SkipBlanks();
    return at_ == text_.size();
  }
  bool Peek(char c) {
    SkipBlanks();
    return at_ < text_.size() && text_[at_] == c;
  }

  // Blanks are skipped only before the opening quote. A failure leaves the cursor where it
  // stopped, so the reader is of no use afterwards.
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      // Raw bytes are copied unchecked along the way, so the text is tested as a whole once the
      // closing quote is reached.
      if (c == '"') return IsValidUtf8(out) ? std::optional<std::string>(out) : std::nullopt;
      if (static_cast<uint8_t>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char escaped = text_[at_++];
      switch (escaped) {
        case '"': case '\\': case '/': out += escaped; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<uint32_t> code = Hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xD800 && *code < 0xDC00) {
            // A high surrogate takes the low one that must follow.
            if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return std::nullopt;
            at_ += 2;
            const std::optional<uint32_t> low = Hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
            // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (*code >= 0xDC00 && *code < 0xE000) {
            return std::nullopt;
          }
          AppendUtf8(*code, &out);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A number, true, false or null, as written.
  std::optional<std::string> Word() {
    SkipBlanks();
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ' ' && text_[at_] != '\t')
      ++at_;
    const std::string_view word = text_.substr(start, at_ - start);
    if (word == "true" || word == "false" || word == "null") return std::string(word);
    // An opening bracket or brace fails here, which keeps nested arrays and objects out.
    if (word.empty() || word.find_first_not_of("-+.eE0123456789") != std::string_view::npos) return std::nullopt;
    return std::string(word);
  }

 private:
  // Takes exactly four digits of either case; the length is tested first, so the loop cannot run
  // past the end.
  std::optional<uint32_t> Hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return code;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string JsonEscapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    const auto lead = static_cast<uint8_t>(text[at]);
    // Only one byte is skipped, so that valid text right after a damaged byte is still kept. Each
    // byte that starts no valid sequence costs one U+FFFD.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else if (length == 1 && (lead < 0x20 || lead == '"' || lead == '\\' || lead == 0x7F)) {
      AppendEscapedCharacter(lead, &out);
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// The key is written as it is, so it must need no escaping. For invalid text the first member is
// the readable form and the second the exact one.
std::string JsonTextMember(std::string_view key, std::string_view text) {
  std::string member = "\"";
  member += key;
  member += "\":\"";
  member += JsonEscapedText(text);
  member += '"';
  if (!IsValidUtf8(text)) {
    member += ",\"";
    member += key;
    member += "_bytes\":\"";
    member += EscapedBytes(text);
    member += '"';
  }
  return member;
}

std::optional<JsonMembers> ParseFlatJsonObject(std::string_view line) {
  Reader reader(line);
  JsonMembers members;
  if (!reader.Take('{')) return std::nullopt;
  if (!reader.Take('}')) {
    do {
      std::optional<std::string> key = reader.String();
      if (!key || !reader.Take(':')) return std::nullopt;
      std::optional<std::string> value = reader.Peek('"') ? reader.String() : reader.Word();
      // emplace reports false for a key already present, so an object with a repeated key is
      // refused rather than one value silently winning.
      if (!value || !members.emplace(std::move(*key), std::move(*value)).second) return std::nullopt;
    } while (reader.Take(','));
    // A comma must be followed by another key, so {"a":1,} fails in String() before this is
    // reached.
    if (!reader.Take('}')) return std::nullopt;
  }
  if (!reader.AtEnd()) return std::nullopt;
  return members;
}

// Values carry no type here: a quoted "true" and a bare true come back as the same text.
std::optional<std::string> JsonTextOf(const JsonMembers& members, std::string_view key) {
  const auto bytes = members.find(std::string(key) + "_bytes");
  if (bytes == members.end()) {
    const auto text = members.find(key);
    if (text == members.end()) return std::nullopt;
    return text->second;
  }
  // Characters up to U+00FF: one or two bytes of UTF-8 each.
  std::string out;
  const std::string& utf8 = bytes->second;
  for (size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<uint8_t>(utf8[at]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++at;
    } else if ((lead == 0xC2 || lead == 0xC3) && at + 1 < utf8.size()) {
      // The lead's low two bits become the top two of the byte: C3 A9 gives 0xC0 | 0x29 = 0xE9.
      // Other leads stand for characters above U+00FF, which no single byte can hold, and fail.
      out += static_cast<char>(((lead & 0x03) << 6) | (static_cast<uint8_t>(utf8[at + 1]) & 0x3F));
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace kyt
