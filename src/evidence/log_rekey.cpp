/*
 * Moves an archive's checkpoint from the public default key to a configured secret key.
 * rekey_checkpoint refuses in four cases: the seed is the default, there is no checkpoint, the
 * checkpoint already opens under the configured key, or it does not open under the public default
 * key. Under the writers' lock it audits the records and tiles against the old checkpoint. It then
 * re-signs the same size and root under the new origin and replaces the checkpoint file. The
 * returned Rekeyed carries both checkpoints and both verifier keys.
 */
#include "evidence/log_rekey.hpp"

#include "base/error.hpp"
#include "base/hex.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/checkpoint_keys.hpp"
#include "evidence/directory_log.hpp"
#include "evidence/tile_reader.hpp"

namespace talvenmar {

namespace {

// Holds the records and the tiles against `checkpoint`, as `verify` does;
// throws Error (Damaged) naming the first fault.
void audit(const ArchiveDirectory& directory, const SignedCheckpoint& checkpoint) {
  const Checkpoint& tree = checkpoint.checkpoint;
  const std::string size = std::to_string(tree.size);
  const std::string unchanged = ": nothing was changed";
  // Because the seed is the public default, this overload takes that key as chosen, so the
  // checkpoint must carry a valid signature by it.
  const CheckpointAgreement agreement = check_records_against_checkpoint(
      directory, LogIdentity{DEFAULT_LOG_SIGNING_SEED, tree.origin});
  if (!agreement.agrees) {
    const std::string first = agreement.first_differing_record
                                  ? " (the first that differs is record #" +
                                        std::to_string(*agreement.first_differing_record) + ")"
                                  : "";
    throw Error(ErrorKind::Damaged, "The records do not make the root of the checkpoint of " +
                                        size + " records" + first + unchanged + " at path " +
                                        debug_quote(directory.path_of(LOG_FILE_NAME)));
  }
  // The records can make the root while the published tiles still fail a tile client; that stops
  // the rekey as well.
  if (agreement.tiles_problem) {
    throw Error(ErrorKind::Damaged,
                "The tiles do not hold the records of the checkpoint of " + size +
                    " records, nothing was changed: " + *agreement.tiles_problem);
  }
  // This is a separate check that the tiles at the checkpoint's right edge rebuild its root on
  // their own.
  const TileHashReader tiles(directory, tree.size);
  if (tree_hash(tree.size, tiles) != tree.root) {
    throw Error(ErrorKind::Damaged, "The tiles do not reproduce the root of the checkpoint of " +
                                        size + " records" + unchanged + " at path " +
                                        debug_quote(directory.path_of("tile")));
  }
}

}  // namespace

Rekeyed rekey_checkpoint(const ArchiveDirectory& directory, const LogIdentity& identity) {
  if (identity.signing_seed == DEFAULT_LOG_SIGNING_SEED) {
    throw Error(ErrorKind::Refused,
                "Nothing to rekey to: TALVENMAR_LOG_SIGNING_SEED is the public default; set it to "
                "the new secret seed");
  }
  const NoteVerifier configured = log_verifier(identity);
  const std::string path = debug_quote(directory.path_of(CHECKPOINT_FILE_NAME));
  // The lock lives until return, so no writer can publish between reading the note and replacing
  // it.
  const File lock = lock_writers(directory);
  const std::optional<std::string> note =
      read_whole(directory, CHECKPOINT_FILE_NAME, CHECKPOINT_MAX_BYTES);
  if (!note) {
    throw Error(ErrorKind::Refused,
                "The archive has no checkpoint to rekey: its next writer signs one under the "
                "configured key at path " +
                    path);
  }
  if (open_checkpoint_note(*note, configured)) {
    throw Error(ErrorKind::Refused,
                "The checkpoint is already signed by the configured key (TALVENMAR_LOG_ORIGIN " +
                    debug_quote(identity.origin) +
                    " and TALVENMAR_LOG_SIGNING_SEED): nothing to rekey at path " + path);
  }
  std::optional<SignedCheckpoint> previous = open_under_public_default_key(*note);
  if (!previous) {
    throw Error(ErrorKind::Refused,
                "The checkpoint is not signed by the public default key: rotating a real key "
                "makes a new log and is not supported at path " +
                    path);
  }
  audit(directory, *previous);

  Rekeyed rekeyed;
  // Only the origin changes; size and root stay, so the new note signs the same tree.
  Checkpoint tree = previous->checkpoint;
  tree.origin = identity.origin;
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  const NoteSigner signer(identity.origin, seed);
  rekeyed.checkpoint = {tree, signer.sign(checkpoint_text(tree))};
  rekeyed.verifier_key = signer.verifier_key();
  // The old verifier key is rebuilt from the default seed and the old origin, the key that opened
  // previous.
  Ed25519Seed public_seed = log_key_seed(DEFAULT_LOG_SIGNING_SEED);
  rekeyed.previous_verifier_key =
      NoteSigner(previous->checkpoint.origin, public_seed).verifier_key();
  rekeyed.previous = std::move(*previous);
  // The file is replaced last, after every check and signature, so any throw above leaves it as it
  // was.
  directory.replace_file(CHECKPOINT_FILE_NAME, rekeyed.checkpoint.note, PUBLISHED_FILE_MODE);
  return rekeyed;
}

}  // namespace talvenmar
