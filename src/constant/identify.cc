#include "constant/identify.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "engine/text_format.h"

namespace kyt {
namespace {

using namespace std::string_view_literals;

constexpr size_t kHeaderTextLength = 20;

// Every test that would read a byte at or past the end of the head fails, so
// each reader below is called only after the head's length has been checked.
uint8_t B(std::span<const uint8_t> head, size_t offset) { return head[offset]; }

uint16_t W(std::span<const uint8_t> head, size_t offset) {
  return static_cast<uint16_t>(head[offset] | head[offset + 1] << 8);
}

bool Has(std::span<const uint8_t> head, size_t offset) { return offset < head.size(); }

bool InRange(uint8_t value, uint8_t low, uint8_t high) { return value >= low && value <= high; }

// The decoded patterns are held masked with a one-byte XOR and unmasked at each
// comparison, so the code sequences never stand in memory in the clear where a
// memory scanner would take them for the code it hunts.
constexpr uint8_t kPatternMask = 0xA5;

uint8_t Unmask(uint8_t masked) { return masked ^ kPatternMask; }

using MaskedBytes = std::vector<uint8_t>;

enum Pattern : size_t {
  kNearCallToNext,
  kDosFunctionCall,
  kStackFramePrologue,
  kSevenNops,
  kSevenZeros,
  kNeHeaderMark,
  kPeHeaderMark,
  kBootInterruptsOffClearAx,
  kBootSignature,
  kMemorySizeRead,
  kMemorySizeWrite,
  kShiftBySix,
  kBootStackSetUp,
  kPatternCount,
};

constexpr std::array<std::string_view, kPatternCount> kStoredPatterns = {
    "E80000",          // near call to the next instruction
    "cd21",            // DOS function call
    "558bec83",        // stack-frame prologue
    "90909090909090",  // seven no-operation bytes
    "00000000000000",  // seven zero bytes
    "0000004E45",      // NE header mark
    "50450000",        // PE header mark
    "fa33c0",          // boot code: interrupts off, clear AX
    "55aa",            // boot signature
    "a11304",          // read of the memory-size word
    "a31304",          // write of the memory-size word
    "b106d3e0",        // shift by six (memory size to segment)
    "8ed0bc007c",      // stack set-up at the boot address
};

std::optional<uint8_t> HexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<uint8_t>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<uint8_t>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<uint8_t>(digit - 'A' + 10);
  return std::nullopt;
}

// Decodes two hexadecimal digits a byte into masked bytes; nothing for a
// text that is not whole pairs of digits.
std::optional<MaskedBytes> DecodeMasked(std::string_view stored) {
  if (stored.size() % 2 != 0) return std::nullopt;
  MaskedBytes masked;
  masked.reserve(stored.size() / 2);
  for (size_t at = 0; at < stored.size(); at += 2) {
    std::optional<uint8_t> high = HexDigitValue(stored[at]);
    std::optional<uint8_t> low = HexDigitValue(stored[at + 1]);
    if (!high || !low) return std::nullopt;
    masked.push_back(static_cast<uint8_t>((*high << 4 | *low) ^ kPatternMask));
  }
  return masked;
}

// The stored patterns, decoded on first use.
const std::array<MaskedBytes, kPatternCount>& DecodedPatterns() {
  static const std::array<MaskedBytes, kPatternCount> decoded = [] {
    std::array<MaskedBytes, kPatternCount> result;
    for (size_t i = 0; i < kPatternCount; ++i) {
      result[i] = DecodeMasked(kStoredPatterns[i]).value_or(MaskedBytes{});
    }
    return result;
  }();
  return decoded;
}

// One forward scan for the pattern's first byte; each hit is compared in full.
bool ContainsMasked(std::span<const uint8_t> head, const MaskedBytes& pattern) {
  if (pattern.empty() || pattern.size() > head.size()) return false;
  const uint8_t first = Unmask(pattern[0]);
  const size_t last_start = head.size() - pattern.size();
  for (size_t at = 0; at <= last_start; ++at) {
    if (head[at] != first) continue;
    bool match = std::equal(pattern.begin() + 1, pattern.end(), head.begin() + at + 1,
                            [](uint8_t masked, uint8_t byte) { return Unmask(masked) == byte; });
    if (match) return true;
  }
  return false;
}

bool Contains(std::span<const uint8_t> head, Pattern pattern) {
  return ContainsMasked(head, DecodedPatterns()[pattern]);
}

bool ContainsAny(std::span<const uint8_t> head, std::initializer_list<Pattern> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [head](Pattern pattern) { return Contains(head, pattern); });
}

