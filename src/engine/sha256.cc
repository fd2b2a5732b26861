#include "engine/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kyt {

// The algorithm is fetched once per hash, not at every Reset: a fetch costs
// more than hashing a small file.
struct Sha256::Context {
  EVP_MD* algorithm = nullptr;
  EVP_MD_CTX* state = nullptr;
};

Sha256::Sha256() : context_(new Context) {
  context_->algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  context_->state = EVP_MD_CTX_new();
  // Without libcrypto's SHA-256 no hash can be trusted: nothing sensible is left to do.
  if (context_->algorithm == nullptr || context_->state == nullptr) std::abort();
  Reset();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_->state);
  EVP_MD_free(context_->algorithm);
  delete context_;
}

void Sha256::Reset() {
  if (EVP_DigestInit_ex(context_->state, context_->algorithm, nullptr) != 1) std::abort();
}

void Sha256::Update(const uint8_t* data, size_t size) {
  if (size > 0 && EVP_DigestUpdate(context_->state, data, size) != 1) std::abort();
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->state, digest.data(), &length) != 1 || length != digest.size()) std::abort();
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return hash.Finish();
}

std::string HexOfDigest(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

}  // namespace kyt
