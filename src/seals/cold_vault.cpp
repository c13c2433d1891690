/*
 * Seals a payload under the vault key by hashing the key with a fixed pad into one 32-byte
 * keystream block, XORing the payload with it, and appending a keyed SHA-256 tag cut to 16 bytes.
 */
#include "seals/cold_vault.hpp"

#include <cstring>

#include "base/sha256.hpp"

namespace talvenmar {

std::array<std::uint8_t, 32> vault_keystream(const SecretKey& vault_key) {
  Sha256 hasher;
  return hasher.update(vault_key.data(), vault_key.size())
      .update(VAULT_KEYSTREAM_PAD, sizeof VAULT_KEYSTREAM_PAD)
      .finish();
}

std::string seal_package(const SecretKey& vault_key, std::string_view payload) {
  const std::size_t n = payload.size();
  // The buffer starts at its final size, so the loop writes in place and the tag fills the last
  // VAULT_TAG_SIZE bytes; an empty payload gives just the tag.
  std::string package(n + VAULT_TAG_SIZE, '\0');

  // The one keystream block is reused from its start every 32 bytes.
  const auto keystream = vault_keystream(vault_key);
  for (std::size_t i = 0; i < n; ++i) {
    package[i] =
        static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ keystream[i % keystream.size()]);
  }

  Sha256 hasher;
  // The tag covers only the first n bytes, the encrypted payload, not the zero tail that the tag
  // then overwrites.
  const Digest tag =
      hasher.update(vault_key.data(), vault_key.size()).update(package.data(), n).finish();
  std::memcpy(package.data() + n, tag.data(), VAULT_TAG_SIZE);
  return package;
}

}  // namespace talvenmar