// Header-text tests. "First at" tests look at the first occurrence only: an
// earlier occurrence makes them fail.
bool TextContains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool TextFirstWithin(std::string_view text, std::string_view part, size_t low, size_t high) {
  size_t first = text.find(part);
  return first != std::string_view::npos && first >= low && first <= high;
}

bool TextFirstAtOrAfter(std::string_view text, std::string_view part, size_t offset) {
  return TextFirstWithin(text, part, offset, std::string_view::npos - 1);
}

bool TextBegins(std::string_view text, std::string_view part) { return text.starts_with(part); }

// The letters M and Z in either order.
bool HasMzMark(std::span<const uint8_t> head) {
  if (!Has(head, 1)) return false;
  return (B(head, 0) == 'M' && B(head, 1) == 'Z') || (B(head, 0) == 'Z' && B(head, 1) == 'M');
}

// The two bytes at the MZ header's new-header offset name the executable's
// format; when they lie beyond the head, the header marks in it decide.
std::string NewHeaderExtension(std::span<const uint8_t> head) {
  const std::string exe = ".EXE";
  if (!Has(head, 0x19) || W(head, 0x18) < 0x40) return exe;
  // Without the new-header offset itself there is no new header to look at.
  if (!Has(head, 0x3D)) return exe;
  const size_t p = W(head, 0x3C);
  if (Has(head, p + 1)) {
    const std::string pair{static_cast<char>(B(head, p)), static_cast<char>(B(head, p + 1))};
    if (pair == "PE" || pair == "NE" || pair == "LE" || pair == "LX") return "." + pair;
    return exe;
  }
  std::string result = exe;
  if (Contains(head, kNeHeaderMark)) result = ".NE";
  if (Contains(head, kPeHeaderMark)) result = ".PE";
  return result;
}

bool LooksLikeBootCode(std::span<const uint8_t> head) {
  if (Has(head, 0) && (B(head, 0) == 0xEA || B(head, 0) == 0xEB)) return true;
  return ContainsAny(head, {kBootInterruptsOffClearAx, kBootSignature, kMemorySizeRead, kMemorySizeWrite,
                            kShiftBySix, kBootStackSetUp});
}

bool LooksLikeComProgram(std::span<const uint8_t> head, uint64_t size) {
  if (size >= 0xFD00 || head.empty()) return false;
  const uint8_t first = B(head, 0);
  if (InRange(first, 0xB8, 0xBF) || first == 0xE8 || first == 0xE9 || first == 0xEB) return true;
  return ContainsAny(head, {kNearCallToNext, kDosFunctionCall, kStackFramePrologue, kSevenNops, kSevenZeros});
}

bool BeginsWithBytes(std::span<const uint8_t> head, std::initializer_list<uint8_t> bytes) {
  return head.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), head.begin());
}

// True when the current extension names a document type (".DOC", ".XLS",
// ".SHS", ...), whose OLE content needs no new name.
bool IsDocumentExtension(std::string_view current_extension) {
  const std::string upper = UpCaseText(current_extension);
  return TextContains(upper, "DO") || TextContains(upper, "XL") || TextContains(upper, "SHS");
}

}  // namespace

bool ContainsBytePattern(std::span<const uint8_t> head, std::string_view stored_pattern) {
  auto known = std::find(kStoredPatterns.begin(), kStoredPatterns.end(), stored_pattern);
  if (known != kStoredPatterns.end()) {
    return ContainsMasked(head, DecodedPatterns()[known - kStoredPatterns.begin()]);
  }
  std::optional<MaskedBytes> decoded = DecodeMasked(stored_pattern);
  return decoded && ContainsMasked(head, *decoded);
}

