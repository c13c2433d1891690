// The timestamp authority: numbered, keyed-digest tokens over document digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret_key.hpp"

namespace talvenmar {

inline constexpr char TSA_AUTHORITY_NAME[] = "Corvantha Talvenmar Legal TSA Node";
inline constexpr std::uint64_t TSA_FIRST_SERIAL = 100001;

// The node's authority identity (derived at start-up by derive_node_keys).
struct TimestampAuthority {
  std::string authority_name;
  std::uint64_t next_serial = TSA_FIRST_SERIAL;
  SecretKey signing_key{};
};

struct TimestampToken {
  std::string document_hash;  // SHA-256 of the payload, 64 lower-case hex digits
  std::string authority;      // copy of the authority's name
  std::string signature;      // 64 lower-case hex digits
  std::uint64_t serial = 0;
  std::uint64_t timestamp = 0;
};

// Issues the next token for `payload` at the current second and advances
// next_serial. The signature is the SHA-256 of signing_key || serial (8 bytes
// big-endian) || timestamp (8 bytes big-endian) || document_hash (64 ASCII
// digits). Throws Fatal when next_serial has reached the largest 64-bit value.
TimestampToken issue_token(TimestampAuthority& tsa, std::string_view payload);
// The same at a given second.
TimestampToken issue_token_at(TimestampAuthority& tsa, std::string_view payload,
                              std::uint64_t timestamp);

}  // namespace talvenmar
