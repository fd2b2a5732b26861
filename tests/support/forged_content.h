// A forged content: another file of the same size, first 32 bytes and
// CRC-32 as a given one, as an adversary makes it in a moment. The CRC-32
// of a fixed length is affine in the bits, so four bytes chosen by solving
// 32 linear equations over GF(2) give any checksum back.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/checksum.h"

namespace kyt::testing {

// `original` with `changed_bytes` bytes of its body changed at `changed_at`
// and four bytes at `fixed_at` chosen so that its checksum is the original's.
// REQUIRES: original.size() >= fixed_at + 4, both offsets past byte 32.
inline std::string ForgeSameChecksum(const std::string& original, size_t changed_at = 100, size_t fixed_at = 200,
                                     size_t changed_bytes = 40) {
  std::string forged = original;
  for (size_t i = 0; i < changed_bytes; ++i) forged[changed_at + i] = static_cast<char>(forged[changed_at + i] ^ 0x5A);
  const auto crc = [](const std::string& bytes) { return CrcOfBuffer(bytes.data(), bytes.size()); };
  const uint32_t base = crc(forged);
  // Column b: how flipping bit b of the four bytes changes the checksum.
  std::array<uint32_t, 32> effect{};
  for (int b = 0; b < 32; ++b) {
    std::string flipped = forged;
    flipped[fixed_at + b / 8] = static_cast<char>(flipped[fixed_at + b / 8] ^ (1 << (b % 8)));
    effect[b] = crc(flipped) ^ base;
  }
  // Gauss-Jordan elimination: which bits to flip so that the effects sum to the difference.
  uint32_t wanted = base ^ crc(original);
  std::array<uint32_t, 32> rows = effect;
  std::array<uint32_t, 32> chosen{};  // per row: the bits whose effects sum to it
  for (int b = 0; b < 32; ++b) chosen[b] = 1u << b;
  uint32_t flips = 0;
  for (int bit = 0, row = 0; bit < 32; ++bit) {
    int pivot = row;
    while (pivot < 32 && ((rows[pivot] >> bit) & 1) == 0) ++pivot;
    if (pivot == 32) throw std::runtime_error("four bytes cannot give every checksum");
    std::swap(rows[pivot], rows[row]);
    std::swap(chosen[pivot], chosen[row]);
    for (int r = 0; r < 32; ++r) {
      if (r != row && ((rows[r] >> bit) & 1) != 0) {
        rows[r] ^= rows[row];
        chosen[r] ^= chosen[row];
      }
    }
    if (((wanted >> bit) & 1) != 0) {
      wanted ^= rows[row];
      flips ^= chosen[row];
    }
    ++row;
  }
  for (int b = 0; b < 32; ++b)
    if ((flips >> b) & 1) forged[fixed_at + b / 8] = static_cast<char>(forged[fixed_at + b / 8] ^ (1 << (b % 8)));
  if (crc(forged) != crc(original)) throw std::runtime_error("the forged checksum differs");
  return forged;
}

}  // namespace kyt::testing
