#include "evidence/checkpoint_agreement.hpp"

#include <cctype>
#include <cstring>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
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

// The tree of the records, grown one record at a time, held against the
// published tiles and the private file of stored hashes as its hashes are
// made: each stored hash is made once, in the order of the linear file.
class PublishedTreeCheck {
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

  void add(std::uint64_t index, const std::uint8_t* record) {
    Hash hash = leaf_hash(record, RECORD_SIZE);
    made(0, index, hash);
    RecordBytes bytes;
    std::memcpy(bytes.data(), record, RECORD_SIZE);
    append_entry(bundle_, bytes);
    if (bundle_.size() == ENTRY_BUNDLE_MAX_BYTES) {
      check_tile({0, index >> TILE_HEIGHT, TILE_WIDTH}, true, bundle_);
      bundle_.clear();
    }
    // Each complete subtree the leaf closes: its left half is the latest
    // subtree of the level below.
    int level = 0;
    while (!stack_.empty() && stack_.back().second == level) {
      hash = node_hash(stack_.back().first, hash);
      stack_.pop_back();
      ++level;
      made(level, index >> level, hash);
    }
    stack_.emplace_back(hash, level);
  }

  Hash root() const {
    if (stack_.empty()) return empty_tree_hash();
    Hash hash = stack_.back().first;
    for (std::size_t i = stack_.size() - 1; i-- > 0;) hash = node_hash(stack_[i].first, hash);
    return hash;
  }

  // The partial tiles at the right edge, once every record is added.
  void finish() {
    for (int level = 0; level < edge_levels(size_); ++level) {
      const Tile tile = edge_tile(level, size_);
      if (tile.width == 0) continue;
      const std::vector<Hash>& hashes = tile_hashes_[static_cast<std::size_t>(level)];
      check_tile(tile, false, hashes_bytes(hashes, hashes.size()));
    }
    const Tile entries = edge_tile(0, size_);
    if (entries.width > 0) check_tile(entries, true, bundle_);
    if (hashes_ && !hashes_problem_ && stored_ < stored_hash_count(size_)) short_hashes_file();
  }

  // The first record whose leaf hash differs from the level-0 tiles.
  const std::optional<std::uint64_t>& first_leaf_mismatch() const { return first_leaf_mismatch_; }
  const std::optional<std::string>& tiles_problem() const { return tiles_problem_; }
  const std::optional<std::string>& hashes_problem() const { return hashes_problem_; }

 private:
  // Stored hash (level, n), the next one in the linear order.
  void made(int level, std::uint64_t n, const Hash& hash) {
    compare_stored(hash);
    if (level % TILE_HEIGHT != 0) return;
    const auto tile_level = static_cast<std::size_t>(level / TILE_HEIGHT);
    if (tile_hashes_.size() <= tile_level) tile_hashes_.resize(tile_level + 1);
    std::vector<Hash>& hashes = tile_hashes_[tile_level];
    hashes.push_back(hash);
    if (hashes.size() < TILE_WIDTH) return;
    check_tile({static_cast<int>(tile_level), n >> TILE_HEIGHT, TILE_WIDTH}, false,
               hashes_bytes(hashes, TILE_WIDTH));
    hashes.clear();
  }

  void compare_stored(const Hash& hash) {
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

  void short_hashes_file() {
    hashes_problem_ = "it holds " + std::to_string(hashes_file_->size() / HASH_SIZE) +
                      " hashes, fewer than the " + std::to_string(stored_hash_count(size_)) +
                      " of the tree of " + std::to_string(size_) + " records";
  }

  // Holds the published `tile` (an entry bundle when `entries`) against
  // `expected`, its bytes as the records make them.
  void check_tile(const Tile& tile, bool entries, const std::string& expected) {
    const bool leaves = tile.level == 0 && !entries;
    // Level-0 hash tiles are read until one differs, for the first record
    // that differs; the others until the first problem.
    if (!readable_ || (leaves ? first_leaf_mismatch_.has_value() : tiles_problem_.has_value())) {
      return;
    }
    const std::optional<std::string> bytes = published(tile, entries);
    if (!bytes) return;
    if (*bytes == expected) return;
    if (leaves) {
      std::size_t i = 0;
      while (std::memcmp(bytes->data() + i * HASH_SIZE, expected.data() + i * HASH_SIZE,
                         HASH_SIZE) == 0) {
        ++i;
      }
      first_leaf_mismatch_ = (tile.n << TILE_HEIGHT) + i;
      return;
    }
    if (tiles_problem_) return;
    const std::string path = entries ? entries_path(tile) : tile_path(tile);
    if (entries) {
      std::size_t i = 0;
      while (bytes->compare(i * ENTRY_SIZE, ENTRY_SIZE, expected, i * ENTRY_SIZE, ENTRY_SIZE) ==
             0) {
        ++i;
      }
      tiles_problem_ = "the entry bundles differ from the records from record #" +
                       std::to_string((tile.n << TILE_HEIGHT) + i) + " on, in " + path;
    } else {
      tiles_problem_ = "Tile " + path + " does not hold the hashes the records make at path " +
                       debug_quote(directory_.path_of(path));
    }
  }

  // The published bytes of `tile` as a tile client of the tree of size_
  // records reads them; nothing, with the problem noted, when they cannot be.
  std::optional<std::string> published(const Tile& tile, bool entries) {
    const auto problem = [&](std::string text) -> std::optional<std::string> {
      if (!tiles_problem_) tiles_problem_ = std::move(text);
      return std::nullopt;
    };
    const std::string path = entries ? entries_path(tile) : tile_path(tile);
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
  std::vector<std::pair<Hash, int>> stack_;  // complete subtrees at the right edge, largest first
  // tile_hashes_[L]: the hashes of the level-L tile being made.
  std::vector<std::vector<Hash>> tile_hashes_;
  std::string bundle_;  // the entry bundle being made
  bool readable_ = true;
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
    return agreement;
  }
  PublishedTreeCheck tree(directory, size);
  SequentialReader reader(log, size * RECORD_SIZE, RECORD_SIZE);
  std::uint64_t index = 0;
  for (std::span<const std::uint8_t> piece = reader.next(); !piece.empty(); piece = reader.next()) {
    for (std::size_t offset = 0; offset < piece.size(); offset += RECORD_SIZE, ++index) {
      tree.add(index, piece.data() + offset);
    }
  }
  tree.finish();
  if (tree.root() == checkpoint->root) {
    if (tree.first_leaf_mismatch()) {
      agreement.tiles_problem = "the level-0 tiles differ from the records from record #" +
                                std::to_string(*tree.first_leaf_mismatch()) + " on";
    } else {
      agreement.tiles_problem = tree.tiles_problem();
    }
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
