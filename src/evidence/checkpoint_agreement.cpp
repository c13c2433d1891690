#include "evidence/checkpoint_agreement.hpp"

#include <cctype>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "evidence/record_tree.hpp"
#include "evidence/tile_reader.hpp"

namespace talvenmar {

namespace {

// Whether `error` is a published file that is damaged (missing, of the wrong
// size, not a regular file), rather than one this process may not read:
// another user's archive whose tiles are private says nothing about them.
bool names_damage(const Error& error) { return error.kind() == ErrorKind::Damaged; }

std::string with_lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string key_named(const CheckpointKey& key) {
  switch (key.source) {
    case CheckpointKey::Source::VerifierKey:
      return " (the key of TALVENMAR_LOG_VERIFIER_KEY)";
    case CheckpointKey::Source::SigningSeed:
      return " (the key of TALVENMAR_LOG_SIGNING_SEED and TALVENMAR_LOG_ORIGIN)";
    case CheckpointKey::Source::PublicDefault:
      break;
  }
  return " (the public default key)";
}

// The directory's checkpoint opened under `key`; nothing when there is none,
// when it cannot be read (another user's archive), and when it does not open,
// which `agreement` then tells.
std::optional<Checkpoint> open_checkpoint(const ArchiveDirectory& directory,
                                          const CheckpointKey& key,
                                          CheckpointAgreement& agreement) {
  const std::optional<struct stat> st = directory.status(CHECKPOINT_FILE_NAME);
  if (!st) return std::nullopt;
  const auto damage = [&](std::string problem) -> std::optional<Checkpoint> {
    agreement.agrees = false;
    agreement.checkpoint_problem = std::move(problem);
    return std::nullopt;
  };
  if (!S_ISREG(st->st_mode)) {
    return damage(std::string("it is not a regular file (") + file_kind(st->st_mode) + ")");
  }
  if (static_cast<std::uint64_t>(st->st_size) > CHECKPOINT_MAX_BYTES) {
    return damage("it holds " + std::to_string(st->st_size) + " bytes, more than the " +
                  std::to_string(CHECKPOINT_MAX_BYTES) + " a checkpoint may hold");
  }
  std::optional<std::string> note;
  try {
    note = read_whole(directory, CHECKPOINT_FILE_NAME, CHECKPOINT_MAX_BYTES);
  } catch (const Error& error) {
    if (names_damage(error)) return damage(error.message());
    return std::nullopt;
  }
  if (!note) return std::nullopt;

  const NoteVerdict verdict = open_note(*note, key.verifier);
  const std::vector<std::string> signers = note_signers(*note);
  if (signers.empty()) return damage(verdict.reason);  // a malformed note
  Checkpoint checkpoint;
  try {
    checkpoint = parse_checkpoint_text(note->substr(0, note->rfind("\n\n") + 1));
  } catch (const Error& error) {
    return damage("malformed checkpoint: " + with_lower_first(error.message()));
  }
  if (!verdict.valid) {
    const bool unsigned_by_key = !verdict.reason.starts_with("the signature by");
    if (key.source == CheckpointKey::Source::PublicDefault && unsigned_by_key) {
      std::string keys;
      for (const std::string& signer : signers) keys += (keys.empty() ? "" : ", ") + signer;
      agreement.other_signers = std::move(keys);
      return std::nullopt;
    }
    return damage(verdict.reason + key_named(key));
  }
  if (checkpoint.origin != key.verifier.name) {
    return damage("it names the origin " + debug_quote(checkpoint.origin) + ", not " +
                  debug_quote(key.verifier.name) + ", the name of its key");
  }
  return checkpoint;
}

// The published tiles and the private file of stored hashes held against
// the tree of the records as its hashes are made.
class PublishedTreeCheck final : public RecordTree::Sink {
 public:
  PublishedTreeCheck(const ArchiveDirectory& directory, std::uint64_t size)
      : directory_(directory), size_(size) {
    try {
      hashes_file_ =
          directory.open_existing(TREE_HASHES_FILE_NAME, File::Mode::Read, "tree hashes");
    } catch (const Error& error) {
      // Another user's private file says nothing; something else in its
      // place is wrong.
      if (names_damage(error)) hashes_problem_ = error.message();
    }
    if (hashes_file_) {
      hashes_.emplace(*hashes_file_, stored_hash_count(size) * HASH_SIZE, HASH_SIZE);
    }
  }

