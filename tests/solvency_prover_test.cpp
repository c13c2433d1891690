/*
 * Tests prove_solvency and verify_solvency against digests computed here with sha256. The
 * commitment is the hex SHA-256 of the reserve as eight little-endian bytes followed by the 16
 * blinding bytes. The Merkle root is the hex SHA-256 of the commitment's hex text followed by the
 * sibling's text. verify_solvency rebuilds the root along merkle_path, ordering each pair by
 * sibling_on_left, and compares it with merkle_root as exact text. The statement and the audit
 * epoch take no part.
 */
#include "proofs/solvency_prover.hpp"

#include <functional>
#include <limits>
#include <string>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

const Blinding DEMO_BLINDING = {0xa4, 0xc2, 0x8e, 0x51, 0xd7, 0x09, 0x3f, 0xb6,
                                0xe2, 0x1a, 0x7c, 0x5d, 0x80, 0xf9, 0x4b, 0x36};
constexpr std::string_view DEMO_SIBLING_TEXT =
    "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
constexpr std::string_view DEMO_STATEMENT =
    "Confirmed NBFC Tier-1 CRAR Capital Adequacy Ratio >= 15%";

SolvencyProof demo_proof() {
  return prove_solvency(250000000, DEMO_BLINDING, DEMO_SIBLING_TEXT, std::string(DEMO_STATEMENT));
}

// Hex text of a digest computed without the prover, used as the reference for expected values.
std::string hex_sha256(std::string_view bytes) { return to_hex(as_bytes(sha256(bytes))); }

TEST(SolvencyProve, DemoProofMatchesIndependentDigests) {
  const SolvencyProof proof = demo_proof();

  // 250000000 enters as the eight bytes 80 b2 e6 0e 00 00 00 00.
  std::string preimage("\x80\xb2\xe6\x0e\x00\x00\x00\x00", 8);
  preimage.append(reinterpret_cast<const char*>(DEMO_BLINDING.data()), DEMO_BLINDING.size());
  EXPECT_EQ(proof.commitment, hex_sha256(preimage));
  EXPECT_EQ(proof.commitment, "8ffc9ff6681441800bf967ce2f535b8b1b0a3362035ab5f3fedcc44e0da945cb");
  // The root hashes the 64 characters of the commitment's hex, not its 32 raw bytes. The sibling
  // comes after it because sibling_on_left is false.
  EXPECT_EQ(proof.merkle_root, hex_sha256(proof.commitment + std::string(DEMO_SIBLING_TEXT)));
  EXPECT_EQ(proof.merkle_root, "4ae7247cc8217157ab983174c6fed0a6f97e523250b3dd17afbd774a6c22a01c");

  ASSERT_EQ(proof.merkle_path.size(), 1u);
  EXPECT_EQ(proof.merkle_path[0].sibling, DEMO_SIBLING_TEXT);
  EXPECT_FALSE(proof.merkle_path[0].sibling_on_left);
  EXPECT_EQ(proof.statement, DEMO_STATEMENT);
  EXPECT_EQ(proof.audit_epoch, 20261106u);
  EXPECT_TRUE(verify_solvency(proof));
}

TEST(SolvencyProve, CommitmentCoversOnlyReserveAndBlinding) {
  const SolvencyProof base = demo_proof();
  // A different sibling and statement leave the commitment unchanged but move the root. One more
  // unit of reserve, or a single flipped bit in any blinding byte, changes the commitment.
  const SolvencyProof other =
      prove_solvency(250000000, DEMO_BLINDING, std::string(64, 'f'), "another statement");
  EXPECT_EQ(other.commitment, base.commitment);
  EXPECT_NE(other.merkle_root, base.merkle_root);

  EXPECT_NE(prove_solvency(250000001, DEMO_BLINDING, DEMO_SIBLING_TEXT, "").commitment,
            base.commitment);
  for (std::size_t i = 0; i < DEMO_BLINDING.size(); ++i) {
    Blinding blinding = DEMO_BLINDING;
    blinding[i] ^= 0x01;
    EXPECT_NE(prove_solvency(250000000, blinding, DEMO_SIBLING_TEXT, "").commitment,
              base.commitment)
        << "blinding byte " << i;
  }
}