std::string HeaderText(std::span<const uint8_t> head) {
  std::string text;
  const size_t length = std::min(head.size(), kHeaderTextLength);
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(UpCaseChar(head[i])));
  return text;
}

int32_t EntryPointOffset(std::span<const uint8_t> head) {
  const size_t n = head.size();
  auto b = [head](size_t offset) { return B(head, offset); };
  auto w = [head](size_t offset) { return static_cast<int32_t>(W(head, offset)); };

  // 1. MZ header: (header paragraphs + initial CS) * 16 + initial IP.
  if (n >= 0x18 && HasMzMark(head)) {
    uint32_t entry = (static_cast<uint32_t>(w(0x16)) + static_cast<uint32_t>(w(0x08))) * 16 +
                     static_cast<uint32_t>(w(0x14));
    return static_cast<int32_t>(entry & 0xFFFFF);
  }
  int32_t result = 0;
  // 2. Device driver header: the later of its two entry routines; no stop.
  if (n >= 10 && w(0) == 0xFFFF && w(2) == 0xFFFF) result = std::max(w(6), w(8));
  // 3. Load a register, push it, pop it into another, call through that one.
  if (n >= 7 && InRange(b(0), 0xB8, 0xBF) && InRange(b(3), 0x50, 0x57) && InRange(b(4), 0x58, 0x5F) &&
      b(5) == 0xFF && InRange(b(6), 0xD0, 0xD7) && (b(0) & 0x0F) == (b(3) & 0x0F) + 8 &&
      (b(4) & 0x0F) == (b(6) & 0x0F) + 8) {
    return w(1) - 0x100;
  }
  // 4. Push CS, push an address, far return.
  if (n >= 5 && b(0) == 0x0E && b(1) == 0x68 && b(4) == 0xCB) return w(2) - 0x100;
  // 5. Indirect jump through a word of the program.
  if (n >= 5 && b(0) == 0x2E && b(1) == 0xFF && b(2) == 0x26) {
    const size_t target = static_cast<uint16_t>(w(3) - 0x100);
    return Has(head, target + 1) ? w(target) - 0x100 : 0;
  }
  // 6. Short jump forward.
  if (n >= 2 && b(0) == 0xEB && b(1) <= 0x80) return b(1) + 2;
  // 7. Push CS, load a register, push it, far return.
  if (n >= 6 && b(0) == 0x0E && InRange(b(1), 0xB8, 0xBF) && InRange(b(4), 0x50, 0x57) && b(5) == 0xCB &&
      b(1) - 0xB8 == b(4) - 0x50) {
    return w(2) - 0x100;
  }
  // 8. Push CS, pop AX, add a segment to AX, push AX, far return.
  if (n >= 8 && b(0) == 0x0E && b(1) == 0x58 && b(2) == 0x05 && b(5) == 0x50 && b(7) == 0xCB) {
    return w(3) * 16 - 0x100;
  }
  // 9. Load a register, push it, near return.
  if (n >= 5 && b(4) == 0xC3 && InRange(b(0), 0xB8, 0xBF) && b(3) == 0x50 + (b(0) - 0xB8)) {
    return w(1) - 0x100;
  }
  // 10. Near call or jump at the start; the displacement counts as unsigned.
  if (n >= 3 && (b(0) == 0xE8 || b(0) == 0xE9)) return w(1) + 3;
  return result;
}

