// The audit of an archive directory's records against its signed checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chronicle/archive_directory.hpp"
#include "evidence/tile_reader.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

// The key that `verify` holds the signed checkpoint to, and where it comes
// from.
struct CheckpointKey {
  enum class Source {
    VerifierKey,    // TALVENMAR_LOG_VERIFIER_KEY
    SigningSeed,    // TALVENMAR_LOG_SIGNING_SEED, with TALVENMAR_LOG_ORIGIN
    PublicDefault,  // neither: the public default seed, whose signatures prove nothing
  };
  NoteVerifier verifier;
  Source source = Source::PublicDefault;
};

// `verifier_key` when given; else the key `identity` signs with, chosen
// (SigningSeed) when `seed_set`, else the public default one.
CheckpointKey checkpoint_key(const LogIdentity& identity, bool seed_set,
                             const std::optional<NoteVerifier>& verifier_key);

// What `verify` finds when it holds an archive directory's records against
// its signed checkpoint and the published tiles.
struct CheckpointAgreement {
  // False when the records below the checkpoint's size do not make its root,
  // when the checkpoint does not open (checkpoint_problem), and when the
  // level-0 tiles published beyond it do not match the records
  // (first_record_differing_beyond).
  bool agrees = true;
  // When the records do not make the root: the first of them whose leaf hash
  // is not the one in the level-0 tiles (or the log's count of whole records
  // when it ends below the checkpoint), when the tiles tell.
  std::optional<std::uint64_t> first_differing_record;
  // When the log ends below the checkpoint's size: its count of whole
  // records, the first that is missing (first_differing_record holds it too).
  std::optional<std::uint64_t> missing_from;
  // The signed checkpoint, when it opens and the records below its size make
  // its root.
  std::optional<Checkpoint> records_make;
  // What is wrong with a `checkpoint` that is not a regular file, is larger
  // than CHECKPOINT_MAX_BYTES, is not a well-formed signed checkpoint, names
  // another origin than the key's name, or (under a key that was chosen)
  // carries no valid signature by the key.
  std::optional<std::string> checkpoint_problem;
  // Under the public default key, a well-formed checkpoint without its
  // signature: the keys that sign it ("<name>+<key ID>", joined by ", "). It
  // proves nothing here, so the records are held against nothing.
  std::optional<std::string> other_signers;
  // The first record that differs from a level-0 tile or entry bundle
  // published beyond the checkpoint's size (or the log's count of whole
  // records when the log ends before such a tile).
  std::optional<std::uint64_t> first_record_differing_beyond;
  // When the records do make the root but the published tiles do not let a
  // tile client check them: what is wrong with the first of them.
  std::optional<std::string> tiles_problem;
  // Then every file of the signed tree (hash tiles of every level, entry
  // bundles) that is missing, cannot be read as a tile client reads it, or
  // does not hold what the records make, in the order of the pass (each of
  // them is a problem that tiles_problem may name).
  std::vector<TileFile> damaged_tiles;
  // When the private "tree.hashes" does not hold the stored hashes the
  // records make: what is wrong with it.
  std::optional<std::string> hashes_file_problem;
};

// Opens the directory's checkpoint under `key` and, when it opens, holds
// every record below its size against its root, every hash tile of every
// level and every entry bundle of that tree (full tiles as their last hash
// is made, partial ones at the end) and the private "tree.hashes" against
// the hashes the records make, in one sequential pass over the log and each
// of those files; then the level-0 tiles published beyond the checkpoint
// (find_tile_beyond, every place). No checkpoint says nothing: they agree.
// Tiles and "tree.hashes" this process may not read (another user's archive)
// are passed over. Throws Error when the log cannot be read.
CheckpointAgreement check_records_against_checkpoint(const ArchiveDirectory& directory,
                                                     const CheckpointKey& key);
// The same under the key `identity` signs with, taken as chosen.
CheckpointAgreement check_records_against_checkpoint(const ArchiveDirectory& directory,
                                                     const LogIdentity& identity);

}  // namespace talvenmar
