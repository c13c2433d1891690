/*
 * Opens signed checkpoint notes, either under a given verifier or under the public default key
 * named after the origin on the note's own first line. A note counts only when it has a valid
 * signature, parses as checkpoint text and states the verifier's name as its origin; each failure
 * comes back as nothing.
 */
#include "evidence/checkpoint_keys.hpp"

#include "base/error.hpp"

namespace talvenmar {

NoteVerifier log_verifier(const LogIdentity& identity) {
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  return parse_verifier_key(NoteSigner(identity.origin, seed).verifier_key());
}

std::optional<SignedCheckpoint> open_checkpoint_note(std::string_view note,
                                                     const NoteVerifier& verifier) {
  const NoteVerdict verdict = open_note(note, verifier);
  if (!verdict.valid) return std::nullopt;
  SignedCheckpoint opened;
  try {
    opened.checkpoint = parse_checkpoint_text(verdict.text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (opened.checkpoint.origin != verifier.name) return std::nullopt;
  opened.note = std::string(note);
  return opened;
}

std::optional<NoteVerifier> public_default_verifier(std::string_view note) {
  // When the note has no newline, find returns npos and the whole note is taken as the origin,
  // which valid_origin then judges.
  const std::string_view origin = note.substr(0, note.find('\n'));
  if (!valid_origin(origin)) return std::nullopt;
  return log_verifier(LogIdentity{DEFAULT_LOG_SIGNING_SEED, std::string(origin)});
}

std::optional<SignedCheckpoint> open_under_public_default_key(std::string_view note) {
  const std::optional<NoteVerifier> verifier = public_default_verifier(note);
  if (!verifier) return std::nullopt;
  return open_checkpoint_note(note, *verifier);
}

}  // namespace talvenmar