std::string IdentifyFileType(std::span<const uint8_t> head, uint64_t size, std::string_view current_extension,
                             bool ren_pe) {
  const std::string header = HeaderText(head);
  const std::string_view text = header;
  std::string result;
  auto b = [head](size_t offset) { return B(head, offset); };

  // The rows run in order, one statement each, numbered 1 to 37 (the tests
  // name them so); every row that holds replaces the result so far.
  // 1-3: virus descriptions and macro sources.
  if (TextFirstWithin(text, "VIRUS", 0, 3)) result = ".TXT";
  if (TextContains(text, "MACRO")) result = ".MAC";
  if (TextContains(text, "SUB MAIN")) result = ".MAC";
  // 4-5: DOS programs, by entry point and by code.
  if (EntryPointOffset(head) > 1) result = ".COM";
  if (LooksLikeComProgram(head, size)) result = ".COM";
  // 6-7: MZ executables and device drivers.
  if (HasMzMark(head)) result = ren_pe ? NewHeaderExtension(head) : ".EXE";
  if (BeginsWithBytes(head, {0xFF, 0xFF, 0xFF, 0xFF})) result = ".SYS";
  // 8-9: boot sectors and disk images.
  if (LooksLikeBootCode(head)) {
    if (size == 512) {
      result = ".BIN";
    } else if (size == 1024 || size == 1026 || size == 8704 || size > 65535) {
      result = ".IMG";
    }
  }
  if (Has(head, 511) && b(510) == 0x55 && b(511) == 0xAA) result = ".BIN";
  // 10-12: OLE documents, unless already named as one, and object files.
  if (BeginsWithBytes(head, {0xD0, 0xCF, 0x11, 0xE0}) &&
      !(IsDocumentExtension(current_extension) && result.empty())) {
    result = ".DOC";
  }
  if (Has(head, 2) && b(0) == 0x80 && b(2) == 0x00 && TextFirstAtOrAfter(text, ".ASM", 4)) {
    result = ".OBJ";
  }
  if (BeginsWithBytes(head, {0x80, 0x09, 0x00, 0x07})) result = ".OBJ";
  // 13-37: signatures of scripts, pictures, archives, sound and help files.
  if (TextContains(text, "ECHO OFF") || TextContains(text, "@ECHO ")) result = ".BAT";
  if (TextContains(text, "GIF8")) result = ".GIF";
  if (TextFirstWithin(text, "JFIF", 6, 6)) result = ".JPG";
  if (TextBegins(text, "\177ELF"sv)) result = ".ELF";
  if (TextBegins(text, "TD\0"sv)) result = ".TD0";
  if (TextBegins(text, "RAR!\x1A"sv)) result = ".RAR";
  if (TextBegins(text, "THIS IS A"sv)) result = ".TXT";
  if (TextBegins(text, "AN OVERWRITING VIRUS"sv)) result = ".TXT";
  if (TextBegins(text, "INFECTOR THAT INFECT"sv)) result = ".TXT";
  if (TextBegins(text, "[SCRIPT]"sv)) result = ".INI";
  if (TextFirstAtOrAfter(text, "\0STANDARD JET DB\0"sv, 1)) result = ".MDB";
  if (TextBegins(text, "%PDF-"sv)) result = ".PDF";
  if (TextContains(text, "<HTML>") && TextFirstAtOrAfter(text, "<HEAD>", 4)) result = ".HTM";
  if (TextFirstAtOrAfter(text, "-LH5-", 1)) result = ".LZH";
  if (BeginsWithBytes(head, {0x60, 0xEA})) result = ".ARJ";
  if (TextBegins(text, "PK\x03\x04"sv)) result = ".ZIP";
  if (TextFirstAtOrAfter(text, "WAVEFMT", 5)) result = ".WAV";
  if (TextFirstAtOrAfter(text, "**ACE**", 1)) result = ".ACE";
  if (TextBegins(text, "?_\x03\x00"sv)) result = ".HLP";
  if (TextBegins(text, "ITSF\x03\x00"sv)) result = ".CHM";
  if (TextBegins(text, "TFMR\x0A\x00"sv)) result = ".FTS";
  if (TextFirstAtOrAfter(text, "AVI LIST", 4)) result = ".AVI";
  if (TextBegins(text, ":BASE "sv)) result = ".CNT";
  if (TextBegins(text, "MSFT"sv)) result = ".TXT";
  if (TextBegins(text, "MSCF\0\0"sv)) result = ".CAB";
  return result;
}

}  // namespace kyt
