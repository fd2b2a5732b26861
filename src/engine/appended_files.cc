/*
 * Keeps one 32-bit value per record position in a vector indexed from the first position noted, so
 * a lookup is a bounds check and one comparison.
 */
#include "engine/appended_files.h"

namespace kyt {

uint32_t AppendedFiles::Fingerprint(uint64_t identity) {
  // Both halves of the identity count: 0x100000001 folds to 0, which is then replaced by 1.
  const auto folded = static_cast<uint32_t>(identity ^ (identity >> 32));
  return folded != 0 ? folded : 1;  // 0 marks a record this run did not append
}

void AppendedFiles::Note(int32_t position, uint64_t identity) {
  if (position < 0 || identity == 0) return;
  if (first_ < 0) first_ = position;
  if (position < first_) return;
  const auto slot = static_cast<size_t>(position - first_);
  if (slot >= fingerprints_.size()) {
    // A quarter more at a time: memory grows with the records added.
    if (slot >= fingerprints_.capacity()) fingerprints_.reserve(slot + slot / 4 + 1024);
    // Positions skipped since the last note are filled with 0, which no fingerprint equals, so
    // Holds answers false for them.
    fingerprints_.resize(slot + 1, 0);
  }
  fingerprints_[slot] = Fingerprint(identity);
}

bool AppendedFiles::Holds(int32_t position, uint64_t identity) const {
  if (identity == 0 || first_ < 0 || position < first_) return false;
  const auto slot = static_cast<size_t>(position - first_);
  return slot < fingerprints_.size() && fingerprints_[slot] == Fingerprint(identity);
}

void AppendedFiles::ForgetFrom(int32_t position) {
  if (first_ < 0) return;
  if (position <= first_) {
    fingerprints_.clear();
  } else if (static_cast<size_t>(position - first_) < fingerprints_.size()) {
    fingerprints_.resize(static_cast<size_t>(position - first_));
  }
}

}  // namespace kyt
