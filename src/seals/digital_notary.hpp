// The digital notary: seals a document with a keyed SHA-256 digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret_key.hpp"

namespace talvenmar {

inline constexpr char NOTARY_SIGNER_NAME[] = "Corvantha Chief Archive Officer";

// The node's notary identity (derived at start-up by derive_node_keys).
struct DigitalNotary {
  std::string signer_name;
  SecretKey signing_key{};
};

struct NotarySeal {
  std::string document_hash;  // SHA-256 of the payload, 64 lower-case hex digits
  std::string signer;         // copy of the notary's signer_name
  std::string signature;      // 64 lower-case hex digits
  std::string seal_id;        // "NOTARY-" + 8 + "-" + 8 upper-case hex digits
  std::uint64_t timestamp = 0;
};

// Seals `payload` at the current second. The signature is the SHA-256 of
// signing_key || document_hash (64 ASCII digits) || timestamp (8 bytes
// little-endian) || signer_name. Never fails; keeps no state.
NotarySeal notarize(const DigitalNotary& notary, std::string_view payload);
// The same at a given second.
NotarySeal notarize_at(const DigitalNotary& notary, std::string_view payload,
                       std::uint64_t timestamp);

}  // namespace talvenmar
