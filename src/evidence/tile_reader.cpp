/*
 * Reads an archive directory's published tree and holds the helpers its writer and audit share.
 * Files are opened through open_regular and read through read_bounded, so a tile or checkpoint
 * longer than its length or maximum is Damaged without being read whole. edge_tile and edge_levels
 * give the right-edge geometry of a tree; find_tile_beyond holds level-0 tiles past that edge
 * against the log, and TileHashReader serves stored hashes from edge tiles loaded at construction
 * and full tiles cached on demand.
 */
#include "evidence/tile_reader.hpp"

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {

namespace {

// The most full tiles TileHashReader keeps; at this bound the one with the smallest (level, n) key
// is dropped.
constexpr std::size_t CACHED_TILES = 64;

}  // namespace

Tile edge_tile(int level, std::uint64_t size) {
  // With 256-wide tiles (height 8) and size 1000: level 0 gives n 3, width 232; level 1 counts 3
  // hashes, giving n 0, width 3.
  const std::uint64_t count = size >> (TILE_HEIGHT * level);
  return {level, count >> TILE_HEIGHT, static_cast<int>(count % TILE_WIDTH)};
}

int edge_levels(std::uint64_t size) {
  int levels = 0;
  while (TILE_HEIGHT * levels < 64 && (size >> (TILE_HEIGHT * levels)) > 0) ++levels;
  return levels;
}

std::string hashes_bytes(const std::vector<Hash>& hashes, std::size_t count) {
  std::string bytes(count * HASH_SIZE, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(bytes.data() + i * HASH_SIZE, hashes[i].data(), HASH_SIZE);
  }
  return bytes;
}

void append_entry(std::string& bundle, const RecordBytes& record) {
  // A big-endian two-byte length before the record, so each entry takes ENTRY_SIZE bytes.
  bundle.push_back(static_cast<char>(RECORD_SIZE >> 8));
  bundle.push_back(static_cast<char>(RECORD_SIZE & 0xff));
  bundle.append(reinterpret_cast<const char*>(record.data()), record.size());
}

std::size_t tile_bytes(const Tile& tile, bool entries) {
  // A partial tile's length follows from its width: a 232-wide hash tile is 232 * 32 = 7424 bytes.
  return static_cast<std::size_t>(tile.width) * (entries ? ENTRY_SIZE : HASH_SIZE);
}

namespace {

// The regular file `relative` opened for reading with its status; nothing
// when it is missing.
std::optional<std::pair<File, struct stat>> open_regular(const ArchiveDirectory& directory,
                                                         const std::string& relative) {
  int error = 0;
  std::optional<File> file = directory.open_file(relative, File::Mode::Read, error);
  if (!file) {
    // A missing file and a missing directory on its path both count as absent; any other open
    // error is thrown with the full path.
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    throw os_error_at(error, directory.path_of(relative));
  }
  const struct stat st = file->status();
  if (!S_ISREG(st.st_mode)) require_regular(st, relative, directory.path_of(relative));
  return std::make_pair(std::move(*file), st);
}

// At most `limit` bytes of `file`, and whether it held more: one byte past
// the limit is asked for, so that a file grown since its status was read is
// caught too.
std::pair<std::string, bool> read_bounded(const File& file, std::size_t limit) {
  // A buffer of limit + 1 bytes: a read that fills it shows that the file holds more than limit.
  std::string bytes(limit + 1, '\0');
  bytes.resize(file.read_at_most(bytes.data(), bytes.size(), 0));
  const bool larger = bytes.size() > limit;
  if (larger) bytes.resize(limit);
  return {std::move(bytes), larger};
}

}  // namespace

std::optional<std::string> read_whole(const ArchiveDirectory& directory,
                                      const std::string& relative, std::size_t limit) {
  std::optional<std::pair<File, struct stat>> opened = open_regular(directory, relative);
  if (!opened) return std::nullopt;
  const auto too_large = [&](std::uint64_t size) {
    return Error(ErrorKind::Damaged, relative + " holds " + std::to_string(size) +
                                         " bytes, more than the " + std::to_string(limit) +
                                         " it may hold at path " +
                                         debug_quote(directory.path_of(relative)));
  };
  const auto size = static_cast<std::uint64_t>(opened->second.st_size);
  // The status refuses an oversized file before any byte is read; the bounded read then catches
  // one that grew since, reporting its current size.
  if (size > limit) throw too_large(size);
  auto [bytes, larger] = read_bounded(opened->first, limit);
  if (larger) throw too_large(opened->first.size());
  return std::move(bytes);
}

std::optional<std::string> read_tile(const ArchiveDirectory& directory, const Tile& tile,
                                     bool entries) {
  const std::string path = entries ? entries_path(tile) : tile_path(tile);
  // The exact length the tile's name gives; a file of any other length is Damaged, whether its
  // status or the read shows it.
  const std::size_t wanted = tile_bytes(tile, entries);
  const auto wrong_size = [&](std::uint64_t size) {
    return Error(ErrorKind::Damaged, "Tile " + path + " holds " + std::to_string(size) +
                                         " bytes, not " + std::to_string(wanted) + " at path " +
                                         debug_quote(directory.path_of(path)));
  };
  std::optional<std::pair<File, struct stat>> opened = open_regular(directory, path);
  if (opened) {
    const auto size = static_cast<std::uint64_t>(opened->second.st_size);
    if (size != wanted) throw wrong_size(size);
    auto [bytes, larger] = read_bounded(opened->first, wanted);
    if (larger || bytes.size() != wanted) throw wrong_size(opened->first.size());
    return std::move(bytes);
  }
  if (tile.width == TILE_WIDTH) return std::nullopt;
  // Another writer may have completed the tile and removed its partials.
  const Tile full{tile.level, tile.n, TILE_WIDTH};
  const std::size_t full_size = tile_bytes(full, entries);
  // This full tile's length is checked only by the read: it must hold exactly full_size bytes.
  opened = open_regular(directory, entries ? entries_path(full) : tile_path(full));
  if (!opened) return std::nullopt;
  auto [bytes, larger] = read_bounded(opened->first, full_size);
  if (larger || bytes.size() != full_size) {
    // Named by the partial tile asked for, as when the two held the same.
    throw wrong_size(larger ? opened->first.size() : bytes.size());
  }
  // The partial tile's bytes are the full tile's first ones: a 232-wide hash tile keeps 7424 of
  // the full 8192.
  bytes.resize(wanted);
  return std::move(bytes);
}

void RootBuilder::add(const Hash& leaf) {
  Hash hash = leaf;
  int height = 0;
  // The same merging as RecordTree::add, without handing any hash to a sink.
  while (!stack_.empty() && stack_.back().second == height) {
    hash = node_hash(stack_.back().first, hash);
    stack_.pop_back();
    ++height;
  }
  stack_.emplace_back(hash, height);
}

Hash RootBuilder::root() const {
  if (stack_.empty()) return empty_tree_hash();
  Hash hash = stack_.back().first;
  for (std::size_t i = stack_.size() - 1; i-- > 0;) hash = node_hash(stack_[i].first, hash);
  return hash;
}

// The checkpoint in the directory, opened under the log's key; nothing when
// there is none. Throws Error saying what is wrong with one that does not open.
std::optional<SignedCheckpoint> read_checkpoint(const ArchiveDirectory& directory,
                                                const NoteVerifier& verifier) {
  if (!directory.status(CHECKPOINT_FILE_NAME)) return std::nullopt;
  std::optional<std::string> note =
      read_whole(directory, CHECKPOINT_FILE_NAME, CHECKPOINT_MAX_BYTES);
  if (!note) return std::nullopt;
  const std::string path = debug_quote(directory.path_of(CHECKPOINT_FILE_NAME));
  const NoteVerdict verdict = open_note(*note, verifier);
  // The signature is checked before the text is parsed, so only a note that opens under the key is
  // read as a checkpoint.
  if (!verdict.valid) {
    throw Error(ErrorKind::Damaged,
                "The checkpoint is not signed by this archive's log key (TALVENMAR_LOG_ORIGIN " +
                    debug_quote(verifier.name) +
                    " and TALVENMAR_LOG_SIGNING_SEED): " + verdict.reason + " at path " + path);
  }
  SignedCheckpoint signed_checkpoint;
  try {
    signed_checkpoint.checkpoint = parse_checkpoint_text(verdict.text);
  } catch (const Error& error) {
    throw Error(ErrorKind::Damaged,
                "The checkpoint is malformed: " + error.message() + " at path " + path);
  }
  // A note that opens and parses is still refused when it names an origin other than the
  // verifier's.
  if (signed_checkpoint.checkpoint.origin != verifier.name) {
    throw Error(ErrorKind::Damaged, "The checkpoint names the origin " +
                                        debug_quote(signed_checkpoint.checkpoint.origin) +
                                        ", not TALVENMAR_LOG_ORIGIN " + debug_quote(verifier.name) +
                                        " at path " + path);
  }
  signed_checkpoint.note = std::move(*note);
  return signed_checkpoint;
}

namespace {

// The regular file `relative` when it holds exactly `size` bytes; nothing when
// it is missing or holds any other number of bytes.
std::optional<std::string> read_exactly(const ArchiveDirectory& directory,
                                        const std::string& relative, std::size_t size) {
  const std::optional<File> file =
      directory.open_existing(relative, File::Mode::Read, "Tile " + relative);
  if (!file) return std::nullopt;
  auto [bytes, larger] = read_bounded(*file, size);
  // A wrong length answers nothing rather than throwing, so find_tile_beyond passes that tile
  // over.
  if (larger || bytes.size() != size) return std::nullopt;
  return std::move(bytes);
}

}  // namespace

std::optional<TileBeyond> find_tile_beyond(const ArchiveDirectory& directory, std::uint64_t size,
                                           const File& log, bool every_place) {
  // Starts at the place of the tree's right edge and goes on place by place only while every_place
  // holds and nothing is found.
  for (std::uint64_t n = size >> TILE_HEIGHT;; ++n) {
    // Beyond the edge: wider than its partial tile at its own place.
    const int edge = n == size >> TILE_HEIGHT ? static_cast<int>(size % TILE_WIDTH) : 0;
    struct Published {
      std::string path;
      bool entries;
      int width;
      std::string bytes;
    };
    std::vector<Published> published;
    bool any = false;
    for (const bool entries : {false, true}) {
      const Tile full{0, n, TILE_WIDTH};
      const std::string full_path = entries ? entries_path(full) : tile_path(full);
      // any notes that the place holds some file or partial directory, even one of the wrong
      // length; a place with none ends the search.
      if (directory.status(full_path)) {
        any = true;
        if (std::optional<std::string> bytes =
                read_exactly(directory, full_path, tile_bytes(full, entries))) {
          published.push_back({full_path, entries, TILE_WIDTH, std::move(*bytes)});
        }
      }
      const std::optional<std::vector<std::string>> partials = directory.names(full_path + ".p");
      if (!partials) continue;
      any = true;
      for (const std::string& name : *partials) {
        // The fixed prefix only lets parse_tile_path read the width from the partial's name; names
        // it does not parse are skipped.
        const std::optional<Tile> partial = parse_tile_path("tile/0/000.p/" + name);
        if (!partial || partial->width <= edge) continue;
        const Tile tile{0, n, partial->width};
        const std::string path = entries ? entries_path(tile) : tile_path(tile);
        if (std::optional<std::string> bytes =
                read_exactly(directory, path, tile_bytes(tile, entries))) {
          published.push_back({path, entries, tile.width, std::move(*bytes)});
        }
      }
    }
    if (!any) return std::nullopt;

    int widest = 0;
    for (const Published& tile : published) widest = std::max(widest, tile.width);
    // Reads this place's records once, as many as the widest tile covers and the log holds whole:
    // with 1010 records and a 256-wide tile at place 3, 242 from record 768.
    const std::uint64_t first = n * TILE_WIDTH;
    const std::uint64_t whole = log.size() / RECORD_SIZE;
    const std::size_t held = static_cast<std::size_t>(
        whole > first ? std::min<std::uint64_t>(whole - first, static_cast<std::uint64_t>(widest))
                      : 0);
    std::vector<RecordBytes> records(held);
    if (held > 0) log.read_exact_at(records.data(), held * RECORD_SIZE, first * RECORD_SIZE);
    std::vector<Hash> leaves(held);
    // Leaf hashes are compared with hash tiles, entry encodings with bundles.
    for (std::size_t i = 0; i < held; ++i) leaves[i] = leaf_hash(records[i].data(), RECORD_SIZE);

    std::optional<TileBeyond> found;
    for (const Published& tile : published) {
      const auto width = static_cast<std::size_t>(tile.width);
      std::size_t i = 0;
      // i stops at the first entry that differs, or at the end of the shorter of the tile and the
      // records held.
      for (; i < std::min(width, held); ++i) {
        std::string entry;
        if (tile.entries) append_entry(entry, records[i]);
        const std::string_view expected =
            tile.entries
                ? std::string_view(entry)
                : std::string_view(reinterpret_cast<const char*>(leaves[i].data()), HASH_SIZE);
        if (std::string_view(tile.bytes).substr(i * expected.size(), expected.size()) != expected) {
          break;
        }
      }
      // A tile whose every entry matches the log agrees with it and is not reported.
      if (i == width) continue;
      // All held records matched but the tile goes further: the log ended first, and record is its
      // whole-record count; in the example 1010, with end 1024.
      const bool log_ends_first = i == held;
      TileBeyond beyond{tile.path, log_ends_first ? whole : first + i, log_ends_first,
                        first + width};
      // Keeps the tile whose first disagreement comes earliest, over both kinds and all widths.
      if (!found || beyond.record < found->record) found = std::move(beyond);
    }
    if (found || !every_place) return found;
  }
}

File open_log(const ArchiveDirectory& directory) {
  return directory.open_file(LOG_FILE_NAME, File::Mode::Read, "chronicle log");
}

RecordBytes read_record(const File& log, std::uint64_t index) {
  RecordBytes record;
  log.read_exact_at(record.data(), RECORD_SIZE, index * RECORD_SIZE);
  return record;
}

// ---------------------------------------------------------------------------
// TileHashReader

TileHashReader::TileHashReader(const ArchiveDirectory& directory, std::uint64_t size)
    : directory_(directory), size_(size) {
  // Loads every edge tile now, so a missing or wrongly sized one is reported at construction
  // rather than on first use.
  const int levels = edge_levels(size_);
  // One slot past the levels stays empty, as do the slots of levels whose edge tile has width 0.
  edge_.assign(static_cast<std::size_t>(levels) + 1, {});
  for (int level = 0; level < levels; ++level) {
    const Tile tile = edge_tile(level, size_);
    if (tile.width == 0) continue;
    const std::string bytes = tile_of_tree(tile, false);
    std::vector<Hash>& hashes = edge_[static_cast<std::size_t>(level)];
    hashes.resize(static_cast<std::size_t>(tile.width));
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      std::memcpy(hashes[i].data(), bytes.data() + i * HASH_SIZE, HASH_SIZE);
    }
  }
  const Tile entries = edge_tile(0, size_);
  if (entries.width > 0) edge_entries_ = tile_of_tree(entries, true);
}

