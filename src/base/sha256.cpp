#include "base/sha256.hpp"

namespace talvenmar {

// The low-level SHA256_Init/Update/Final calls are deprecated in OpenSSL 3 in
// favour of EVP, but they are its fastest path and cost nothing up front:
// EVP's first digest loads the configuration file and the default provider
// (about half the start-up work of a short run), and every EVP digest then
// goes through the provider dispatch, which is most of the cost of hashing a
// 64-byte record. Both paths end in the same block function, with the same
// CPU extensions (SHA-NI, AVX2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha256::Sha256() { SHA256_Init(&ctx_); }

Sha256& Sha256::update(const void* data, std::size_t size) {
  SHA256_Update(&ctx_, data, size);
  return *this;
}

Digest Sha256::finish() {
  Digest digest;
  SHA256_Final(digest.data(), &ctx_);
  SHA256_Init(&ctx_);
  return digest;
}

Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

Digest sha256_block64(const std::uint8_t* block) {
  Digest digest;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, 64);
  SHA256_Final(digest.data(), &ctx);
  return digest;
}

#pragma GCC diagnostic pop

}  // namespace talvenmar
