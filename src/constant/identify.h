// File type identification: proposes the extension a file's content deserves
// from its first bytes, its size and its current extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kyt {

// The identification looks at no more than the first 1040 bytes of a file.
inline constexpr size_t kHeadSize = 1040;

// Returns the proposed extension with its dot, in upper case (".COM", ".EXE",
// ".PE", ...), or "" when no test holds. `head` holds the file's first bytes
// (at most kHeadSize; fewer for a shorter file), `size` the file's size,
// `current_extension` the file's extension upper-cased with its dot (".kyt"
// when it has none), `ren_pe` asks for ".NE"/".PE"/".LE"/".LX" instead of ".EXE".
std::string IdentifyFileType(std::span<const uint8_t> head, uint64_t size,
                             std::string_view current_extension, bool ren_pe);

// The file offset at which execution starts as far as the entry-point rules
// can tell, 0 when none applies; may be negative.
int32_t EntryPointOffset(std::span<const uint8_t> head);

// True when the bytes of a pattern stored as hexadecimal text ("cd21") occur
// wholly within the head. A text that is not whole pairs of hexadecimal
// digits, or is empty, matches nothing.
bool ContainsBytePattern(std::span<const uint8_t> head, std::string_view stored_pattern);

// The text the signature tests read: the head's first 20 bytes (fewer for a
// shorter head), a to z upper-cased and the code page 437 umlauts 0x84, 0x94,
// 0x81 turned into 0x8E, 0x99, 0x9A; every other byte stays as it is.
std::string HeaderText(std::span<const uint8_t> head);

}  // namespace kyt
