#include "engine/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

namespace talvenmar {
namespace {

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_, data, size);
  return *this;
}

Digest Sha256::finish() {
  Digest digest;
  EVP_DigestFinal_ex(ctx_, digest.data(), nullptr);
  EVP_DigestInit_ex2(ctx_, nullptr, nullptr);
  return digest;
}

Digest sha256(std::string_view bytes) {
  thread_local Sha256 hasher;
  return hasher.update(bytes).finish();
}

// The low-level SHA256_Init/Update/Final calls on a stack context skip the
// provider dispatch of EVP (and the context allocation of the one-shot
// SHA256()), which is most of the cost of hashing 64 bytes. They are
// deprecated in OpenSSL 3 but still its fastest path for this message size.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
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
