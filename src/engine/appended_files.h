// Which file this run appended as each of its new records. A file met
// twice in one run (renamed while its directory was listed, or a second
// hard link) is then never taken for its own duplicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kyt {

class AppendedFiles {
 public:
  // Remembers that the file `identity` (a number for its device and inode,
  // not 0) was appended as the record at `position` (0-based). Positions
  // arrive in increasing order.
  void Note(int32_t position, uint64_t identity);
  // True when the record at `position` was appended in this run for the
  // file `identity`. Identities are kept as 32-bit fingerprints, 4 bytes a
  // record: two files mistaken for one another (odds of 1 in 2^32) cost a
  // duplicate report, never a file.
  bool Holds(int32_t position, uint64_t identity) const;
  // Forgets the records at `position` and after (appends taken back).
  void ForgetFrom(int32_t position);

 private:
  static uint32_t Fingerprint(uint64_t identity);
  int32_t first_ = -1;  // the position of the first record noted
  std::vector<uint32_t> fingerprints_;
};

}  // namespace kyt
