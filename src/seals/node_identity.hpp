// The node's three secret keys, derived once at start-up.
#pragma once

#include <optional>
#include <string>

#include "base/secret_key.hpp"
#include "seals/digital_notary.hpp"
#include "seals/timestamp_authority.hpp"

namespace talvenmar {

inline constexpr char FALLBACK_NODE_NAME[] = "CORVANTHA_TALVENMAR_NODE";
inline constexpr char FALLBACK_PROCESSOR_ID[] = "x86_64_AVX2";

struct NodeSeeds {
  std::string hardware_vault_seed = "QUILLON_MARROW_BEDROCK_PIVOT_7319X";
  std::string notary_root_seed = "PELICAN_WHISK_FOGBANK_MELT_41";
  std::string tsa_root_seed = "GRANITE_OSPREY_TIDEPOOL_ZEN_88";
};

struct NodeKeys {
  DigitalNotary notary;
  TimestampAuthority tsa;
  SecretKey hardware_vault_key{};
};

// What names the machine in the vault key, as the settings found it: each
// value absent when no source of it could be read.
struct MachineNames {
  std::optional<std::string> host;
  std::optional<std::string> processor;
};

// hardware_vault_key = SHA-256(hardware_vault_seed || host || processor), where
// an absent host is FALLBACK_NODE_NAME and an absent processor
// FALLBACK_PROCESSOR_ID; a present value is used as it is, an empty one
// included. The notary key is SHA-256(notary_root_seed || NOTARY_SIGNER_NAME),
// the authority key SHA-256(tsa_root_seed || TSA_AUTHORITY_NAME). Never fails.
NodeKeys derive_node_keys(const NodeSeeds& seeds, const MachineNames& machine);

}  // namespace talvenmar
