// The Merkle tree over the chronicle's records, as RFC 9162 section 2.1 hashes
// and proves it, and its storage as tiles of 256 hashes. Pure functions: every
// stored hash they need is read through a HashReader, so the same math serves a
// tree kept in memory and one kept in tile files.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace talvenmar {

using Hash = Digest;
inline constexpr std::size_t HASH_SIZE = DIGEST_SIZE;

// SHA-256(0x00 || leaf).
Hash leaf_hash(std::string_view leaf);
Hash leaf_hash(const std::uint8_t* leaf, std::size_t size);
// SHA-256(0x01 || left || right).
Hash node_hash(const Hash& left, const Hash& right);
// The root of the tree of no leaves: SHA-256 of nothing.
Hash empty_tree_hash();

// Where the stored hashes of a tree live. The hash of the complete subtree of
// 2^level leaves starting at leaf n * 2^level is stored once, at the linear
// index stored_hash_index(level, n); the hashes of a tree of s leaves are the
// indexes below stored_hash_count(s). Appending leaf n stores the hashes that
// add_stored_hashes(n, ...) adds, at the next indexes in order.
class HashReader {
 public:
  virtual ~HashReader() = default;
  // The hashes at `indexes`, in the same order, one per index. Throws Error when
  // one cannot be read.
  virtual std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const = 0;
};

// A reader over a vector of every stored hash, index for index.
class VectorHashReader final : public HashReader {
 public:
  explicit VectorHashReader(const std::vector<Hash>& hashes) : hashes_(hashes) {}
  std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override;

 private:
  const std::vector<Hash>& hashes_;
};

std::uint64_t stored_hash_index(int level, std::uint64_t n);
struct StoredHashPosition {
  int level = 0;
  std::uint64_t n = 0;
  bool operator==(const StoredHashPosition&) const = default;
};
StoredHashPosition split_stored_hash_index(std::uint64_t index);
// The number of stored hashes of a tree of n leaves.
std::uint64_t stored_hash_count(std::uint64_t n);

// The hashes that leaf n (with n leaves before it) adds to storage, handed
// to `add` in order: its leaf hash `leaf`, then the hash of each complete
// subtree it closes, lowest first (one per trailing one bit of n). The left
// half of each is an earlier stored hash, which `stored(index)` answers (an
// index below stored_hash_count(n)). Answers the count of subtrees closed.
template <typename Stored, typename Add>
int add_stored_hashes(std::uint64_t n, Hash leaf, Stored&& stored, Add&& add) {
  const int closed = std::countr_zero(n + 1);
  add(leaf);
  for (int level = 0; level < closed; ++level) {
    leaf = node_hash(stored(stored_hash_index(level, (n >> level) - 1)), leaf);
    add(leaf);
  }
  return closed;
}

// The root of the tree of the first n leaves (the empty tree's for 0).
Hash tree_hash(std::uint64_t n, const HashReader& reader);

// The inclusion proof of leaf `index` in the tree of `tree_size` leaves: the
// audit path from the leaf's sibling up to the root's child. Throws Error when
// index >= tree_size.
std::vector<Hash> prove_record(std::uint64_t tree_size, std::uint64_t index,
                               const HashReader& reader);
// Whether `proof` leads from `leaf` at `index` to `root` of a tree of
// `tree_size` leaves.
bool check_record(std::span<const Hash> proof, std::uint64_t tree_size, const Hash& root,
                  std::uint64_t index, const Hash& leaf);

// The consistency proof from the tree of `old_size` leaves to the tree of
// `new_size` leaves: empty when old_size is 0 or equals new_size. Throws Error
// when old_size > new_size.
std::vector<Hash> prove_tree(std::uint64_t new_size, std::uint64_t old_size,
                             const HashReader& reader);
// Whether `proof` shows that the tree of `old_size` leaves with `old_root` is
// a prefix of the tree of `new_size` leaves with `new_root`. For old_size 0 the
// proof must be empty (every tree extends the empty one); for equal sizes it
// must be empty and the roots equal.
bool check_tree(std::span<const Hash> proof, std::uint64_t new_size, const Hash& new_root,
                std::uint64_t old_size, const Hash& old_root);

// Tiles: the stored hashes grouped 256 to a tile. A tile of level L holds hashes
// of level 8L: hash i of tile n covers leaves (256n + i) * 256^L up to
// (256n + i + 1) * 256^L. A full tile has width 256; a partial one fewer.
inline constexpr int TILE_HEIGHT = 8;
inline constexpr int TILE_WIDTH = 1 << TILE_HEIGHT;
inline constexpr std::size_t FULL_TILE_BYTES = TILE_WIDTH * HASH_SIZE;

struct Tile {
  int level = 0;           // 0 to 63
  std::uint64_t n = 0;     // the tile's index in its level
  int width = TILE_WIDTH;  // 1 to 256 hashes
  bool operator==(const Tile&) const = default;
};

// The smallest tile that holds the stored hash at `index` (a hash of a level
// between two tile levels is computed from the tile below it).
Tile tile_for_index(std::uint64_t index);
// The stored hash at `index` from the bytes of `tile`, which must hold it
// (tile_for_index(index) or a wider tile of the same coordinates). Throws
// Error when the bytes are not tile.width hashes or the tile does not hold it.
Hash hash_from_tile(const Tile& tile, std::string_view data, std::uint64_t index);
// The tiles whose content changes when the tree grows from old_size to
// new_size leaves, lowest level first, each with its width at new_size: the
// files a store writes to publish the tree of new_size.
std::vector<Tile> new_tiles(std::uint64_t old_size, std::uint64_t new_size);
// The hash tiles a tree of `size` leaves has at its right edge: at each level,
// the partial tile (when its width is not 0) or else nothing.
std::vector<Tile> partial_tiles(std::uint64_t size);

// "tile/<L>/<N>" for a full tile, "tile/<L>/<N>.p/<W>" for a partial one; N in
// groups of three digits, each but the last prefixed with "x".
std::string tile_path(const Tile& tile);
// "tile/entries/<N>" or "tile/entries/<N>.p/<W>": the entries of the level-0
// tile `tile`.
std::string entries_path(const Tile& tile);
// The tile a hash-tile path names, or nothing for any other text.
std::optional<Tile> parse_tile_path(std::string_view path);

// An entry bundle: each entry as a big-endian 2-byte length and its bytes.
void append_bundle_entry(std::string& bundle, std::string_view entry);
// The entries of a bundle; throws Error when one is cut short.
std::vector<std::string_view> split_entry_bundle(std::string_view bundle);

}  // namespace talvenmar
