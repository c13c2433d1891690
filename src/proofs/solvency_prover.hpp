// Hash-commitment solvency proofs with a one-step Merkle path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenmar {

inline constexpr std::uint64_t AUDIT_EPOCH = 20261106;

using Blinding = std::array<std::uint8_t, 16>;

struct MerkleStep {
  std::string sibling;   // hashed as its bytes
  bool sibling_on_left;  // true: sibling hashed before the running value
};

struct SolvencyProof {
  std::string commitment;   // 64 lower-case hex digits
  std::string merkle_root;  // 64 lower-case hex digits
  std::vector<MerkleStep> merkle_path;
  std::string statement;
  std::uint64_t audit_epoch = AUDIT_EPOCH;
};

// commitment = hex SHA-256(reserve as 8 bytes little-endian || blinding);
// merkle_root = hex SHA-256(commitment text || sibling text); one step with the
// sibling on the right. The statement is copied and enters no digest. Pure.
SolvencyProof prove_solvency(std::uint64_t reserve, const Blinding& blinding,
                             std::string_view sibling, std::string statement);

// Recomputes the root from the commitment along the path and compares it with
// merkle_root exactly. Pure; a malformed proof gives false.
bool verify_solvency(const SolvencyProof& proof);

}  // namespace talvenmar
