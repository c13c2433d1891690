#include "seals/timestamp_authority.hpp"

#include <limits>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace talvenmar {
namespace {

void put_u64_be(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

}  // namespace

TimestampToken issue_token(TimestampAuthority& tsa, std::string_view payload) {
  return issue_token_at(tsa, payload, unix_now());
}

TimestampToken issue_token_at(TimestampAuthority& tsa, std::string_view payload,
                              std::uint64_t timestamp) {
  // The counter never wraps: once it stands at the largest value no further
  // token can be numbered, and the run stops rather than reuse a serial.
  if (tsa.next_serial == std::numeric_limits<std::uint64_t>::max()) {
    throw Fatal{"Timestamp authority serial counter exhausted at " +
                std::to_string(tsa.next_serial)};
  }

  TimestampToken token;
  const Digest document = sha256(payload);
  token.document_hash = to_hex(document.data(), document.size());
  token.timestamp = timestamp;
  token.serial = tsa.next_serial;
  tsa.next_serial += 1;

  // Serial and timestamp go in most significant byte first, ahead of the hash
  // text: 32 + 8 + 8 + 64 = 112 bytes.
  std::uint8_t integers[16];
  put_u64_be(integers, token.serial);
  put_u64_be(integers + 8, token.timestamp);

  Sha256 hasher;
  hasher.update(tsa.signing_key.data(), tsa.signing_key.size())
      .update(integers, sizeof integers)
      .update(token.document_hash);
  const Digest signature = hasher.finish();
  token.signature = to_hex(signature.data(), signature.size());
  token.authority = tsa.authority_name;
  return token;
}

}  // namespace talvenmar
