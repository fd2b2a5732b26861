#include "engine/content_lookup.h"

#include "engine/checksum_database.h"
#include "engine/index.h"

namespace kyt {

ContentMatch FindContent(ChecksumDatabase& database, const ChecksumIndex& index, const ChecksumRecord& record,
                         const Sha256Digest* sha256) {
  ContentMatch match;
  const int32_t first = index.FindRecord(record);
  if (first == 0) return match;
  if (sha256 == nullptr) {
    match.number = first;
    return match;
  }
  int32_t first_unhashed = 0;
  // True when record n is the content's.
  auto holds_content = [&](int32_t n) {
    const std::optional<Sha256Digest> hash = database.ReadHash(n, record);
    if (!hash) {
      if (first_unhashed == 0) first_unhashed = n;
      return false;
    }
    if (*hash == *sha256) return true;
    if (match.shares_key_with == 0) match.shares_key_with = n;
    return false;
  };
  // The later records of a key are few, and only looked for when the
  // first is another content's or has no hash.
  int32_t found = holds_content(first) ? first : 0;
  if (found == 0) {
    for (const int32_t n : index.FindLaterRecords(record)) {
      if (holds_content(n)) {
        found = n;
        break;
      }
    }
  }
  if (found != 0) return ContentMatch{.number = found, .hashed = true, .shares_key_with = 0};
  if (first_unhashed != 0) return ContentMatch{.number = first_unhashed, .hashed = false, .shares_key_with = 0};
  return match;
}

}  // namespace kyt
