/*
 * Grows the tree of a log's records one record at a time: add() hashes each record and merges
 * complete subtrees on a stack, made() hands every new node to the sink and gathers tile-level
 * hashes until a tile fills, and finish() then hands out the partial tiles at the right edge.
 */
#include "evidence/record_tree.hpp"

#include <cstring>

namespace talvenmar {

void RecordTree::add(std::uint64_t index, const std::uint8_t* record) {
  Hash hash = leaf_hash(record, RECORD_SIZE);
  made(0, index, hash);
  RecordBytes bytes;
  std::memcpy(bytes.data(), record, RECORD_SIZE);
  append_entry(bundle_, bytes);
  if (bundle_.size() == ENTRY_BUNDLE_MAX_BYTES) {
    sink_.tile({{0, index >> TILE_HEIGHT, TILE_WIDTH}, true}, bundle_);
    bundle_.clear();
  }
  // Each complete subtree the leaf closes: its left half is the latest
  // subtree of the level below.
  int level = 0;
  // For example, adding record 3 over the stack [(h01,1),(h2,0)] makes h23 at (1,1), then h0123 at
  // (2,0), leaving [(h0123,2)].
  while (!stack_.empty() && stack_.back().second == level) {
    hash = node_hash(stack_.back().first, hash);
    stack_.pop_back();
    ++level;
    made(level, index >> level, hash);
  }
  stack_.emplace_back(hash, level);
}

void RecordTree::made(int level, std::uint64_t n, const Hash& hash) {
  sink_.stored(hash);
  // Only levels that are multiples of TILE_HEIGHT go into tiles; tile level L holds tree level
  // L*TILE_HEIGHT.
  if (level % TILE_HEIGHT != 0) return;
  const auto tile_level = static_cast<std::size_t>(level / TILE_HEIGHT);
  if (tile_hashes_.size() <= tile_level) tile_hashes_.resize(tile_level + 1);
  std::vector<Hash>& hashes = tile_hashes_[tile_level];
  hashes.push_back(hash);
  if (hashes.size() < TILE_WIDTH) return;
  sink_.tile({{static_cast<int>(tile_level), n >> TILE_HEIGHT, TILE_WIDTH}, false},
             hashes_bytes(hashes, TILE_WIDTH));
  hashes.clear();
}

void RecordTree::finish() {
  for (int level = 0; level < edge_levels(size_); ++level) {
    const Tile tile = edge_tile(level, size_);
    if (tile.width == 0) continue;
    const std::vector<Hash>& hashes = tile_hashes_[static_cast<std::size_t>(level)];
    sink_.tile({tile, false}, hashes_bytes(hashes, hashes.size()));
  }
  const Tile entries = edge_tile(0, size_);
  if (entries.width > 0) sink_.tile({entries, true}, bundle_);
}

Hash RecordTree::root() const {
  if (stack_.empty()) return empty_tree_hash();
  Hash hash = stack_.back().first;
  // Folds right to left: the stack [(A,2),(B,0)] of five records gives node_hash(A, B).
  for (std::size_t i = stack_.size() - 1; i-- > 0;) hash = node_hash(stack_[i].first, hash);
  return hash;
}

Hash make_record_tree(const File& log, std::uint64_t size, RecordTree::Sink& sink) {
  RecordTree tree(size, sink);
  SequentialReader reader(log, size * RECORD_SIZE, RECORD_SIZE);
  std::uint64_t index = 0;
  for (std::span<const std::uint8_t> piece = reader.next(); !piece.empty(); piece = reader.next()) {
    // The index runs on across pieces, so each record gets its position in the log.
    for (std::size_t offset = 0; offset < piece.size(); offset += RECORD_SIZE, ++index) {
      tree.add(index, piece.data() + offset);
    }
  }
  tree.finish();
  return tree.root();
}

}  // namespace talvenmar
