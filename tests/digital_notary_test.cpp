/*
 * Pins down how a notary seal is formed from a payload, a signing key, a signer name and a Unix
 * second. The signature is the hex SHA-256 of the key bytes, the payload's hex digest text, the
 * second as eight little-endian bytes and the signer name, in that order. The tests rebuild that
 * preimage and check that near-miss arrangements do not match it. The seal id joins upper-cased
 * prefixes of the document hash and the signature, and the path that reads the clock must sign the
 * same second it records.
 */
#include "seals/digital_notary.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

constexpr char EMPTY_DIGEST[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2026-01-01T00:00:00Z, 0x6955B900.
constexpr std::uint64_t SECOND = 1767225600;

// A fixed key whose bytes run 0xA0, 0xA1 and so on, so every run signs with the same key and the
// seals can be reproduced.
DigitalNotary test_notary() {
  DigitalNotary notary{NOTARY_SIGNER_NAME, {}};
  for (std::size_t i = 0; i < notary.signing_key.size(); ++i) {
    notary.signing_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return notary;
}

// The raw key bytes, as they enter the signed preimage.
std::string key_bytes(const SecretKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string hex_sha256(const std::string& bytes) {
  const Digest d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

TEST(NotarySeal, SignatureCoversKeyHashTextLittleEndianSecondAndSigner) {
  const DigitalNotary notary = test_notary();
  const std::string payload = "ledger page 17";
  const std::string hash = hex_sha256(payload);
  const std::string key = key_bytes(notary.signing_key);
  const std::string signer = NOTARY_SIGNER_NAME;
  // 0x6955B900 least significant byte first, then the big-endian spelling.
  const std::string second_le("\x00\xB9\x55\x69\x00\x00\x00\x00", 8);
  const std::string second_be("\x00\x00\x00\x00\x69\x55\xB9\x00", 8);

  const std::string preimage = key + hash + second_le + signer;
  // 32 key bytes, 64 hex characters of hash, 8 bytes of second and a 31-character signer name.
  ASSERT_EQ(preimage.size(), 32u + 64u + 8u + 31u);

  const NotarySeal seal = notarize_at(notary, payload, SECOND);
  EXPECT_EQ(seal.document_hash, hash);
  EXPECT_EQ(seal.timestamp, SECOND);
  EXPECT_EQ(seal.signer, signer);
  EXPECT_EQ(seal.signature, hex_sha256(preimage));

  const Digest raw = sha256(payload);
  const std::string raw_hash(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Each arrangement differs from the real preimage in one way, so a match would mean the
  // signature ignores that detail.
  const struct {
    const char* name;
    std::string preimage;
  } kWrong[] = {
      {"big-endian second", key + hash + second_be + signer},
      {"second before hash", key + second_le + hash + signer},
      {"hash first", hash + key + second_le + signer},
      {"raw digest for hash text", key + raw_hash + second_le + signer},
      {"no signer", key + hash + second_le},
  };
  for (const auto& c : kWrong) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(seal.signature, hex_sha256(c.preimage));
  }
}

TEST(NotarySeal, EveryInputChangesTheSignature) {
  const DigitalNotary base = test_notary();
  const std::string payload = "ledger page 17";
  const std::string reference = notarize_at(base, payload, SECOND).signature;

  const struct {
    const char* name;
    std::function<NotarySeal()> seal;
  } kCases[] = {
      {"payload byte", [&] { return notarize_at(base, "ledger page 18", SECOND); }},
      {"one second later", [&] { return notarize_at(base, payload, SECOND + 1); }},
      {"key byte",
       [&] {
         // Flipping the lowest bit of the last key byte shows that the key's final byte reaches
         // the signature.
         DigitalNotary n = base;
         n.signing_key[31] ^= 0x01;
         return notarize_at(n, payload, SECOND);
       }},
      {"signer character",
       [&] {
         DigitalNotary n = base;
         n.signer_name.back() = 'R';
         return notarize_at(n, payload, SECOND);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.seal().signature, reference);
  }
}

TEST(NotarySeal, SealIdIsUpperCaseHashAndSignaturePrefixes) {
  const DigitalNotary notary = test_notary();
  // An empty payload, one byte and 1000 bytes of 0xFF: the id keeps 24 characters whatever the
  // payload's length.
  for (const std::string& payload : {std::string(), std::string("a"), std::string(1000, '\xff')}) {
    SCOPED_TRACE(payload.size());
    const NotarySeal seal = notarize_at(notary, payload, SECOND);
    // "NOTARY-" (7) + 8 hash characters + "-" + 8 signature characters = 24.
    ASSERT_EQ(seal.seal_id.size(), 24u);
    EXPECT_EQ(seal.seal_id.substr(0, 7), "NOTARY-");
    EXPECT_EQ(seal.seal_id.substr(7, 8), to_upper(seal.document_hash.substr(0, 8)));
    EXPECT_EQ(seal.seal_id[15], '-');
    EXPECT_EQ(seal.seal_id.substr(16), to_upper(seal.signature.substr(0, 8)));
    EXPECT_TRUE(std::none_of(seal.seal_id.begin(), seal.seal_id.end(),
                             [](unsigned char c) { return std::islower(c); }));
  }
}

TEST(NotarySeal, EmptyPayloadIsSealedLikeAnyOther) {
  const NotarySeal seal = notarize_at(test_notary(), "", SECOND);
  // The document hash is the full 64-character hex digest; the id shows only its first eight
  // characters, upper-cased.
  EXPECT_EQ(seal.document_hash, EMPTY_DIGEST);
  EXPECT_EQ(seal.seal_id.substr(0, 16), "NOTARY-E3B0C442-");
  EXPECT_EQ(seal.signature.size(), 64u);
}

TEST(NotarySeal, SameSecondGivesIdenticalSealsAndTheNextSecondOnlyANewSignature) {
  const DigitalNotary notary = test_notary();
  const NotarySeal a = notarize_at(notary, "minutes", SECOND);
  const NotarySeal b = notarize_at(notary, "minutes", SECOND);
  EXPECT_EQ(a.document_hash, b.document_hash);
  EXPECT_EQ(a.signer, b.signer);
  EXPECT_EQ(a.signature, b.signature);
  EXPECT_EQ(a.seal_id, b.seal_id);
  EXPECT_EQ(a.timestamp, b.timestamp);

  // Only the signature depends on the second, so the id's first 16 characters stay the same while
  // its tail changes.
  const NotarySeal later = notarize_at(notary, "minutes", SECOND + 1);
  EXPECT_EQ(later.document_hash, a.document_hash);
  EXPECT_EQ(later.signer, a.signer);
  EXPECT_EQ(later.seal_id.substr(0, 16), a.seal_id.substr(0, 16));
  EXPECT_NE(later.timestamp, a.timestamp);
  EXPECT_NE(later.signature, a.signature);
  EXPECT_NE(later.seal_id.substr(16), a.seal_id.substr(16));
}

TEST(NotarySeal, ClockReadingIsTheSignedSecond) {
  const DigitalNotary notary = test_notary();
  const std::uint64_t before = unix_now();
  // The seal's timestamp must fall between two clock readings taken around the call, and signing
  // again at that second must reproduce the signature.
  const NotarySeal seal = notarize(notary, "minutes");
  const std::uint64_t after = unix_now();
  EXPECT_LE(before, seal.timestamp);
  EXPECT_LE(seal.timestamp, after);
  EXPECT_EQ(seal.signature, notarize_at(notary, "minutes", seal.timestamp).signature);
}

}  // namespace
}  // namespace talvenmar