const std::vector<Hash>& TileHashReader::edge(int level) const {
  static const std::vector<Hash> none;
  return static_cast<std::size_t>(level) < edge_.size() ? edge_[static_cast<std::size_t>(level)]
                                                        : none;
}

std::string TileHashReader::tile_of_tree(const Tile& tile, bool entries) const {
  std::optional<std::string> bytes = read_tile(directory_, tile, entries);
  if (!bytes) {
    const std::string path = entries ? entries_path(tile) : tile_path(tile);
    // A missing tile of the tree is damage here, unlike in read_tile, which answers nothing.
    throw Error(ErrorKind::Damaged, "Tile " + path + " of the tree of " + std::to_string(size_) +
                                        " records is missing at path " +
                                        debug_quote(directory_.path_of(path)));
  }
  return std::move(*bytes);
}

const std::string& TileHashReader::full_tile(int level, std::uint64_t n) const {
  const auto key = std::make_pair(level, n);
  if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
  // Drops the smallest key, not the least recently used; the reference answered stays valid until
  // a later call drops it.
  if (cache_.size() >= CACHED_TILES) cache_.erase(cache_.begin());
  return cache_.emplace(key, tile_of_tree({level, n, TILE_WIDTH}, false)).first->second;
}

std::vector<Hash> TileHashReader::read_hashes(std::span<const std::uint64_t> indexes) const {
  std::vector<Hash> hashes;
  hashes.reserve(indexes.size());
  for (const std::uint64_t index : indexes) {
    const Tile tile = tile_for_index(index);
    const Tile edge = edge_tile(tile.level, size_);
    // A hash in the edge tile's place is served from the loaded edge hashes when the width it
    // needs fits within them.
    if (tile.n == edge.n && static_cast<std::size_t>(tile.width) <= this->edge(tile.level).size()) {
      hashes.push_back(hash_from_tile(
          tile, hashes_bytes(this->edge(tile.level), static_cast<std::size_t>(tile.width)), index));
    } else if (tile.n < edge.n) {
      hashes.push_back(
          hash_from_tile({tile.level, tile.n, TILE_WIDTH}, full_tile(tile.level, tile.n), index));
    } else {
      throw Error(ErrorKind::NotFound, "Stored hash " + std::to_string(index) +
                                           " is beyond the tree of " + std::to_string(size_) +
                                           " records");
    }
  }
  return hashes;
}

}  // namespace talvenmar
