// Which key signed a checkpoint: the configured log key, or the public
// default one that a log gets while TALVENMAR_LOG_SIGNING_SEED is not set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "evidence/log_texts.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

// The verifier of the log key of `identity`. Throws Error when its origin is
// not a valid key name.
NoteVerifier log_verifier(const LogIdentity& identity);

// The checkpoint `note` carries when it opens under `verifier` and names the
// verifier's name as its origin; nothing otherwise (a malformed one too).
std::optional<SignedCheckpoint> open_checkpoint_note(std::string_view note,
                                                     const NoteVerifier& verifier);

// The key that signs a log whose seed is the public default, named after the
// origin the checkpoint `note` states in its first line: whoever set only
// TALVENMAR_LOG_ORIGIN, or nothing, signed with it. Nothing when that line is
// not a valid origin.
std::optional<NoteVerifier> public_default_verifier(std::string_view note);

// The checkpoint `note` carries when the public default key under the origin
// the note states signed it; nothing otherwise.
std::optional<SignedCheckpoint> open_under_public_default_key(std::string_view note);

}  // namespace talvenmar
