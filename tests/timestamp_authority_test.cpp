/*
 * Tests for timestamp token issuance, checking each token's serial, time, payload hash and
 * signature. Every test builds a fresh authority with a fixed signing key, so signatures can be
 * recomputed here. Issuing a token takes a serial from the authority's counter, so tests that
 * issue several tokens depend on their call order. issue_token_at takes the second explicitly,
 * while issue_token reads the clock.
 */
#include "seals/timestamp_authority.hpp"

#include <limits>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

constexpr char EMPTY_DIGEST[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 2026-01-01T00:00:00Z, 0x6955B900.
constexpr std::uint64_t SECOND = 1767225600;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Builds an authority whose key bytes follow 0x30 + 3*i, so signatures are repeatable; the tests
// below expect its first token to carry serial 100001.
TimestampAuthority test_authority() {
  TimestampAuthority tsa{TSA_AUTHORITY_NAME, TSA_FIRST_SERIAL, {}};
  for (std::size_t i = 0; i < tsa.signing_key.size(); ++i) {
    tsa.signing_key[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
  }
  return tsa;
}

// Hex text of a SHA-256 digest, the form both document_hash and signature take.
std::string hex_sha256(const std::string& bytes) {
  const Digest d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

TEST(TimestampToken, SignatureCoversKeyBigEndianSerialAndSecondThenHashText) {
  TimestampAuthority tsa = test_authority();
  const std::string payload = "board resolution 2026-04";
  const std::string hash = hex_sha256(payload);
  const std::string key(reinterpret_cast<const char*>(tsa.signing_key.data()), 32);
  // Serial 100001 = 0x186A1 and second 0x6955B900, each in both byte orders.
  const std::string serial_be("\x00\x00\x00\x00\x00\x01\x86\xA1", 8);
  const std::string serial_le("\xA1\x86\x01\x00\x00\x00\x00\x00", 8);
  const std::string second_be("\x00\x00\x00\x00\x69\x55\xB9\x00", 8);
  const std::string second_le("\x00\xB9\x55\x69\x00\x00\x00\x00", 8);

  // 32 key bytes, an 8-byte serial, an 8-byte second, then 64 hex characters of hash text, which
  // gives 112.
  const std::string preimage = key + serial_be + second_be + hash;
  ASSERT_EQ(preimage.size(), 112u);

  const TimestampToken token = issue_token_at(tsa, payload, SECOND);
  EXPECT_EQ(token.serial, 100001u);
  EXPECT_EQ(token.timestamp, SECOND);
  EXPECT_EQ(token.document_hash, hash);
  EXPECT_EQ(token.authority, TSA_AUTHORITY_NAME);
  // The signature is the hex SHA-256 of the preimage, so the key, field order and byte order all
  // fix its value.
  EXPECT_EQ(token.signature, hex_sha256(preimage));

  const struct {
    const char* name;
    std::string preimage;
  } kWrong[] = {
      {"little-endian serial", key + serial_le + second_be + hash},
      {"little-endian second", key + serial_be + second_le + hash},
      {"second before serial", key + second_be + serial_be + hash},
      {"hash first", key + hash + serial_be + second_be},
      {"hash before key", hash + key + serial_be + second_be},
  };
  // Each swapped byte order or field order must give a different signature, so any such layout
  // change fails here.
  for (const auto& c : kWrong) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(token.signature, hex_sha256(c.preimage));
  }
}

// Each issue advances the counter by one, whether the payload is empty or 5000 bytes, leaving
// next_serial at 100003 after two tokens.
TEST(TimestampToken, SerialsCountUpWhateverThePayload) {
  TimestampAuthority tsa = test_authority();
  const TimestampToken first = issue_token_at(tsa, "", SECOND);
  const TimestampToken second = issue_token_at(tsa, std::string(5000, 'z'), SECOND);
  EXPECT_EQ(first.serial, 100001u);
  EXPECT_EQ(second.serial, 100002u);
  EXPECT_EQ(tsa.next_serial, 100003u);
}

TEST(TimestampToken, SamePayloadInOneSecondDiffersOnlyBySerialAndSignature) {
  TimestampAuthority tsa = test_authority();
  const TimestampToken a = issue_token_at(tsa, "memo", SECOND);
  const TimestampToken b = issue_token_at(tsa, "memo", SECOND);
  EXPECT_EQ(a.document_hash, b.document_hash);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(b.serial, a.serial + 1);
  // The serial is part of the preimage, so bumping it alone changes the signature.
  EXPECT_NE(a.signature, b.signature);
}

TEST(TimestampToken, EmptyPayloadHasTheEmptyDigest) {
  TimestampAuthority tsa = test_authority();
  EXPECT_EQ(issue_token_at(tsa, "", SECOND).document_hash, EMPTY_DIGEST);
}

// Starting at MAX - 1 issues that serial and moves the counter to MAX, so MAX itself is never
// issued.
TEST(TimestampToken, LastSerialIsIssuedThenTheCounterIsExhausted) {
  TimestampAuthority tsa = test_authority();
  tsa.next_serial = MAX - 1;
  EXPECT_EQ(issue_token_at(tsa, "memo", SECOND).serial, MAX - 1);
  EXPECT_EQ(tsa.next_serial, MAX);

  try {
    issue_token_at(tsa, "memo", SECOND);
    ADD_FAILURE() << "no Fatal thrown at the largest serial";
  } catch (const Fatal& fatal) {
    EXPECT_NE(fatal.message.find("serial"), std::string::npos) << fatal.message;
  }
  // The failed call must leave the counter at MAX, and the clock-based path must refuse too.
  EXPECT_EQ(tsa.next_serial, MAX) << "the counter must not wrap";
  EXPECT_THROW(issue_token(tsa, "memo"), Fatal);
}

TEST(TimestampToken, ClockReadingIsTheSignedSecond) {
  TimestampAuthority tsa = test_authority();
  const std::uint64_t before = unix_now();
  const TimestampToken token = issue_token(tsa, "memo");
  const std::uint64_t after = unix_now();
  EXPECT_LE(before, token.timestamp);
  EXPECT_LE(token.timestamp, after);

  // A new authority with the same key starts at the same serial, so issuing at the recorded second
  // gives the same signature.
  TimestampAuthority replay = test_authority();
  EXPECT_EQ(issue_token_at(replay, "memo", token.timestamp).signature, token.signature);
}

}  // namespace
}  // namespace talvenmar
