// The commands about evidence that need no archive: checking a standalone
// proof, and the verifier key auditors pin.
#pragma once

#include "talvenmar/session.hpp"

namespace talvenmar::people {

// check PROOF (--key VERIFIER_KEY | --key-file FILE) [--document FILE] [--json]
int run_check(Session& session);
// key [--json]
int run_key(Session& session);

// The longest text taken as a proof: far above any real one (64 hashes and a
// checkpoint with its signatures take a few kilobytes); a longer one is no
// proof.
inline constexpr std::size_t MAX_PROOF_BYTES = 1 << 20;
// The longest key file read.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;

}  // namespace talvenmar::people
