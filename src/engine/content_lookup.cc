#include "engine/content_lookup.h"

#include <vector>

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
  std::vector<int32_t> candidates{first};
  const std::vector<int32_t> later = index.FindLaterRecords(record);
  candidates.insert(candidates.end(), later.begin(), later.end());
  int32_t first_unhashed = 0;
  for (const int32_t n : candidates) {
    const std::optional<Sha256Digest> hash = database.ReadHash(n, record);
    if (!hash) {
      if (first_unhashed == 0) first_unhashed = n;
    } else if (*hash == *sha256) {
      return ContentMatch{.number = n, .hashed = true, .shares_key_with = 0};
    } else if (match.shares_key_with == 0) {
      match.shares_key_with = n;
    }
  }
  if (first_unhashed != 0) {
    match.number = first_unhashed;
    match.shares_key_with = 0;
  }
  return match;
}

}  // namespace kyt
