// Tier 3 of the cold-vault pipeline: sealing a package under the machine-bound key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret_key.hpp"

namespace talvenmar {

inline constexpr std::uint64_t VAULT_FRAME_CHUNK_SIZE = 64;
inline constexpr std::size_t VAULT_TAG_SIZE = 16;
// Appended to the vault key when the keystream block is derived; fixed for all builds.
inline constexpr char VAULT_KEYSTREAM_PAD[12] = {'T', 'L', 'V', 'M', '-', 'V',
                                                 'A', 'U', 'L', 'T', '-', 'K'};

// The 32-byte keystream block: SHA-256(vault_key || VAULT_KEYSTREAM_PAD).
std::array<std::uint8_t, 32> vault_keystream(const SecretKey& vault_key);

// Package = E || first 16 bytes of SHA-256(vault_key || E), where E[i] =
// payload[i] XOR keystream[i mod 32]. Allocated once at its final length,
// payload size + 16.
std::string seal_package(const SecretKey& vault_key, std::string_view payload);

}  // namespace talvenmar
