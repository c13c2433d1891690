#include "proofs/solvency_prover.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace talvenmar {
namespace {

std::string hex_digest(Sha256& hasher) {
  const Digest digest = hasher.finish();
  return to_hex(digest.data(), digest.size());
}

}  // namespace

SolvencyProof prove_solvency(std::uint64_t reserve, const Blinding& blinding,
                             std::string_view sibling, std::string statement) {
  // The reserve enters the commitment least significant byte first, whatever
  // the host's byte order.
  std::uint8_t reserve_le[8];
  for (int i = 0; i < 8; ++i) reserve_le[i] = static_cast<std::uint8_t>(reserve >> (8 * i));

  Sha256 hasher;
  hasher.update(reserve_le, sizeof reserve_le).update(blinding.data(), blinding.size());
  SolvencyProof proof;
  proof.commitment = hex_digest(hasher);

  // The sibling is hashed as the text it is: not decoded, checked or case-folded.
  hasher.update(proof.commitment).update(sibling);
  proof.merkle_root = hex_digest(hasher);
  proof.merkle_path.push_back(MerkleStep{std::string(sibling), false});
  proof.statement = std::move(statement);
  proof.audit_epoch = AUDIT_EPOCH;
  return proof;
}

bool verify_solvency(const SolvencyProof& proof) {
  Sha256 hasher;
  std::string running = proof.commitment;
  for (const MerkleStep& step : proof.merkle_path) {
    if (step.sibling_on_left) {
      hasher.update(step.sibling).update(running);
    } else {
      hasher.update(running).update(step.sibling);
    }
    running = hex_digest(hasher);
  }
  return running == proof.merkle_root;
}

}  // namespace talvenmar
