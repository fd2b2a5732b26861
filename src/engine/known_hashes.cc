#include "engine/known_hashes.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/file.h"

namespace kyt {
namespace {

constexpr size_t kHexDigits = 64;
constexpr uint32_t kPrefixes = 65536;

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

// Collects the hashes of a list as its bytes come in, then sorts them.
class KnownHashes::Builder {
 public:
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

  KnownHashes Finish() {
    if (!partial_.empty()) TakeLine(partial_);  // a last line without its line feed
    partial_.clear();
    KnownHashes known;
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    hashes_.shrink_to_fit();
    known.prefix_starts_.assign(kPrefixes + 1, 0);
    for (const Sha256Digest& digest : hashes_) ++known.prefix_starts_[PrefixOf(digest) + 1];
    for (uint32_t p = 1; p <= kPrefixes; ++p) known.prefix_starts_[p] += known.prefix_starts_[p - 1];
    known.sorted_ = std::move(hashes_);
    known.skipped_lines_ = skipped_lines_;
    return known;
  }

 private:
  void TakeLine(std::string_view line) {
    Sha256Digest digest;
    switch (ParseKnownLine(line, &digest)) {
      case KnownLine::kHash:
        hashes_.push_back(digest);
        break;
      case KnownLine::kOther:
        ++skipped_lines_;
        break;
      case KnownLine::kBlank:
        break;
    }
  }

  std::vector<Sha256Digest> hashes_;
  std::string partial_;
  int64_t skipped_lines_ = 0;
};

StatusOr<KnownHashes> KnownHashes::Load(const std::string& path) {
  StatusOr<FileHandle> file = OpenDatabaseFileForReading(path);
  if (!file.ok()) return file.status();
  Builder builder;
  std::vector<char> buffer(8u << 20);
  for (;;) {
    StatusOr<size_t> got = file->ReadFull(buffer.data(), buffer.size());
    if (!got.ok()) return got.status();
    builder.Take(std::string_view(buffer.data(), *got));
    if (*got < buffer.size()) break;
  }
  return builder.Finish();
}

KnownHashes KnownHashes::FromText(std::string_view text) {
  Builder builder;
  builder.Take(text);
  return builder.Finish();
}

bool KnownHashes::Contains(const Sha256Digest& digest) const {
  if (sorted_.empty()) return false;
  const uint32_t prefix = PrefixOf(digest);
  const auto first = sorted_.begin() + prefix_starts_[prefix];
  const auto last = sorted_.begin() + prefix_starts_[prefix + 1];
  return std::binary_search(first, last, digest);
}

}  // namespace kyt
