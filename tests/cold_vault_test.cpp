/*
 * Tests the cold vault's sealed package format and the engine's cold-vault ingest. A package is
 * the payload XORed with a 32-byte keystream that repeats, followed by the first 16 bytes of
 * sha256 over the key and the ciphertext. The keystream is sha256 over the key followed by a fixed
 * pad. The first tests rebuild that layout by hand. The fixture tests check the receipt of an
 * ingest on a scratch archive: its notary seal, its timestamp token, and its sealed size and frame
 * count. They also check that an ingest advances only the authority's serial, leaving records and
 * files untouched.
 */
#include "seals/cold_vault.hpp"

#include <optional>
#include <string>
#include <vector>

#include "archive/archive_engine.hpp"
#include "base/sha256.hpp"
#include "seals/node_identity.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

constexpr char DEMO_PAYLOAD[] = "CORVANTHA_PROPRIETARY_SILICON_TENSOR_BLUEPRINT_2026";

// Byte i is seed + 11*i, wrapping at 256. For example, seed 7 gives 7, 18, 29, ...
SecretKey test_key(std::uint8_t seed) {
  SecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 11 * i);
  return key;
}

std::string bytes_of(const SecretKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

TEST(ColdVaultPackage, KeystreamIsDigestOfKeyAndFixedPad) {
  // The pad is part of every sealed package ever made: it must never change.
  EXPECT_EQ(std::string(VAULT_KEYSTREAM_PAD, sizeof VAULT_KEYSTREAM_PAD), "TLVM-VAULT-K");
  const SecretKey key = test_key(7);
  EXPECT_EQ(vault_keystream(key), sha256(bytes_of(key) + "TLVM-VAULT-K"));
}

TEST(ColdVaultPackage, DeciphersWithTheKeystreamAndEndsWithTheTag) {
  const SecretKey key = test_key(7);
  const Digest keystream = sha256(bytes_of(key) + "TLVM-VAULT-K");
  // The lengths sit on both sides of the 32-byte keystream period and of the 48/49 and 112/113
  // payload sizes where the frame count changes.
  for (const std::size_t n : {0, 1, 31, 32, 33, 48, 49, 51, 64, 1000}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 37 + 5);

    const std::string package = seal_package(key, payload);
    // The tag adds 16 bytes, so even an empty payload seals to 16 bytes.
    ASSERT_EQ(package.size(), n + 16);
    const std::string enciphered = package.substr(0, n);
    std::string deciphered(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      deciphered[i] =
          static_cast<char>(static_cast<std::uint8_t>(enciphered[i]) ^ keystream[i % 32]);
    }
    EXPECT_EQ(deciphered, payload);
    const Digest tag = sha256(bytes_of(key) + enciphered);
    EXPECT_EQ(package.substr(n), as_bytes(tag).substr(0, 16));
  }
}

// Byte i and byte i+32 share a keystream byte, so they encipher alike exactly when the plaintext
// bytes agree. For example, i=36 compares '4' with 'X', so those two ciphertext bytes differ.
TEST(ColdVaultPackage, KeystreamBlockRepeatsEvery32Bytes) {
  const std::string block = "0123456789abcdefghijklmnopqrstuv";
  const std::string payload = block + block + "0123X";
  const std::string package = seal_package(test_key(1), payload);
  for (std::size_t i = 0; i + 32 < payload.size(); ++i) {
    SCOPED_TRACE(i);
    if (payload[i] == payload[i + 32]) {
      EXPECT_EQ(package[i], package[i + 32]);
    } else {
      EXPECT_NE(package[i], package[i + 32]);
    }
  }
}

// Only the host name differs, which changes the hardware vault key and so the package bytes, but
// not the package length. The notary's document hash depends on the payload alone.
TEST(ColdVaultPackage, MachinesWithOtherHostNamesSealDifferently) {
  const auto keys_on = [](const char* host) {
    return derive_node_keys(NodeSeeds{}, MachineNames{std::string(host), std::nullopt});
  };
  const NodeKeys a = keys_on("NODE-7");
  const NodeKeys b = keys_on("NODE-8");
  const std::string pa = seal_package(a.hardware_vault_key, DEMO_PAYLOAD);
  const std::string pb = seal_package(b.hardware_vault_key, DEMO_PAYLOAD);
  EXPECT_EQ(pa.size(), pb.size());
  EXPECT_NE(pa, pb);
  EXPECT_EQ(notarize(a.notary, DEMO_PAYLOAD).document_hash,
            notarize(b.notary, DEMO_PAYLOAD).document_hash);
}

