#include "evidence/tile_store.hpp"

#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

namespace {

// Published files: readable by anyone the umask allows.
constexpr mode_t PUBLISHED_FILE_MODE = 0644;
constexpr mode_t PUBLISHED_DIRECTORY_MODE = 0755;
constexpr mode_t PRIVATE_FILE_MODE = 0600;
// Records read from the log at a time while catching up.
constexpr std::size_t RECORDS_PER_READ = 16384;
// Beyond this many files a flush forces the whole file system at once.
constexpr std::size_t FILES_FLUSHED_ONE_BY_ONE = 32;
constexpr std::size_t CACHED_TILES = 64;

std::string parent_of(const std::string& relative) {
  return relative.substr(0, relative.rfind('/'));
}

Tile edge_tile(int level, std::uint64_t size) {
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

// The root of a tree grown one leaf hash at a time (RFC 9162 MTH): the roots
// of the complete subtrees along the right edge, largest first.
class RootBuilder {
 public:
  void add(const Hash& leaf) {
    Hash hash = leaf;
    int height = 0;
    while (!stack_.empty() && stack_.back().second == height) {
      hash = node_hash(stack_.back().first, hash);
      stack_.pop_back();
      ++height;
    }
    stack_.emplace_back(hash, height);
  }
  Hash root() const {
    if (stack_.empty()) return empty_tree_hash();
    Hash hash = stack_.back().first;
    for (std::size_t i = stack_.size() - 1; i-- > 0;) hash = node_hash(stack_[i].first, hash);
    return hash;
  }

 private:
  std::vector<std::pair<Hash, int>> stack_;
};

void append_entry(std::string& bundle, const RecordBytes& record) {
  bundle.push_back(static_cast<char>(RECORD_SIZE >> 8));
  bundle.push_back(static_cast<char>(RECORD_SIZE & 0xff));
  bundle.append(reinterpret_cast<const char*>(record.data()), record.size());
}

std::optional<std::string> read_whole(const ArchiveDirectory& directory,
                                      const std::string& relative) {
  int error = 0;
  std::optional<File> file = directory.open_file(relative, File::Mode::Read, error);
  if (!file) {
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    throw os_error_at(error, directory.path_of(relative));
  }
  const struct stat st = file->status();
  if (!S_ISREG(st.st_mode)) require_regular(st, relative, directory.path_of(relative));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  bytes.resize(file->read_at_most(bytes.data(), bytes.size(), 0));
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// TileHashReader

TileHashReader::TileHashReader(const ArchiveDirectory& directory, std::uint64_t size)
    : directory_(directory), size_(size) {
  const int levels = edge_levels(size_);
  edge_.assign(static_cast<std::size_t>(levels) + 1, {});
  for (int level = 0; level < levels; ++level) {
    const Tile tile = edge_tile(level, size_);
    if (tile.width == 0) continue;
    const std::string bytes = read_tile(tile, false);
    std::vector<Hash>& hashes = edge_[static_cast<std::size_t>(level)];
    hashes.resize(static_cast<std::size_t>(tile.width));
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      std::memcpy(hashes[i].data(), bytes.data() + i * HASH_SIZE, HASH_SIZE);
    }
  }
  const Tile entries = edge_tile(0, size_);
  if (entries.width > 0) edge_entries_ = read_tile(entries, true);
}

const std::vector<Hash>& TileHashReader::edge(int level) const {
  static const std::vector<Hash> none;
  return static_cast<std::size_t>(level) < edge_.size() ? edge_[static_cast<std::size_t>(level)]
                                                        : none;
}

std::string TileHashReader::read_tile(const Tile& tile, bool entries) const {
  const std::string path = entries ? entries_path(tile) : tile_path(tile);
  std::optional<std::string> bytes = read_whole(directory_, path);
  const std::size_t unit = entries ? 2 + RECORD_SIZE : HASH_SIZE;
  const std::size_t wanted = static_cast<std::size_t>(tile.width) * unit;
  if (!bytes && tile.width < TILE_WIDTH) {
    // Another writer may have completed the tile and removed its partials.
    const Tile full{tile.level, tile.n, TILE_WIDTH};
    bytes = read_whole(directory_, entries ? entries_path(full) : tile_path(full));
    if (bytes && bytes->size() == TILE_WIDTH * unit) bytes->resize(wanted);
  }
  if (!bytes) {
    throw Error("Tile " + path + " of the tree of " + std::to_string(size_) +
                " records is missing at path " + debug_quote(directory_.path_of(path)));
  }
  if (bytes->size() != wanted) {
    throw Error("Tile " + path + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                std::to_string(wanted) + " at path " + debug_quote(directory_.path_of(path)));
  }
  return std::move(*bytes);
}

const std::string& TileHashReader::full_tile(int level, std::uint64_t n) const {
  const auto key = std::make_pair(level, n);
  if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
  if (cache_.size() >= CACHED_TILES) cache_.erase(cache_.begin());
  return cache_.emplace(key, read_tile({level, n, TILE_WIDTH}, false)).first->second;
}

std::vector<Hash> TileHashReader::read_hashes(std::span<const std::uint64_t> indexes) const {
  std::vector<Hash> hashes;
  hashes.reserve(indexes.size());
  for (const std::uint64_t index : indexes) {
    const Tile tile = tile_for_index(index);
    const Tile edge = edge_tile(tile.level, size_);
    if (tile.n == edge.n && static_cast<std::size_t>(tile.width) <= this->edge(tile.level).size()) {
      hashes.push_back(hash_from_tile(
          tile, hashes_bytes(this->edge(tile.level), static_cast<std::size_t>(tile.width)), index));
    } else if (tile.n < edge.n) {
      hashes.push_back(
          hash_from_tile({tile.level, tile.n, TILE_WIDTH}, full_tile(tile.level, tile.n), index));
    } else {
      throw Error("Stored hash " + std::to_string(index) + " is beyond the tree of " +
                  std::to_string(size_) + " records");
    }
  }
  return hashes;
}

// ---------------------------------------------------------------------------
// TileTreeStore

TileTreeStore::TileTreeStore(std::shared_ptr<const ArchiveDirectory> directory)
    : directory_(std::move(directory)) {}

TileTreeStore::~TileTreeStore() { unmap(); }

void TileTreeStore::unmap() const {
  if (mapped_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
}

void TileTreeStore::reload(std::uint64_t size, const std::optional<Hash>& root) {
  const TileHashReader tiles(*directory_, size);
  if (root && tree_hash(size, tiles) != *root) {
    throw Error("The tiles do not reproduce the root of the signed checkpoint of " +
                std::to_string(size) + " records at path " +
                debug_quote(directory_->path_of("tile")));
  }
  unmap();
  memory_levels_.clear();
  size_ = size;
  flushed_size_ = size;
  edge_.assign(static_cast<std::size_t>(edge_levels(size)) + 1, {});
  for (std::size_t level = 0; level < edge_.size(); ++level) {
    edge_[level] = tiles.edge(static_cast<int>(level));
  }
  edge_entries_ = tiles.edge_entries();
  unwritten_.clear();
  unflushed_files_.clear();
  unflushed_directories_.clear();
  completed_.clear();

  // The linear file must hold exactly the stored hashes of this tree, and its
  // right edge must agree with the tiles; else it is made again from them.
  const std::uint64_t count = stored_hash_count(size);
  if (count == 0 && !hashes_file_) {
    // Nothing to hold yet: the file is made by the first write.
    written_ = 0;
    return;
  }
  open_hashes_file();
  written_ = std::min(hashes_file_->size() / HASH_SIZE, count);
  if (written_ == count && size > 0) {
    std::vector<std::uint64_t> edge_indexes;
    for (std::uint64_t i = count - std::min<std::uint64_t>(count, 64); i < count; ++i) {
      edge_indexes.push_back(i);
    }
    if (read_hashes(edge_indexes) != tiles.read_hashes(edge_indexes) ||
        tree_hash(size, *this) != tree_hash(size, tiles)) {
      written_ = 0;
    }
  }
  hashes_file_->truncate(written_ * HASH_SIZE);
  unmap();  // a mapping beyond the file's end would fault
  for (std::uint64_t first = written_; first < count;) {
    std::vector<std::uint64_t> indexes;
    for (std::uint64_t i = first; i < count && indexes.size() < RECORDS_PER_READ; ++i) {
      indexes.push_back(i);
    }
    unwritten_ = tiles.read_hashes(indexes);
    write_hashes();
    first = written_;
  }
  if (!unflushed_files_.empty() || written_ != hashes_file_->size() / HASH_SIZE) {
    hashes_file_->sync_data();
  }
  unflushed_files_.clear();
}

void TileTreeStore::open_hashes_file() {
  if (hashes_file_) return;
  hashes_file_.emplace(
      directory_->open_or_create(TREE_HASHES_FILE_NAME, PRIVATE_FILE_MODE, "tree hashes").file);
}

void TileTreeStore::write_hashes() {
  if (unwritten_.empty()) return;
  if (!hashes_file_) {
    open_hashes_file();
    hashes_file_->truncate(0);
  }
  hashes_file_->write_all_at(unwritten_.data(), unwritten_.size() * HASH_SIZE,
                             written_ * HASH_SIZE);
  written_ += unwritten_.size();
  unwritten_.clear();
  unflushed_files_.push_back(TREE_HASHES_FILE_NAME);
}

const std::uint8_t* TileTreeStore::mapped_hash(std::uint64_t index) const {
  if ((index + 1) * HASH_SIZE > mapped_size_) {
    // Reads come straight from the mapped file.
    unmap();
    void* map =
        ::mmap(nullptr, written_ * HASH_SIZE, PROT_READ, MAP_SHARED, hashes_file_->descriptor(), 0);
    if (map == MAP_FAILED) throw os_error_at(errno, directory_->path_of(TREE_HASHES_FILE_NAME));
    mapped_ = static_cast<const std::uint8_t*>(map);
    mapped_size_ = written_ * HASH_SIZE;
  }
  return mapped_ + index * HASH_SIZE;
}

Hash TileTreeStore::read_hash(std::uint64_t index) const {
  Hash hash;
  if (index >= written_) {
    if (index - written_ >= unwritten_.size()) {
      throw Error("Stored hash " + std::to_string(index) + " is beyond the tree of " +
                  std::to_string(size_) + " records");
    }
    hash = unwritten_[static_cast<std::size_t>(index - written_)];
  } else {
    std::memcpy(hash.data(), mapped_hash(index), HASH_SIZE);
  }
  return hash;
}

std::vector<Hash> TileTreeStore::read_hashes(std::span<const std::uint64_t> indexes) const {
  std::vector<Hash> hashes(indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) hashes[i] = read_hash(indexes[i]);
  return hashes;
}

void TileTreeStore::fill_memory_levels() const {
  // Stored hashes never change: each level is extended by the hashes written
  // since it was last filled, in one pass over the file for all levels.
  for (int level = PROOF_MEMORY_LEVEL; stored_hash_index(level, 0) < written_; ++level) {
    const auto slot = static_cast<std::size_t>(level - PROOF_MEMORY_LEVEL);
    if (memory_levels_.size() <= slot) memory_levels_.resize(slot + 1);
    std::vector<Hash>& hashes = memory_levels_[slot];
    for (std::uint64_t n = hashes.size();; ++n) {
      const std::uint64_t index = stored_hash_index(level, n);
      if (index >= written_) break;
      hashes.emplace_back();
      std::memcpy(hashes.back().data(), mapped_hash(index), HASH_SIZE);
    }
  }
}

std::vector<Hash> TileTreeStore::read_proof_hashes(std::span<const std::uint64_t> indexes) const {
  std::vector<Hash> hashes(indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const std::uint64_t index = indexes[i];
    const StoredHashPosition at =
        index < written_ ? split_stored_hash_index(index) : StoredHashPosition{};
    if (at.level < PROOF_MEMORY_LEVEL) {
      hashes[i] = read_hash(index);
      continue;
    }
    const auto slot = static_cast<std::size_t>(at.level - PROOF_MEMORY_LEVEL);
    if (slot >= memory_levels_.size() || at.n >= memory_levels_[slot].size()) {
      fill_memory_levels();
    }
    const std::vector<Hash>& level = memory_levels_[slot];
    hashes[i] = level[static_cast<std::size_t>(at.n)];
  }
  return hashes;
}

void TileTreeStore::write_file(const std::string& relative, const std::string& bytes) {
  const std::string directory = parent_of(relative);
  if (!known_directories_.contains(directory)) {
    directory_->make_directories(directory, PUBLISHED_DIRECTORY_MODE);
    known_directories_.insert(directory);
  }
  ArchiveDirectory::Opened opened =
      directory_->open_or_create(relative, PUBLISHED_FILE_MODE, "tile");
  // Cutting a new, empty file would make the file system treat it as a file
  // being replaced and start writing it back at its close.
  if (!opened.created) opened.file.truncate(0);
  opened.file.write_all_at(bytes.data(), bytes.size(), 0);
  unflushed_files_.push_back(relative);
  if (opened.created) unflushed_directories_.insert(directory);
}

void TileTreeStore::append(std::span<const RecordBytes> records) {
  for (const RecordBytes& record : records) {
    // The leaf hash, then the hash of each complete subtree the leaf closes,
    // lowest first (one per trailing one bit of size_): the left half of each
    // is the latest stored hash of its level.
    const std::size_t first = unwritten_.size();
    const int closed = std::countr_zero(size_ + 1);
    Hash hash = leaf_hash(record.data(), record.size());
    unwritten_.push_back(hash);
    for (int level = 0; level < closed; ++level) {
      hash = node_hash(read_hash(stored_hash_index(level, (size_ >> level) - 1)), hash);
      unwritten_.push_back(hash);
    }
    append_entry(edge_entries_, record);
    ++size_;
    // Level L of the tiles holds the stored hashes of level 8L; the hash that
    // closes a tile of level L is the one of level 8(L + 1).
    for (std::size_t level = 0; TILE_HEIGHT * level <= static_cast<std::size_t>(closed); ++level) {
      if (edge_.size() <= level) edge_.resize(level + 1);
      std::vector<Hash>& hashes = edge_[level];
      hashes.push_back(unwritten_[first + TILE_HEIGHT * level]);
      if (hashes.size() < TILE_WIDTH) continue;
      const Tile full{static_cast<int>(level),
                      ((size_ >> (TILE_HEIGHT * level)) >> TILE_HEIGHT) - 1, TILE_WIDTH};
      write_file(tile_path(full), hashes_bytes(hashes, TILE_WIDTH));
      completed_.emplace_back(full, false);
      hashes.clear();
      if (level == 0) {
        write_file(entries_path(full), edge_entries_);
        completed_.emplace_back(full, true);
        edge_entries_.clear();
      }
    }
    if (unwritten_.size() >= RECORDS_PER_READ) write_hashes();
  }
}

void TileTreeStore::flush() {
  if (flushed_size_ != size_) {
    for (int level = 0; level < edge_levels(size_); ++level) {
      const Tile tile = edge_tile(level, size_);
      // A partial tile changes only when its width does.
      if (tile.width == 0 || edge_tile(level, flushed_size_) == tile) continue;
      write_file(tile_path(tile), hashes_bytes(edge_[static_cast<std::size_t>(level)], tile.width));
    }
    const Tile entries = edge_tile(0, size_);
    if (entries.width > 0) write_file(entries_path(entries), edge_entries_);
  }
  write_hashes();
  if (unflushed_files_.size() > FILES_FLUSHED_ONE_BY_ONE) {
    // The first pass over a long log writes thousands of tiles: one flush of
    // the file system holding them costs less than one flush per file.
    if (::syncfs(directory_->descriptor()) != 0) throw os_error_at(errno, directory_->path());
  } else {
    for (const std::string& relative : unflushed_files_) {
      if (relative == TREE_HASHES_FILE_NAME) {
        hashes_file_->sync_data();
      } else {
        directory_->open_file(relative, File::Mode::Read, "tile").sync_data();
      }
    }
    for (const std::string& relative : unflushed_directories_) {
      directory_->sync_directory(relative);
    }
  }
  unflushed_files_.clear();
  unflushed_directories_.clear();
  flushed_size_ = size_;
}

void TileTreeStore::publish(const SignedCheckpoint& checkpoint) {
  directory_->replace_file(CHECKPOINT_FILE_NAME, checkpoint.note, PUBLISHED_FILE_MODE);
  // Partial tiles go once the full tile at their place is durable and a
  // checkpoint beyond them is published.
  for (const auto& [tile, entries] : completed_) {
    const std::string partials = (entries ? entries_path(tile) : tile_path(tile)) + ".p";
    if (!directory_->status(partials)) continue;
    for (int width = 1; width < TILE_WIDTH; ++width) {
      directory_->remove_file(partials + "/" + std::to_string(width));
    }
    directory_->remove_empty_directory(partials);
  }
  completed_.clear();
}

// ---------------------------------------------------------------------------
// DirectoryLog

namespace {

NoteVerifier verifier_of(const TransparencyLog& log) {
  return parse_verifier_key(log.verifier_key());
}

// The checkpoint in the directory, opened under the log's key; nothing when
// there is none. Throws Error saying what is wrong with one that does not open.
std::optional<SignedCheckpoint> read_checkpoint(const ArchiveDirectory& directory,
                                                const NoteVerifier& verifier) {
  if (!directory.status(CHECKPOINT_FILE_NAME)) return std::nullopt;
  std::optional<std::string> note = read_whole(directory, CHECKPOINT_FILE_NAME);
  if (!note) return std::nullopt;
  const std::string path = debug_quote(directory.path_of(CHECKPOINT_FILE_NAME));
  const NoteVerdict verdict = open_note(*note, verifier);
  if (!verdict.valid) {
    throw Error("The checkpoint is not signed by this archive's log key (TALVENMAR_LOG_ORIGIN " +
                debug_quote(verifier.name) + " and TALVENMAR_LOG_SIGNING_SEED): " + verdict.reason +
                " at path " + path);
  }
  SignedCheckpoint signed_checkpoint;
  try {
    signed_checkpoint.checkpoint = parse_checkpoint_text(verdict.text);
  } catch (const Error& error) {
    throw Error("The checkpoint is malformed: " + error.message() + " at path " + path);
  }
  if (signed_checkpoint.checkpoint.origin != verifier.name) {
    throw Error("The checkpoint names the origin " +
                debug_quote(signed_checkpoint.checkpoint.origin) + ", not TALVENMAR_LOG_ORIGIN " +
                debug_quote(verifier.name) + " at path " + path);
  }
  signed_checkpoint.note = std::move(*note);
  return signed_checkpoint;
}

// The writers' lock, held until the file is dropped.
File lock_writers(const ArchiveDirectory& directory) {
  ArchiveDirectory::Opened opened =
      directory.open_or_create(CHECKPOINT_LOCK_FILE_NAME, PRIVATE_FILE_MODE, "checkpoint lock");
  opened.file.lock(LOCK_EX);
  return std::move(opened.file);
}

File open_log(const ArchiveDirectory& directory) {
  return directory.open_file(LOG_FILE_NAME, File::Mode::Read, "chronicle log");
}

RecordBytes read_record(const File& log, std::uint64_t index) {
  RecordBytes record;
  log.read_exact_at(record.data(), RECORD_SIZE, index * RECORD_SIZE);
  return record;
}

// Checks, in a few reads at the right edge, that the log still holds the tree
// `checkpoint` signed and that the tiles reproduce its root.
void check_against_log(const ArchiveDirectory& directory, const Checkpoint& checkpoint) {
  const std::string log_path = debug_quote(directory.path_of(LOG_FILE_NAME));
  int error = 0;
  std::optional<File> log = directory.open_file(LOG_FILE_NAME, File::Mode::Read, error);
  if (!log && error != ENOENT) throw os_error_at(error, directory.path_of(LOG_FILE_NAME));
  const std::uint64_t whole = log ? log->size() / RECORD_SIZE : 0;
  if (whole < checkpoint.size) {
    throw Error("The log holds " + std::to_string(whole) + " whole records, fewer than the " +
                std::to_string(checkpoint.size) +
                " of the signed checkpoint: it was cut or damaged at path " + log_path);
  }
  const TileHashReader tiles(directory, checkpoint.size);
  if (tree_hash(checkpoint.size, tiles) != checkpoint.root) {
    throw Error("The tiles do not reproduce the root of the signed checkpoint of " +
                std::to_string(checkpoint.size) + " records at path " +
                debug_quote(directory.path_of("tile")));
  }
  if (checkpoint.size == 0) return;
  const std::uint64_t last = checkpoint.size - 1;
  const RecordBytes record = read_record(*log, last);
  const std::uint64_t index = stored_hash_index(0, last);
  if (tiles.read_hashes(std::span(&index, 1)).front() != leaf_hash(record.data(), record.size())) {
    throw Error("Record #" + std::to_string(last) + " differs from the signed checkpoint at path " +
                log_path);
  }
}

}  // namespace

DirectoryLog::DirectoryLog(std::shared_ptr<const ArchiveDirectory> directory,
                           const LogIdentity& identity)
    : directory_(std::move(directory)) {
  auto store = std::make_unique<TileTreeStore>(directory_);
  store_ = store.get();
  log_ = std::make_unique<TransparencyLog>(std::move(store), identity);
  // A directory without a checkpoint is left as it is until the first publish.
  std::optional<File> lock;
  if (directory_->status(CHECKPOINT_FILE_NAME)) lock.emplace(lock_writers(*directory_));
  std::optional<SignedCheckpoint> found = read_checkpoint(*directory_, verifier_of(*log_));
  if (found) {
    check_against_log(*directory_, found->checkpoint);
    store_->reload(found->checkpoint.size);
    log_->adopt(std::move(*found));
  } else {
    store_->reload(0);
  }
  last_publish_ = std::chrono::steady_clock::now();
}

std::uint64_t DirectoryLog::durable_records(std::optional<File>& log) const {
  int error = 0;
  log = directory_->open_file(LOG_FILE_NAME, File::Mode::Read, error);
  if (!log) {
    if (error == ENOENT) return 0;
    throw os_error_at(error, directory_->path_of(LOG_FILE_NAME));
  }
  // No append is under way while the shared lock is held, so every whole
  // record below the length read then was flushed, or is flushed here.
  log->lock(LOCK_SH);
  const std::uint64_t records = log->size() / RECORD_SIZE;
  log->lock(LOCK_UN);
  log->sync_data();
  return records;
}

const SignedCheckpoint& DirectoryLog::publish() {
  const File lock = lock_writers(*directory_);

  // Another writer may have published beyond what this one knows; a
  // checkpoint removed or replaced by another story meanwhile stops it.
  std::optional<SignedCheckpoint> found = read_checkpoint(*directory_, verifier_of(*log_));
  const std::optional<SignedCheckpoint>& latest = log_->latest();
  const std::uint64_t known = latest ? latest->checkpoint.size : 0;
  const std::string checkpoint_path = debug_quote(directory_->path_of(CHECKPOINT_FILE_NAME));
  if (latest && (!found || found->checkpoint.size < known ||
                 (found->checkpoint.size == known && found->note != latest->note))) {
    throw Error("The checkpoint of " + std::to_string(known) +
                " records was removed or replaced by another at path " + checkpoint_path);
  }
  if (found && (!latest || found->checkpoint.size > known)) {
    store_->reload(found->checkpoint.size, found->checkpoint.root);
    if (known > 0 &&
        !check_tree(log_->consistency(known, found->checkpoint.size), found->checkpoint.size,
                    found->checkpoint.root, known, latest->checkpoint.root)) {
      throw Error("The checkpoint of " + std::to_string(found->checkpoint.size) +
                  " records does not extend the one of " + std::to_string(known) +
                  " records at path " + checkpoint_path);
    }
    log_->adopt(std::move(*found));
  }

  std::optional<File> log;
  const std::uint64_t durable = durable_records(log);
  if (durable < store_->size()) {
    throw Error("The log holds " + std::to_string(durable) + " whole records, fewer than the " +
                std::to_string(store_->size()) + " of its tree: it was cut or damaged at path " +
                debug_quote(directory_->path_of(LOG_FILE_NAME)));
  }
  if (durable > store_->size()) {
    std::vector<RecordBytes> records;
    while (store_->size() < durable) {
      const std::uint64_t first = store_->size();
      const std::uint64_t count = std::min<std::uint64_t>(durable - first, RECORDS_PER_READ);
      records.resize(static_cast<std::size_t>(count));
      log->read_exact_at(records.data(), count * RECORD_SIZE, first * RECORD_SIZE);
      store_->append(records);
    }
  }
  waiting_ = false;
  last_publish_ = std::chrono::steady_clock::now();
  // Signs (after the store's flush) only when the tree grew.
  return log_->checkpoint();
}

const SignedCheckpoint& DirectoryLog::current() {
  if (log_->latest()) {
    int error = 0;
    std::optional<File> log = directory_->open_file(LOG_FILE_NAME, File::Mode::Read, error);
    if (log && log->size() / RECORD_SIZE == log_->latest()->checkpoint.size) {
      return *log_->latest();
    }
  }
  return publish();
}

void DirectoryLog::appended() {
  waiting_ = true;
  tick();
}

void DirectoryLog::tick() {
  if (!waiting_ || std::chrono::steady_clock::now() - last_publish_ < PUBLISH_INTERVAL) return;
  try {
    publish();
  } catch (const Error&) {
    // The records are in the log, which stays the truth; the publish is tried
    // again after another interval, and a checkpoint asked for meanwhile
    // reports the failure.
    last_publish_ = std::chrono::steady_clock::now();
  }
}

std::optional<std::chrono::milliseconds> DirectoryLog::time_to_tick() const {
  if (!waiting_) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - last_publish_);
  return elapsed >= PUBLISH_INTERVAL ? std::chrono::milliseconds(0) : PUBLISH_INTERVAL - elapsed;
}

void DirectoryLog::finish() {
  if (!waiting_) return;
  try {
    publish();
  } catch (const Error&) {
    // The records are durable in the log; the next writer's mount publishes
    // them (a full disk, a file size limit).
  }
}

// ---------------------------------------------------------------------------
// verify

namespace {

// Whether `error` is a tile that is missing or of the wrong size (read_tile's
// own failures), rather than one this process may not read: another user's
// archive whose tiles are private says nothing about them.
bool names_a_damaged_tile(const Error& error) { return error.message().starts_with("Tile "); }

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