  void stored(const Hash& hash) override {
    if (!hashes_ || hashes_problem_) return;
    if (piece_.empty()) {
      piece_ = hashes_->next();
      if (piece_.empty()) return short_hashes_file();
    }
    if (std::memcmp(piece_.data(), hash.data(), HASH_SIZE) != 0) {
      hashes_problem_ = "it holds another hash than the records make at index " +
                        std::to_string(stored_) + " (hash " + std::to_string(stored_ + 1) +
                        " of the " + std::to_string(stored_hash_count(size_)) + " of the tree of " +
                        std::to_string(size_) + " records)";
    }
    piece_ = piece_.subspan(HASH_SIZE);
    ++stored_;
  }

  // Holds the published `file` against `expected`, its bytes as the records
  // make them.
  void tile(const TileFile& file, const std::string& expected) override {
    if (!readable_) return;
    const std::optional<std::string> bytes = published(file);
    if (!readable_) return;
    if (bytes && *bytes == expected) return;
    damaged_.push_back(file);
    if (!bytes) return;
    const Tile& tile = file.tile;
    if (tile.level == 0 && !file.entries) {
      if (first_leaf_mismatch_) return;
      std::size_t i = 0;
      while (std::memcmp(bytes->data() + i * HASH_SIZE, expected.data() + i * HASH_SIZE,
                         HASH_SIZE) == 0) {
        ++i;
      }
      first_leaf_mismatch_ = (tile.n << TILE_HEIGHT) + i;
      return;
    }
    if (tiles_problem_) return;
    if (file.entries) {
      std::size_t i = 0;
      while (bytes->compare(i * ENTRY_SIZE, ENTRY_SIZE, expected, i * ENTRY_SIZE, ENTRY_SIZE) ==
             0) {
        ++i;
      }
      tiles_problem_ = "the entry bundles differ from the records from record #" +
                       std::to_string((tile.n << TILE_HEIGHT) + i) + " on, in " + file.path();
    } else {
      tiles_problem_ = "Tile " + file.path() +
                       " does not hold the hashes the records make at path " +
                       debug_quote(directory_.path_of(file.path()));
    }
  }

  // Once every record is added and the tree finished.
  void finish() {
    if (hashes_ && !hashes_problem_ && stored_ < stored_hash_count(size_)) short_hashes_file();
  }

  // The first record whose leaf hash differs from the level-0 tiles.
  const std::optional<std::uint64_t>& first_leaf_mismatch() const { return first_leaf_mismatch_; }
  const std::optional<std::string>& tiles_problem() const { return tiles_problem_; }
  const std::optional<std::string>& hashes_problem() const { return hashes_problem_; }
  // Every file that differs from what the records make, or cannot be read
  // as a tile client reads it, in the order checked.
  std::vector<TileFile>& damaged() { return damaged_; }

 private:
  void short_hashes_file() {
    hashes_problem_ = "it holds " + std::to_string(hashes_file_->size() / HASH_SIZE) +
                      " hashes, fewer than the " + std::to_string(stored_hash_count(size_)) +
                      " of the tree of " + std::to_string(size_) + " records";
  }