TEST(SolvencyProve, EveryInputYieldsAVerifyingProof) {
  struct Case {
    std::uint64_t reserve;
    std::string sibling;
    std::string statement;
  };
  const Case cases[] = {
      {0, std::string(DEMO_SIBLING_TEXT), ""},
      {std::numeric_limits<std::uint64_t>::max(), std::string(DEMO_SIBLING_TEXT), "max"},
      // Siblings are hashed as the text they are: upper case, non-hex, non-ASCII.
      {1, to_upper(std::string(DEMO_SIBLING_TEXT)), "upper-case sibling"},
      {1, std::string(62, 'z') + "\xc3\xa9", "non-hex sibling"},
  };
  for (const Case& c : cases) {
    const SolvencyProof proof = prove_solvency(c.reserve, DEMO_BLINDING, c.sibling, c.statement);
    // at() throws instead of reading past an empty path.
    EXPECT_EQ(proof.merkle_path.at(0).sibling, c.sibling);
    EXPECT_EQ(proof.merkle_root, hex_sha256(proof.commitment + c.sibling)) << c.statement;
    EXPECT_EQ(proof.statement, c.statement);
    EXPECT_TRUE(verify_solvency(proof)) << c.statement;
  }
  // The reserve's byte order: the highest byte last.
  std::string preimage("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  preimage.append(reinterpret_cast<const char*>(DEMO_BLINDING.data()), DEMO_BLINDING.size());
  // 0x0807060504030201 written low byte first gives the bytes 01 02 … 08, matching the preimage
  // above.
  EXPECT_EQ(prove_solvency(0x0807060504030201, DEMO_BLINDING, DEMO_SIBLING_TEXT, "").commitment,
            hex_sha256(preimage));
}

TEST(SolvencyVerify, TamperedProofsFail) {
  // flip_char always changes the character: '0' becomes '1' and anything else becomes '0'.
  auto flip_char = [](std::string& text, std::size_t i) { text[i] = text[i] == '0' ? '1' : '0'; };
  struct Case {
    const char* name;
    std::function<void(SolvencyProof&)> tamper;
  };
  // The comparisons are of hex text, so upper-casing or a trailing space fails just as a changed
  // digit does. Emptying the path compares the commitment directly with the root, and a repeated
  // step adds one more hash.
  const Case cases[] = {
      {"commitment first char", [&](SolvencyProof& p) { flip_char(p.commitment, 0); }},
      {"commitment last char", [&](SolvencyProof& p) { flip_char(p.commitment, 63); }},
      {"commitment upper case", [](SolvencyProof& p) { p.commitment = to_upper(p.commitment); }},
      {"root char", [&](SolvencyProof& p) { flip_char(p.merkle_root, 31); }},
      {"root upper case", [](SolvencyProof& p) { p.merkle_root = to_upper(p.merkle_root); }},
      {"root with trailing space", [](SolvencyProof& p) { p.merkle_root += ' '; }},
      {"sibling char", [&](SolvencyProof& p) { flip_char(p.merkle_path[0].sibling, 10); }},
      {"sibling side", [](SolvencyProof& p) { p.merkle_path[0].sibling_on_left = true; }},
      {"path emptied", [](SolvencyProof& p) { p.merkle_path.clear(); }},
      {"step repeated", [](SolvencyProof& p) { p.merkle_path.push_back(p.merkle_path[0]); }},
  };
  for (const Case& c : cases) {
    SolvencyProof proof = demo_proof();
    c.tamper(proof);
    EXPECT_FALSE(verify_solvency(proof)) << c.name;
  }
}

TEST(SolvencyVerify, StatementAndEpochTakeNoPart) {
  SolvencyProof proof = demo_proof();
  proof.statement = "something else entirely";
  proof.audit_epoch = 0;
  EXPECT_TRUE(verify_solvency(proof));
}

TEST(SolvencyVerify, WalksAnyPathInEitherDirection) {
  SolvencyProof proof;
  proof.commitment = "leaf";
  EXPECT_FALSE(verify_solvency(proof));
  proof.merkle_root = "leaf";
  EXPECT_TRUE(verify_solvency(proof));  // an empty path compares the commitment itself
  proof.merkle_root = "LEAF";
  EXPECT_FALSE(verify_solvency(proof));

  // Two steps: sibling after the running value, then before it.
  const std::string first = hex_sha256("leaf" + std::string("right"));
  // The first step hashes "leaf" + "right", and the second puts "left" before that hex result.
  // Swapping the steps hashes in the other order, so the order of the path matters.
  proof.merkle_path = {{"right", false}, {"left", true}};
  proof.merkle_root = hex_sha256("left" + first);
  EXPECT_TRUE(verify_solvency(proof));
  std::swap(proof.merkle_path[0], proof.merkle_path[1]);
  EXPECT_FALSE(verify_solvency(proof));
}

}  // namespace
}  // namespace talvenmar
