#include "evidence/tile_tree_store.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {

namespace {

// Beyond this many files a flush forces the whole file system at once.
constexpr std::size_t FILES_FLUSHED_ONE_BY_ONE = 32;

std::string parent_of(const std::string& relative) {
  return relative.substr(0, relative.rfind('/'));
}

}  // namespace

TileTreeStore::TileTreeStore(std::shared_ptr<const ArchiveDirectory> directory)
    : directory_(std::move(directory)) {}

TileTreeStore::~TileTreeStore() { unmap(); }

void TileTreeStore::unmap() const {
  if (mapped_ != nullptr) ::munmap(const_cast<std::uint8_t*>(mapped_), mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
}

void TileTreeStore::reload(std::uint64_t size, const std::optional<Hash>& root,
                           HashesFile hashes_file) {
  const TileHashReader tiles(*directory_, size);
  if (root && tree_hash(size, tiles) != *root) {
    throw Error(ErrorKind::Damaged,
                "The tiles do not reproduce the root of the signed checkpoint of " +
                    std::to_string(size) + " records at path " +
                    debug_quote(directory_->path_of("tile")));
  }
  unmap();
  memory_levels_.clear();
  broken_.reset();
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
  written_ =
      hashes_file == HashesFile::Rewrite ? 0 : std::min(hashes_file_->size() / HASH_SIZE, count);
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
  // The file is never cut: another writer may have it mapped, and a read
  // through a mapping beyond the end of its file faults. Hashes past written_
  // are never read, and are written over as the tree grows.
  const std::uint64_t length = hashes_file_->size();
  for (std::uint64_t first = written_; first < count;) {
    std::vector<std::uint64_t> indexes;
    for (std::uint64_t i = first; i < count && indexes.size() < RECORDS_PER_READ; ++i) {
      indexes.push_back(i);
    }
    unwritten_ = tiles.read_hashes(indexes);
    write_hashes();
    first = written_;
  }
  if (!unflushed_files_.empty() || length < written_ * HASH_SIZE) hashes_file_->sync_data();
  unflushed_files_.clear();
}

void TileTreeStore::open_hashes_file() {
  if (hashes_file_) return;
  ArchiveDirectory::Opened opened =
      directory_->open_or_create(TREE_HASHES_FILE_NAME, PRIVATE_FILE_MODE, TREE_HASHES_WHAT);
  if (!opened.created) {
    require_trusted(opened.file.status(), TREE_HASHES_WHAT,
                    directory_->path_of(TREE_HASHES_FILE_NAME), true);
  }
  hashes_file_.emplace(std::move(opened.file));
}

void TileTreeStore::require_written_hashes() const {
  if (!hashes_file_ || written_ == 0) return;
  const std::uint64_t length = hashes_file_->size();
  if (length < written_ * HASH_SIZE) {
    throw Error(ErrorKind::Damaged,
                "The tree hashes file holds " + std::to_string(length) + " bytes, fewer than the " +
                    std::to_string(written_ * HASH_SIZE) + " written to it: it was cut at path " +
                    debug_quote(directory_->path_of(TREE_HASHES_FILE_NAME)));
  }
}

void TileTreeStore::write_hashes() {
  if (unwritten_.empty()) return;
  open_hashes_file();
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
      throw Error(ErrorKind::NotFound, "Stored hash " + std::to_string(index) +
                                           " is beyond the tree of " + std::to_string(size_) +
                                           " records");
    }
    hash = unwritten_[static_cast<std::size_t>(index - written_)];
  } else {
    std::memcpy(hash.data(), mapped_hash(index), HASH_SIZE);
  }
  return hash;
}

std::vector<Hash> TileTreeStore::read_hashes(std::span<const std::uint64_t> indexes) const {
  require_written_hashes();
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
  require_written_hashes();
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
  if (conflict_) throw *conflict_;
  const std::string directory = parent_of(relative);
  if (!known_directories_.contains(directory)) {
    directory_->make_directories(directory, PUBLISHED_DIRECTORY_MODE);
    known_directories_.insert(directory);
  }
  ArchiveDirectory::Opened opened =
      directory_->open_or_create(relative, PUBLISHED_FILE_MODE, "tile");
  if (!opened.created) {
    // Written before from the same records (by another writer, or by a run
    // that ended before its checkpoint), or cut short by a write that did
    // not finish; as long and different, it shows what was published from
    // other records, which a tile client may have read: it is kept, and
    // nothing more is published.
    std::string found(bytes.size() + 1, '\0');
    found.resize(opened.file.read_at_most(found.data(), found.size(), 0));
    if (found == bytes) {
      unflushed_files_.push_back(relative);
      return;
    }
    if (found.size() == bytes.size()) {
      conflict_ = Error(ErrorKind::Damaged,
                        "Tile " + relative +
                            " already holds other bytes than the log's records make, and "
                            "published tiles never change at path " +
                            debug_quote(directory_->path_of(relative)));
      throw *conflict_;
    }
    // Cutting a new, empty file would make the file system treat it as a
    // file being replaced and start writing it back at its close.
    opened.file.truncate(0);
  }
  opened.file.write_all_at(bytes.data(), bytes.size(), 0);
  unflushed_files_.push_back(relative);
  if (opened.created) unflushed_directories_.insert(directory);
}

void TileTreeStore::append(std::span<const RecordBytes> records) {
  if (conflict_) throw *conflict_;
  if (broken_) throw *broken_;
  try {
    append_records(records);
  } catch (const Error& error) {
    if (!conflict_) broken_ = error;
    throw;
  }
}

void TileTreeStore::append_records(std::span<const RecordBytes> records) {
  require_written_hashes();
  for (const RecordBytes& record : records) {
    // The leaf hash, then the hash of each complete subtree the leaf closes,
    // lowest first (one per trailing one bit of size_): the left half of each
    // is the latest stored hash of its level.
    const std::size_t first = unwritten_.size();
    const int closed = add_stored_hashes(
        size_, leaf_hash(record.data(), record.size()),
        [this](std::uint64_t index) { return read_hash(index); },
        [this](const Hash& hash) { unwritten_.push_back(hash); });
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
  if (conflict_) throw *conflict_;
  if (broken_) throw *broken_;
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
  static const std::vector<std::string> widths = [] {
    std::vector<std::string> names;
    for (int width = 1; width < TILE_WIDTH; ++width) names.push_back(std::to_string(width));
    return names;
  }();
  for (const auto& [tile, entries] : completed_) {
    const std::string partials = (entries ? entries_path(tile) : tile_path(tile)) + ".p";
    if (directory_->remove_files_in(partials, widths)) directory_->remove_empty_directory(partials);
  }
  completed_.clear();
}

}  // namespace talvenmar
