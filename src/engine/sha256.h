// SHA-256, the hash by which collections are exchanged, computed with
// OpenSSL's libcrypto (which uses the processor's SHA instructions where
// there are any).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyt {

using Sha256Digest = std::array<uint8_t, 32>;

// One running hash, reused from file to file: Reset, Update with the bytes
// in order, Finish. Not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset();
  void Update(const uint8_t* data, size_t size);
  // The hash of the bytes since Reset.
  Sha256Digest Finish();

 private:
  struct Context;
  Context* context_;
};

// The hash of `bytes` at once.
Sha256Digest Sha256Of(std::string_view bytes);
// The 64 lower-case hexadecimal digits of `digest`.
std::string HexOfDigest(const Sha256Digest& digest);

}  // namespace kyt
