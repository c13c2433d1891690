/*
 * Derives the node's keys by hashing seeds with fixed names and with host details read from an
 * injected environment reader. The overload without a reader uses the process environment.
 */
#include "engine/node_identity.hpp"

#include <cstdlib>

#include "engine/sha256.hpp"
#include "engine/utf8.hpp"

namespace talvenmar {
namespace {

// A variable's value when it is present and valid UTF-8; anything else counts
// as absent.
std::optional<std::string> readable(const EnvReader& env, const char* name) {
  std::optional<std::string> value = env(name);
  // An unset variable and one holding invalid UTF-8 both end up as nullopt, so either falls
  // through to the next source.
  if (value && !is_valid_utf8(*value)) value.reset();
  return value;
}

SecretKey digest_of(std::string_view first, std::string_view second, std::string_view third = {}) {
  Sha256 hasher;
  // With the default empty `third`, only the first two strings affect the digest.
  hasher.update(first).update(second).update(third);
  return hasher.finish();
}

}  // namespace

NodeKeys derive_node_keys(const NodeSeeds& seeds, const EnvReader& env) {
  // HOSTNAME is consulted only when COMPUTERNAME is not readable.
  std::optional<std::string> host = readable(env, "COMPUTERNAME");
  if (!host) host = readable(env, "HOSTNAME");
  if (!host) host = FALLBACK_NODE_NAME;
  std::optional<std::string> processor = readable(env, "PROCESSOR_IDENTIFIER");
  if (!processor) processor = FALLBACK_PROCESSOR_ID;

  NodeKeys keys;
  // The vault key depends on the host name and the processor identifier, so it changes with them.
  // The signing keys below depend only on their seeds and fixed names.
  keys.hardware_vault_key = digest_of(seeds.hardware_vault_seed, *host, *processor);
  keys.notary.signer_name = NOTARY_SIGNER_NAME;
  keys.notary.signing_key = digest_of(seeds.notary_root_seed, NOTARY_SIGNER_NAME);
  keys.tsa.authority_name = TSA_AUTHORITY_NAME;
  keys.tsa.next_serial = TSA_FIRST_SERIAL;
  keys.tsa.signing_key = digest_of(seeds.tsa_root_seed, TSA_AUTHORITY_NAME);
  return keys;
}

NodeKeys derive_node_keys(const NodeSeeds& seeds) {
  return derive_node_keys(seeds, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An unset variable is absent, but one set to the empty string is returned as "".
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace talvenmar
