// Fuzzes file type identification on arbitrary heads. The input's first
// byte picks the RenPE flag, the current extension and how the file's size
// is told; the next four bytes give a size; the rest is the head (at most
// kHeadSize bytes).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"
#include "constant/identify.h"

namespace kyt {
namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "identify_fuzz: %s (%.*s)\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::array<std::string_view, 16> kExtensions = {
    ".kyt", ".EXE", ".COM", ".DOC", ".XLS", ".SHS", ".DOT", ".BIN",
    ".TXT", ".ZIP", ".GIF", ".JPG", ".PE",  ".XLT", ".SYS", ".IMG",
};

// Every extension the identification can propose.
constexpr std::string_view kKnownResults[] = {
    "",     ".ACE", ".ARJ", ".AVI", ".BAT", ".BIN", ".CAB", ".CHM", ".CNT", ".COM", ".DOC", ".ELF",
    ".EXE", ".FTS", ".GIF", ".HLP", ".HTM", ".IMG", ".INI", ".JPG", ".LZH", ".MAC", ".MDB", ".NE",
    ".OBJ", ".PDF", ".PE",  ".RAR", ".SYS", ".TD0", ".TXT", ".WAV", ".ZIP", ".LE",  ".LX",
};

bool IsNewHeaderResult(std::string_view result) {
  return result == ".NE" || result == ".PE" || result == ".LE" || result == ".LX";
}

// A plain reading of the pattern rule: whole pairs of hexadecimal digits,
// searched for anywhere in the head.
bool NaiveContains(std::span<const uint8_t> head, std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = value(text[i]);
    int low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return std::search(head.begin(), head.end(), bytes.begin(), bytes.end()) != head.end();
}

std::string HexText(std::span<const uint8_t> bytes, bool lower) {
  std::string text;
  for (uint8_t b : bytes) {
    std::string pair = HexDigits(b, 2);
    if (lower)
      for (char& c : pair) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    text += pair;
  }
  return text;
}

// The patterns the identification itself stores.
constexpr std::array<std::string_view, 13> kStoredPatterns = {
    "E80000", "cd21", "558bec83", "90909090909090", "00000000000000", "0000004E45", "50450000",
    "fa33c0", "55aa", "a11304",   "a31304",         "b106d3e0",       "8ed0bc007c",
};

}  // namespace
}  // namespace kyt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyt;
  if (size < 5) return 0;
  const uint8_t control = data[0];
  const uint32_t raw_size = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                            static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
  std::span<const uint8_t> head(data + 5, std::min(size - 5, kHeadSize));

  const bool ren_pe = (control & 1) != 0;
  const std::string_view extension = kExtensions[(control >> 1) & 15];
  uint64_t file_size = 0;
  switch (control >> 5) {
    case 0:
      file_size = head.size();
      break;  // the whole file is the head
    case 1:
      file_size = head.size() + uint64_t{raw_size};
      break;  // a longer file
    case 2:
      file_size = raw_size;
      break;  // any size, even a shorter one
    case 3:
      file_size = 512;
      break;
    case 4:
      file_size = (raw_size & 1) ? 1024 : 1026;
      break;
    case 5:
      file_size = 8704;
      break;
    case 6:
      file_size = 0xFD00 - (raw_size & 1);
      break;
    default:
      file_size = 65536 + uint64_t{raw_size};
      break;
  }

  const std::string result = IdentifyFileType(head, file_size, extension, ren_pe);
  if (std::find(std::begin(kKnownResults), std::end(kKnownResults), result) == std::end(kKnownResults))
    Fail("unknown extension proposed", result);
  if (IdentifyFileType(head, file_size, extension, ren_pe) != result) Fail("not deterministic", result);
  if (!ren_pe && IsNewHeaderResult(result)) Fail("new-header extension without RenPE", result);
  // RenPE only refines ".EXE" into the new header's name.
  const std::string other = IdentifyFileType(head, file_size, extension, !ren_pe);
  if (other != result) {
    const std::string& plain = ren_pe ? other : result;
    const std::string& refined = ren_pe ? result : other;
    if (plain != ".EXE" || !(IsNewHeaderResult(refined) || refined == ".EXE"))
      Fail("RenPE changed more than the executable's name", plain + " / " + refined);
  }

  const int32_t entry = EntryPointOffset(head);
  if (EntryPointOffset(head) != entry) Fail("entry point not deterministic", "");
  if (head.size() >= 0x18 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M')) &&
      (entry < 0 || entry > 0xFFFFF))
    Fail("MZ entry point outside one megabyte", std::to_string(entry));

  const std::string header = HeaderText(head);
  if (header.size() != std::min<size_t>(head.size(), 20)) Fail("header text length", header);
  for (size_t i = 0; i < header.size(); ++i)
    if (static_cast<uint8_t>(header[i]) != UpCaseChar(head[i])) Fail("header text byte", header);

  // Patterns: the stored ones, slices of the head itself in both letter
  // cases (always found), and the input's own bytes read as pattern text.
  for (std::string_view pattern : kStoredPatterns)
    if (ContainsBytePattern(head, pattern) != NaiveContains(head, pattern)) Fail("stored pattern", pattern);
  if (!head.empty()) {
    const size_t start = raw_size % head.size();
    const size_t length = std::min<size_t>(1 + (raw_size >> 16) % 12, head.size() - start);
    const std::string slice = HexText(head.subspan(start, length), (raw_size & 0x100) != 0);
    if (!ContainsBytePattern(head, slice)) Fail("slice of the head not found", slice);
  }
  const std::string_view as_text(reinterpret_cast<const char*>(head.data()),
                                 std::min<size_t>(head.size(), 24));
  if (ContainsBytePattern(head, as_text) != NaiveContains(head, as_text)) Fail("pattern text", as_text);
  if (ContainsBytePattern(head, "")) Fail("empty pattern matched", "");
  return 0;
}
