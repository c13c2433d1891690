/*
 * Builds notary seals: the payload's SHA-256 as hex, then a keyed SHA-256 over the signing key,
 * that hex text, the timestamp and the signer name, and an ID taken from both digests. notarize
 * only supplies the current second to notarize_at.
 */
#include "seals/digital_notary.hpp"

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace talvenmar {

NotarySeal notarize(const DigitalNotary& notary, std::string_view payload) {
  return notarize_at(notary, payload, unix_now());
}

NotarySeal notarize_at(const DigitalNotary& notary, std::string_view payload,
                       std::uint64_t timestamp) {
  NotarySeal seal;
  const Digest document = sha256(payload);
  seal.document_hash = to_hex(document.data(), document.size());
  seal.timestamp = timestamp;

  // The timestamp is signed least significant byte first, after the hash text.
  std::uint8_t timestamp_le[8];
  // For example, timestamp 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) timestamp_le[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));

  Sha256 hasher;
  hasher.update(notary.signing_key.data(), notary.signing_key.size())
      .update(seal.document_hash)
      .update(timestamp_le, sizeof timestamp_le)
      .update(notary.signer_name);
  const Digest signature = hasher.finish();
  seal.signature = to_hex(signature.data(), signature.size());

  // Only the first 8 hex digits of each digest are used; upper-casing changes only the hex
  // letters, since the rest is already upper-case.
  seal.seal_id =
      to_upper("NOTARY-" + seal.document_hash.substr(0, 8) + "-" + seal.signature.substr(0, 8));
  seal.signer = notary.signer_name;
  return seal;
}

}  // namespace talvenmar
