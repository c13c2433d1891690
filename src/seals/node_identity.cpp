/*
 * Derives the node's three keys, each a SHA-256 over a seed followed by one or two name strings
 * joined with no separator. The vault key alone depends on the machine names.
 */
#include "seals/node_identity.hpp"

#include "base/sha256.hpp"

namespace talvenmar {
namespace {

SecretKey digest_of(std::string_view first, std::string_view second, std::string_view third = {}) {
  Sha256 hasher;
  // An empty third part adds no bytes, so a two-part call is SHA-256(first || second).
  hasher.update(first).update(second).update(third);
  return hasher.finish();
}

}  // namespace

NodeKeys derive_node_keys(const NodeSeeds& seeds, const MachineNames& machine) {
  const std::string host = machine.host.value_or(FALLBACK_NODE_NAME);
  const std::string processor = machine.processor.value_or(FALLBACK_PROCESSOR_ID);

  NodeKeys keys;
  // Host and processor go in that order after the seed; swapping them changes the key.
  keys.hardware_vault_key = digest_of(seeds.hardware_vault_seed, host, processor);
  keys.notary.signer_name = NOTARY_SIGNER_NAME;
  keys.notary.signing_key = digest_of(seeds.notary_root_seed, NOTARY_SIGNER_NAME);
  keys.tsa.authority_name = TSA_AUTHORITY_NAME;
  keys.tsa.next_serial = TSA_FIRST_SERIAL;
  keys.tsa.signing_key = digest_of(seeds.tsa_root_seed, TSA_AUTHORITY_NAME);
  return keys;
}

}  // namespace talvenmar
