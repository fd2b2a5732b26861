#include "engine/known_hashes.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/file.h"

namespace kyt {
namespace {

constexpr size_t kHexDigits = 64;
constexpr uint32_t kPrefixes = 65536;
constexpr int kOutOfMemoryError = 12;  // ENOMEM's number

// The value of each hexadecimal digit, 0xFF for any other byte.
constexpr std::array<uint8_t, 256> kDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xFF);
  for (int n = 0; n < 10; ++n) values['0' + n] = static_cast<uint8_t>(n);
  for (int n = 0; n < 6; ++n) {
    values['a' + n] = static_cast<uint8_t>(10 + n);
    values['A' + n] = static_cast<uint8_t>(10 + n);
  }
  return values;
}();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// What may follow the hash: the end of the field.
bool EndsField(std::string_view line, size_t at) {
  if (at == line.size()) return true;
  const char c = line[at];
  if (c == ' ' || c == '\t' || c == ',' || c == ';') return true;
  return c == '\r' && at + 1 == line.size();
}

// The 64 digits at `at` as a digest; false when any of them is no digit.
bool DecodeDigest(std::string_view line, size_t at, Sha256Digest* digest) {
  if (line.size() - at < kHexDigits) return false;
  const auto* text = reinterpret_cast<const uint8_t*>(line.data() + at);
  uint8_t invalid = 0;
  for (size_t i = 0; i < digest->size(); ++i) {
    const uint8_t high = kDigitValues[text[2 * i]];
    const uint8_t low = kDigitValues[text[2 * i + 1]];
    invalid |= high | low;
    (*digest)[i] = static_cast<uint8_t>(high << 4 | (low & 0xF));
  }
  return (invalid & 0xF0) == 0;
}

uint32_t PrefixOf(const Sha256Digest& digest) { return static_cast<uint32_t>(digest[0]) << 8 | digest[1]; }

uint64_t WordAt(const Sha256Digest& digest, size_t word) {
  uint64_t value;
  std::memcpy(&value, digest.data() + 8 * word, sizeof value);
  return __builtin_bswap64(value);  // big-endian: words compare as the bytes do
}

// The order of the bytes, a word at a time.
bool Less(const Sha256Digest& a, const Sha256Digest& b) {
  for (size_t word = 0; word < 4; ++word) {
    const uint64_t x = WordAt(a, word), y = WordAt(b, word);
    if (x != y) return x < y;
  }
  return false;
}

// Moves the hashes at `first`, in place, into 256 spans by their byte
// `byte`, where `counts` says how many hashes have each value there. With
// 256 spans being filled at once the moves stay cache-friendly.
void SpreadByByte(Sha256Digest* first, const uint32_t* counts, size_t byte) {
  uint32_t next[256];  // each span's first hash not yet in place
  uint32_t ends[256];
  for (uint32_t value = 0, at = 0; value < 256; ++value) {
    next[value] = at;
    at += counts[value];
    ends[value] = at;
  }
  for (uint32_t value = 0; value < 256; ++value) {
    while (next[value] < ends[value]) {
      Sha256Digest in_hand = first[next[value]];
      // Each swap puts the hash in hand into its own span for good.
      for (uint8_t other = in_hand[byte]; other != value; other = in_hand[byte])
        std::swap(in_hand, first[next[other]++]);
      first[next[value]++] = in_hand;
    }
  }
}

// The shortest line that holds a hash: 64 digits and a line feed.
constexpr size_t kShortestLine = kHexDigits + 1;

}  // namespace

KnownLine ParseKnownLine(std::string_view line, Sha256Digest* digest) {
  size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  // A UTF-8 byte order mark, which spreadsheets put before a CSV's first line.
  if (line.substr(at, 3) == "\xEF\xBB\xBF") at += 3;
  if (at == line.size() || (line[at] == '\r' && at + 1 == line.size())) return KnownLine::kBlank;
  // sha256sum marks a line whose name it escaped with a leading backslash.
  if (line[at] == '\\') ++at;
  const bool quoted = at < line.size() && line[at] == '"';
  if (quoted) ++at;
  if (!DecodeDigest(line, at, digest)) return KnownLine::kOther;
  at += kHexDigits;
  if (quoted) {
    if (at == line.size() || line[at] != '"') return KnownLine::kOther;
    ++at;
  }
  return EndsField(line, at) ? KnownLine::kHash : KnownLine::kOther;
}