  // The published bytes of `tile` as a tile client of the tree of size_
  // records reads them; nothing, with the problem noted, when they cannot be.
  std::optional<std::string> published(const TileFile& file) {
    const auto problem = [&](std::string text) -> std::optional<std::string> {
      if (!tiles_problem_) tiles_problem_ = std::move(text);
      return std::nullopt;
    };
    const Tile& tile = file.tile;
    const bool entries = file.entries;
    const std::string path = file.path();
    try {
      // read_tile names what is not a regular file, but not a symbolic link.
      std::optional<struct stat> st = directory_.status(path);
      std::string named = path;
      if (!st && tile.width < TILE_WIDTH) {
        // A tile client falls back on the full tile at the place of a
        // partial one that was removed.
        const Tile full{tile.level, tile.n, TILE_WIDTH};
        named = entries ? entries_path(full) : tile_path(full);
        st = directory_.status(named);
      }
      if (st && !S_ISREG(st->st_mode)) {
        return problem("Tile " + named + " is not a regular file (" + file_kind(st->st_mode) +
                       ") at path " + debug_quote(directory_.path_of(named)));
      }
      std::optional<std::string> bytes = read_tile(directory_, tile, entries);
      if (!bytes) {
        return problem("Tile " + path + " of the tree of " + std::to_string(size_) +
                       " records is missing at path " + debug_quote(directory_.path_of(path)));
      }
      return bytes;
    } catch (const Error& error) {
      if (names_damage(error)) return problem(error.message());
      readable_ = false;
      return std::nullopt;
    }
  }

  const ArchiveDirectory& directory_;
  std::uint64_t size_;
  bool readable_ = true;
  std::vector<TileFile> damaged_;
  std::optional<std::uint64_t> first_leaf_mismatch_;
  std::optional<std::string> tiles_problem_;

  std::optional<File> hashes_file_;
  std::optional<SequentialReader> hashes_;
  std::span<const std::uint8_t> piece_;
  std::uint64_t stored_ = 0;  // stored hashes compared so far
  std::optional<std::string> hashes_problem_;
};

}  // namespace

CheckpointKey checkpoint_key(const LogIdentity& identity, bool seed_set,
                             const std::optional<NoteVerifier>& verifier_key) {
  if (verifier_key) return {*verifier_key, CheckpointKey::Source::VerifierKey};
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  const NoteSigner signer(identity.origin, seed);
  return {parse_verifier_key(signer.verifier_key()),
          seed_set ? CheckpointKey::Source::SigningSeed : CheckpointKey::Source::PublicDefault};
}

CheckpointAgreement check_records_against_checkpoint(const ArchiveDirectory& directory,
                                                     const LogIdentity& identity) {
  return check_records_against_checkpoint(directory, checkpoint_key(identity, true, std::nullopt));
}

CheckpointAgreement check_records_against_checkpoint(const ArchiveDirectory& directory,
                                                     const CheckpointKey& key) {
  CheckpointAgreement agreement;
  const std::optional<Checkpoint> checkpoint = open_checkpoint(directory, key, agreement);
  if (!checkpoint || checkpoint->size == 0) return agreement;
  const std::uint64_t size = checkpoint->size;

  const File log = open_log(directory);
  const std::uint64_t whole = log.size() / RECORD_SIZE;
  if (whole < size) {  // the log ends below the checkpoint
    agreement.agrees = false;
    agreement.first_differing_record = whole;
    agreement.missing_from = whole;
    return agreement;
  }
  PublishedTreeCheck tree(directory, size);
  const Hash root = make_record_tree(log, size, tree);
  tree.finish();
  if (root == checkpoint->root) {
    agreement.records_make = checkpoint;
    if (tree.first_leaf_mismatch()) {
      agreement.tiles_problem = "the level-0 tiles differ from the records from record #" +
                                std::to_string(*tree.first_leaf_mismatch()) + " on";
    } else {
      agreement.tiles_problem = tree.tiles_problem();
    }
    agreement.damaged_tiles = std::move(tree.damaged());
    // Made from the tiles, the file differs from records that differ.
    agreement.hashes_file_problem = tree.hashes_problem();
  } else {
    agreement.agrees = false;
    agreement.first_differing_record = tree.first_leaf_mismatch();
  }

  // Tiles beyond the checkpoint show what was published after it: records
  // never change, so they must still match.
  try {
    if (const std::optional<TileBeyond> beyond = find_tile_beyond(directory, size, log, true)) {
      agreement.agrees = false;
      agreement.first_record_differing_beyond = beyond->record;
    }
  } catch (const Error& error) {
    if (names_damage(error) && agreement.agrees && !agreement.tiles_problem) {
      agreement.tiles_problem = error.message();
    }
  }
  return agreement;
}

}  // namespace talvenmar