// An engine on a mounted chronicle in a private temporary directory.
class ColdVaultIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(mount_archive(scratch_.path()), derive_node_keys(NodeSeeds{}, MachineNames{}));
  }
  void TearDown() override { engine_.reset(); }

  testing::ScratchDir scratch_;
  std::optional<ArchiveEngine> engine_;
};

// The 51-byte demo payload seals to 51+16=67 bytes, in 2 frames. The signatures are checked by
// signing again at the receipt's own timestamps. The token's timestamp is at most one second after
// the seal's.
TEST_F(ColdVaultIngest, DemoPayloadThroughAllFourTiers) {
  ArchiveEngine& engine = *engine_;
  const ColdVaultReceipt receipt = engine.cold_vault_ingest(DEMO_PAYLOAD);

  EXPECT_EQ(receipt.seal.seal_id.substr(0, 16), "NOTARY-84BEB8EF-");
  EXPECT_EQ(receipt.seal.signer, NOTARY_SIGNER_NAME);
  EXPECT_EQ(receipt.seal.signature,
            notarize_at(engine.notary(), DEMO_PAYLOAD, receipt.seal.timestamp).signature);

  EXPECT_EQ(receipt.token.serial, 100001u);
  EXPECT_EQ(receipt.token.authority, TSA_AUTHORITY_NAME);
  EXPECT_EQ(receipt.token.document_hash, receipt.seal.document_hash);
  EXPECT_GE(receipt.token.timestamp, receipt.seal.timestamp);
  EXPECT_LE(receipt.token.timestamp, receipt.seal.timestamp + 1);
  // A copy of the authority, with its serial set back to the token's, reissues the token without
  // touching the engine's authority.
  TimestampAuthority replay = engine.tsa();
  replay.next_serial = receipt.token.serial;
  EXPECT_EQ(receipt.token.signature,
            issue_token_at(replay, DEMO_PAYLOAD, receipt.token.timestamp).signature);

  EXPECT_EQ(receipt.sealed_size, 67u);
  EXPECT_EQ(receipt.frame_count, 2u);
}

// sealed is always the payload plus 16. The frame counts match one frame for each started 64
// sealed bytes: 64 gives 1, 65 gives 2, and 129 gives 3.
TEST_F(ColdVaultIngest, SealedSizeAndFrameCountFollowThePayloadLength) {
  const struct {
    std::size_t payload;
    std::uint64_t sealed;
    std::uint64_t frames;
  } kCases[] = {{0, 16, 1},  {1, 17, 1},    {48, 64, 1},  {49, 65, 2},
                {51, 67, 2}, {112, 128, 2}, {113, 129, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    const ColdVaultReceipt receipt = engine_->cold_vault_ingest(std::string(c.payload, 'p'));
    EXPECT_EQ(receipt.sealed_size, c.sealed);
    EXPECT_EQ(receipt.frame_count, c.frames);
  }
}

TEST_F(ColdVaultIngest, AdvancesTheSerialByOneAndAppendsNothing) {
  ArchiveEngine& engine = *engine_;
  const std::uint64_t records = engine.record_count();
  const std::vector<std::string> entries = scratch_.entries();

  std::uint64_t expected_serial = TSA_FIRST_SERIAL;
  // Equal payloads are not merged: each ingest, including the repeated empty one, takes the next
  // serial.
  for (const std::string& payload : {std::string(), std::string("x"), std::string()}) {
    SCOPED_TRACE(payload.size());
    EXPECT_EQ(engine.cold_vault_ingest(payload).token.serial, expected_serial);
    ++expected_serial;
    EXPECT_EQ(engine.tsa().next_serial, expected_serial);
  }

  // Ingest writes nothing to the chronicle: the record count, the appended count and the directory
  // listing all stay as they were.
  EXPECT_EQ(engine.record_count(), records);
  EXPECT_EQ(engine.records_appended(), 0u);
  EXPECT_EQ(scratch_.entries(), entries);
}

}  // namespace
}  // namespace talvenmar
