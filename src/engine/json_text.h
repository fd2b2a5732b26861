// Names in JSON text. Names are bytes. A text that is valid UTF-8 is
// written as a JSON string as it stands, with the quotation mark, the
// backslash and the control characters escaped. A text that is not is
// written twice: under its own key with every byte outside a valid UTF-8
// sequence replaced by U+FFFD, and under the key with "_bytes" appended,
// every byte as the character of the same number (\u0000 to \u00FF), so
// that taking each character's number gives the bytes back exactly.
//
// The decoder reads back the flat objects this encoding writes: string,
// number, true, false and null members, nothing nested.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kyt {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The text as the inside of a JSON string: valid sequences as they stand,
// any other byte as U+FFFD.
std::string JsonEscapedText(std::string_view text);

// `"key":"text"`, and `,"key_bytes":"..."` when `text` is not valid UTF-8.
std::string JsonTextMember(std::string_view key, std::string_view text);

// The members of one flat JSON object, by key: a string as its decoded
// UTF-8, any other value as it is written ("12", "true", "null").
using JsonMembers = std::map<std::string, std::string, std::less<>>;

// The members of the object `line`; nothing when it is not one flat
// object (a nested value, a key given twice, trailing text, a bad escape).
std::optional<JsonMembers> ParseFlatJsonObject(std::string_view line);

// The bytes of the name under `key`, as JsonTextMember wrote it: those of
// "key_bytes" when present, else the string itself. Nothing when the
// member is missing or "key_bytes" holds a character above U+00FF.
std::optional<std::string> JsonTextOf(const JsonMembers& members, std::string_view key);

}  // namespace kyt