// Collects the hashes of a list as its bytes come in, then sorts them in
// place: by their first byte, then by their second, then each two-byte
// prefix's few hashes among themselves.
class KnownHashes::Builder {
 public:
  // Makes room for the hashes that `bytes` of list can hold at most (each
  // takes a line of at least 65 bytes); the memory is taken as it is filled.
  explicit Builder(uint64_t bytes)
      : capacity_(static_cast<size_t>(bytes / kShortestLine + 1)),
        hashes_(static_cast<Sha256Digest*>(AllocateBlock(capacity_ * sizeof(Sha256Digest)))),
        prefix_counts_(kPrefixes, 0) {}

  // Takes the next bytes of the list; a line that is not whole yet waits
  // for the rest.
  void Take(std::string_view bytes) {
    if (!partial_.empty()) {
      const size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(bytes);
        return;
      }
      partial_.append(bytes.substr(0, end));
      TakeLine(partial_);
      partial_.clear();
      bytes.remove_prefix(end + 1);
    }
    for (;;) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (found == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
      TakeLine(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
    }
    partial_.append(bytes);
  }

  StatusOr<KnownHashes> Finish() {
    if (!partial_.empty()) TakeLine(partial_);  // a last line without its line feed
    partial_.clear();
    if (!hashes_) return Status::Failure(kOutOfMemoryError);
    KnownHashes known;
    known.skipped_lines_ = skipped_lines_;
    // In place: by the first byte, then each first byte's hashes by the
    // second, which leaves each two-byte prefix's hashes together.
    uint32_t first_byte_counts[256] = {};
    for (uint32_t prefix = 0; prefix < kPrefixes; ++prefix) first_byte_counts[prefix >> 8] += prefix_counts_[prefix];
    Sha256Digest* const hashes = hashes_.get();
    SpreadByByte(hashes, first_byte_counts, 0);
    for (uint32_t first = 0, at = 0; first < 256; at += first_byte_counts[first], ++first)
      SpreadByByte(hashes + at, &prefix_counts_[first << 8], 1);
    // Each prefix's hashes, sorted, each once, moved down to where the
    // hashes of the prefixes before it end.
    known.prefix_starts_.assign(kPrefixes + 1, 0);
    uint32_t kept = 0;
    for (uint32_t prefix = 0, begin = 0; prefix < kPrefixes; begin += prefix_counts_[prefix], ++prefix) {
      const uint32_t end = begin + prefix_counts_[prefix];
      std::sort(hashes + begin, hashes + end, Less);
      Sha256Digest* const unique_end = std::unique(hashes + begin, hashes + end);
      kept = static_cast<uint32_t>(std::move(hashes + begin, unique_end, hashes + kept) - hashes);
      known.prefix_starts_[prefix + 1] = kept;
    }
    known.sorted_ = std::move(hashes_);
    known.count_ = kept;
    return known;
  }

 private:
  void TakeLine(std::string_view line) {
    Sha256Digest digest;
    switch (ParseKnownLine(line, &digest)) {
      case KnownLine::kHash:
        // The room reserved holds every hash the list's bytes can hold;
        // without memory for it, Finish fails.
        if (hashes_ && count_ < capacity_) {
          hashes_[count_++] = digest;
          ++prefix_counts_[PrefixOf(digest)];
        }
        break;
      case KnownLine::kOther:
        ++skipped_lines_;
        break;
      case KnownLine::kBlank:
        break;
    }
  }

  size_t capacity_;
  Block<Sha256Digest> hashes_;  // in the list's order
  size_t count_ = 0;
  std::vector<uint32_t> prefix_counts_;
  std::string partial_;
  int64_t skipped_lines_ = 0;
};

StatusOr<KnownHashes> KnownHashes::Load(const std::string& path) {
  StatusOr<FileHandle> file = OpenDatabaseFileForReading(path);
  if (!file.ok()) return file.status();
  Builder builder(static_cast<uint64_t>(std::max<int64_t>(file->Size(), 0)));
  std::vector<char> buffer(8u << 20);
  for (;;) {
    StatusOr<size_t> got = file->ReadFull(buffer.data(), buffer.size());
    if (!got.ok()) return got.status();
    builder.Take(std::string_view(buffer.data(), *got));
    if (*got < buffer.size()) break;
  }
  return builder.Finish();
}

StatusOr<KnownHashes> KnownHashes::FromText(std::string_view text) {
  Builder builder(text.size());
  builder.Take(text);
  return builder.Finish();
}

bool KnownHashes::Contains(const Sha256Digest& digest) const {
  if (count_ == 0) return false;
  const uint32_t prefix = PrefixOf(digest);
  return std::binary_search(sorted_.get() + prefix_starts_[prefix], sorted_.get() + prefix_starts_[prefix + 1],
                            digest, Less);
}

}  // namespace kyt
