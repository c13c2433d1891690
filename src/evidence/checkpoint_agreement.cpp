#include "evidence/checkpoint_agreement.hpp"

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "evidence/tile_reader.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

namespace {

// Whether `error` is a tile that is damaged (missing, of the wrong size, not
// a regular file), rather than one this process may not read: another user's
// archive whose tiles are private says nothing about them.
bool names_a_damaged_tile(const Error& error) { return error.kind() == ErrorKind::Damaged; }

}  // namespace

CheckpointAgreement check_records_against_checkpoint(const ArchiveDirectory& directory,
                                                     const LogIdentity& identity) {
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  const NoteSigner signer(identity.origin, seed);
  const NoteVerifier verifier = parse_verifier_key(signer.verifier_key());
  std::optional<SignedCheckpoint> found;
  try {
    found = read_checkpoint(directory, verifier);
  } catch (const Error&) {
    // A checkpoint that does not open says nothing about the records.
    return {};
  }
  if (!found || found->checkpoint.size == 0) return {};
  const std::uint64_t size = found->checkpoint.size;

  const File log = open_log(directory);
  const std::uint64_t whole = log.size() / RECORD_SIZE;
  if (whole < size) return {false, whole, std::nullopt};  // the log ends below the checkpoint
  SequentialReader reader(log, size * RECORD_SIZE, RECORD_SIZE);
  // Tiles this process may not read (another user's archive) only cost the
  // naming of the record.
  std::optional<TileHashReader> tiles;
  std::optional<std::string> tiles_problem;
  try {
    tiles.emplace(directory, size);
  } catch (const Error& error) {
    if (names_a_damaged_tile(error)) tiles_problem = error.message();
  }
  RootBuilder from_records;
  std::optional<std::uint64_t> first_mismatch;
  std::uint64_t index = 0;
  for (std::span<const std::uint8_t> piece = reader.next(); !piece.empty(); piece = reader.next()) {
    for (std::size_t offset = 0; offset < piece.size(); offset += RECORD_SIZE, ++index) {
      const Hash leaf = leaf_hash(piece.data() + offset, RECORD_SIZE);
      from_records.add(leaf);
      if (first_mismatch || !tiles) continue;
      const std::uint64_t stored = stored_hash_index(0, index);
      try {
        if (tiles->read_hashes(std::span(&stored, 1)).front() != leaf) first_mismatch = index;
      } catch (const Error& error) {
        if (names_a_damaged_tile(error)) tiles_problem = error.message();
        tiles.reset();
      }
    }
  }
  if (from_records.root() == found->checkpoint.root) {
    CheckpointAgreement agreement;
    if (first_mismatch) {
      tiles_problem = "the level-0 tiles differ from the records from record #" +
                      std::to_string(*first_mismatch) + " on";
    }
    agreement.tiles_problem = std::move(tiles_problem);
    return agreement;
  }
  return {false, first_mismatch, std::nullopt};
}

}  // namespace talvenmar
