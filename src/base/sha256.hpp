// SHA-256 through OpenSSL libcrypto; the rest of the code never touches its C interface.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvenmar {

inline constexpr std::size_t DIGEST_SIZE = 32;
using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

// Incremental SHA-256 over pieces, on a context held in the object itself: no
// allocation, no library initialisation, nothing fetched. finish() resets the
// hasher.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(const void* data, std::size_t size);
  Sha256& update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
  Digest finish();

 private:
  SHA256_CTX ctx_;
};

// One-shot digest of a byte string.
Digest sha256(std::string_view bytes);

// Digest of one 64-byte block (a chronicle record): the hot path of appends and
// audits.
Digest sha256_block64(const std::uint8_t* block);

inline std::string_view as_bytes(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace talvenmar
