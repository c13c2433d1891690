/*
 * Checks the Merkle tree code: roots, the flat numbering of stored hashes, inclusion and
 * consistency proofs, tile paths and tile contents, and entry bundles. StoredTree builds a tree
 * the way a store does, passing each leaf to add_stored_hashes, which reads earlier hashes by
 * index and appends new ones to one flat vector. A VectorHashReader over that vector then feeds
 * tree_hash, prove_record and prove_tree. Results are checked against fixed roots for eight
 * reference leaves and, for larger trees, against reference_root, a direct recursive computation.
 * spoiled makes one-change variants of a proof, and every one of them must fail to verify.
 */
#include "proofs/merkle_tree.hpp"

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

// The eight leaves of the reference trees, and the roots of their first 1 to 8.
const std::vector<std::string> REFERENCE_LEAVES = {
    "",
    "00",
    "10",
    "2021",
    "3031",
    "40414243",
    "5051525354555657",
    "606162636465666768696a6b6c6d6e6f",
};
const std::vector<std::string> REFERENCE_ROOTS = {
    "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
    "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
    "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
    "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
    "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
    "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
    "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
    "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
};

// Comparing as hex text makes a failing EXPECT print readable hashes.
std::string hex(const Hash& hash) { return to_hex(hash.data(), hash.size()); }

// A tree built leaf by leaf, the way a store builds it.
struct StoredTree {
  // The leaf contents in order, kept for reference_root.
  std::vector<std::string> leaves;
  // Every stored hash in the order the appends wrote them, indexed as stored_hash_index numbers
  // them.
  std::vector<Hash> hashes;

  // The index passed is leaves.size() before the push, which is the new leaf's own index. The read
  // callback sees only hashes already stored, and the write callback appends.
  void add(const std::string& leaf) {
    add_stored_hashes(
        leaves.size(), leaf_hash(leaf), [this](std::uint64_t index) { return hashes[index]; },
        [this](const Hash& hash) { hashes.push_back(hash); });
    leaves.push_back(leaf);
  }
  VectorHashReader reader() const { return VectorHashReader(hashes); }
};

StoredTree reference_tree() {
  StoredTree tree;
  // The reference leaves are hex text and are decoded to bytes, the first being an empty leaf.
  for (const std::string& leaf : REFERENCE_LEAVES) tree.add(decode_hex(leaf));
  return tree;
}

StoredTree numbered_tree(std::uint64_t size) {
  StoredTree tree;
  // Leaves are "leaf 0", "leaf 1" and so on, all distinct.
  for (std::uint64_t i = 0; i < size; ++i) tree.add("leaf " + std::to_string(i));
  return tree;
}

// MTH straight from its recursive definition, for trees the tables do not cover.
Hash reference_root(const std::vector<std::string>& leaves, std::size_t lo, std::size_t hi) {
  // Covers the half-open range [lo, hi), which must be non-empty.
  if (hi - lo == 1) return leaf_hash(leaves[lo]);
  // k becomes the largest power of two strictly below the range's length. For 5 leaves k goes 1,
  // 2, 4, giving a split of 4 + 1. For 4 leaves it stops at 2, giving 2 + 2.
  std::size_t k = 1;
  while (k * 2 < hi - lo) k *= 2;
  return node_hash(reference_root(leaves, lo, lo + k), reference_root(leaves, lo + k, hi));
}

// Every way of spoiling a proof by one change: each hash with one bit flipped,
// the last hash dropped, an extra hash added.
std::vector<std::vector<Hash>> spoiled(const std::vector<Hash>& proof) {
  std::vector<std::vector<Hash>> out;
  for (std::size_t i = 0; i < proof.size(); ++i) {
    // Flips the low bit of the first and of the last byte, two variants per hash. A 3-hash proof
    // therefore yields 6 + 1 + 1 = 8 spoiled proofs.
    for (const std::size_t byte : {std::size_t{0}, HASH_SIZE - 1}) {
      std::vector<Hash> changed = proof;
      changed[i][byte] ^= 0x01;
      out.push_back(changed);
    }
  }
  // There is nothing to drop from an empty proof, but the longer variant is still added.
  if (!proof.empty()) out.emplace_back(proof.begin(), proof.end() - 1);
  std::vector<Hash> longer = proof;
  longer.push_back(leaf_hash("extra"));
  out.push_back(longer);
  return out;
}

TEST(MerkleTree, ReferenceRoots) {
  EXPECT_EQ(hex(empty_tree_hash()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const StoredTree tree = reference_tree();
  // A size of 0 reads no stored hash and gives the empty-tree hash.
  EXPECT_EQ(hex(tree_hash(0, tree.reader())), hex(empty_tree_hash()));
  // One tree of eight leaves serves every size, because the first `size` leaves of it form the
  // smaller tree.
  for (std::uint64_t size = 1; size <= REFERENCE_ROOTS.size(); ++size) {
    EXPECT_EQ(hex(tree_hash(size, tree.reader())), REFERENCE_ROOTS[size - 1]) << "size " << size;
  }
}

TEST(MerkleTree, RootsMatchTheRecursiveDefinitionAcrossTileBoundaries) {
  const StoredTree tree = numbered_tree(600);
  EXPECT_EQ(tree.hashes.size(), stored_hash_count(600));
  // Every size up to 69, then steps of 37 (70, 107, … 588), crossing the 256-leaf tile boundaries.
  for (std::uint64_t size = 1; size <= 600; size += (size < 70 ? 1 : 37)) {
    EXPECT_EQ(tree_hash(size, tree.reader()), reference_root(tree.leaves, 0, size))
        << "size " << size;
  }
}

TEST(MerkleTree, StoredHashIndexesAreDenseAndSplitBack) {
  // Every index below the count of a tree names exactly one stored hash, in
  // the order in which appends store them.
  std::uint64_t next = 0;
  for (std::uint64_t n = 0; n < 2000; ++n) {
    // Leaf n stores its own hash and one per complete subtree it closes.
    for (int level = 0; level <= std::countr_one(n); ++level) {
      const std::uint64_t index = stored_hash_index(level, n >> level);
      EXPECT_EQ(index, next) << "level " << level << " of leaf " << n;
      EXPECT_EQ(split_stored_hash_index(index), (StoredHashPosition{level, n >> level}));
      ++next;
    }
    EXPECT_EQ(stored_hash_count(n + 1), next) << "size " << n + 1;
  }
}

TEST(MerkleTree, InclusionProofsOfEveryRecordInEveryReferenceTree) {
  const StoredTree tree = reference_tree();
  for (std::uint64_t size = 1; size <= 8; ++size) {
    const Hash root = tree_hash(size, tree.reader());
    for (std::uint64_t index = 0; index < size; ++index) {
      SCOPED_TRACE("record " + std::to_string(index) + " of " + std::to_string(size));
      const Hash leaf = leaf_hash(decode_hex(REFERENCE_LEAVES[index]));
      const std::vector<Hash> proof = prove_record(size, index, tree.reader());
      EXPECT_TRUE(check_record(proof, size, root, index, leaf));
      for (const std::vector<Hash>& bad : spoiled(proof)) {
        EXPECT_FALSE(check_record(bad, size, root, index, leaf));
      }
      // The same path does not prove another record or another leaf. (A path
      // may fit a neighbouring size: the root, signed with its size, binds it.)
      if (size > 1) {
        // The next index, wrapping to 0, must not accept the same path.
        EXPECT_FALSE(check_record(proof, size, root, (index + 1) % size, leaf));
      }
      EXPECT_FALSE(check_record(proof, size, root, index, leaf_hash("other")));
      // An index equal to the size is outside the tree. check_record must return false here rather
      // than throw.
      EXPECT_FALSE(check_record(proof, size, root, size, leaf));
    }
  }
  // prove_record, unlike check_record, throws for an out-of-range index.
  EXPECT_THROW_MSG(prove_record(8, 8, tree.reader()), "Record #8 is beyond the tree of 8 records");
}

TEST(MerkleTree, InclusionProofsInLargerTrees) {
  const StoredTree tree = numbered_tree(300);
  // Sizes on both sides of the powers of two 64 and 256, where the shape of the tree changes.
  for (const std::uint64_t size : {9, 63, 64, 65, 255, 256, 257, 300}) {
    const Hash root = reference_root(tree.leaves, 0, size);
    for (std::uint64_t index = 0; index < size; index += 7) {
      const std::vector<Hash> proof = prove_record(size, index, tree.reader());
      EXPECT_TRUE(check_record(proof, size, root, index, leaf_hash(tree.leaves[index])))
          << "record " << index << " of " << size;
    }
  }
}

TEST(MerkleTree, ConsistencyProofsBetweenEveryPairOfReferenceSizes) {
  const StoredTree tree = reference_tree();
  for (std::uint64_t new_size = 1; new_size <= 8; ++new_size) {
    const Hash new_root = tree_hash(new_size, tree.reader());
    // Old sizes run from 0 to new_size. The two ends need no proof, so their proofs must be empty.
    for (std::uint64_t old_size = 0; old_size <= new_size; ++old_size) {
      SCOPED_TRACE("from " + std::to_string(old_size) + " to " + std::to_string(new_size));
      const Hash old_root = tree_hash(old_size, tree.reader());
      const std::vector<Hash> proof = prove_tree(new_size, old_size, tree.reader());
      EXPECT_TRUE(check_tree(proof, new_size, new_root, old_size, old_root));
      if (old_size == 0 || old_size == new_size) {
        EXPECT_TRUE(proof.empty());
        continue;
      }
      for (const std::vector<Hash>& bad : spoiled(proof)) {
        EXPECT_FALSE(check_tree(bad, new_size, new_root, old_size, old_root));
      }
      // A changed old or new root fails.
      EXPECT_FALSE(check_tree(proof, new_size, old_root, old_size, old_root));
      EXPECT_FALSE(check_tree(proof, new_size, new_root, old_size, new_root));
    }
  }
  // Equal sizes with different roots: two stories.
  EXPECT_FALSE(check_tree({}, 5, tree_hash(5, tree.reader()), 5, tree_hash(4, tree.reader())));
  // An old tree larger than the new one is an error when proving, not a false result.
  EXPECT_THROW_MSG(prove_tree(3, 4, tree.reader()),
                   "The old tree of 4 records is larger than the new tree of 3");
}

TEST(MerkleTree, ConsistencyProofsInLargerTrees) {
  const StoredTree tree = numbered_tree(300);
  // New sizes step by 13 and old sizes by 11, so most pairs cross a power-of-two boundary.
  for (std::uint64_t new_size = 1; new_size <= 300; new_size += 13) {
    const Hash new_root = reference_root(tree.leaves, 0, new_size);
    for (std::uint64_t old_size = 1; old_size <= new_size; old_size += 11) {
      const std::vector<Hash> proof = prove_tree(new_size, old_size, tree.reader());
      EXPECT_TRUE(
          check_tree(proof, new_size, new_root, old_size, reference_root(tree.leaves, 0, old_size)))
          << "from " << old_size << " to " << new_size;
    }
  }
}

TEST(MerkleTree, AShortReaderIsAnError) {
  const StoredTree tree = numbered_tree(5);
  // Five leaves store 8 hashes, of which only the first 3 are kept. The root of 5 first needs
  // index 6, the node over leaves 0 to 3, so that index is the one reported.
  const std::vector<Hash> few(tree.hashes.begin(), tree.hashes.begin() + 3);
  EXPECT_THROW_MSG(tree_hash(5, VectorHashReader(few)),
                   "Stored hash 6 is beyond the tree's 3 stored hashes");
}

TEST(Tiles, Paths) {
  struct Case {
    Tile tile;
    std::string hashes;
    std::string entries;
  };
  // A Tile is {level, n, width}. n is written in three-digit groups with an x before every group
  // but the last, and a width under 256 adds ".p/width". For example, 1234067 becomes
  // x001/x234/067.
  const Case cases[] = {
      {{0, 0, 256}, "tile/0/000", "tile/entries/000"},
      {{0, 5, 256}, "tile/0/005", "tile/entries/005"},
      {{1, 1234067, 256}, "tile/1/x001/x234/067", "tile/entries/x001/x234/067"},
      {{2, 1000, 17}, "tile/2/x001/000.p/17", "tile/entries/x001/000.p/17"},
      {{63, 999, 1}, "tile/63/999.p/1", "tile/entries/999.p/1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tile_path(c.tile), c.hashes);
    EXPECT_EQ(entries_path(c.tile), c.entries);
    EXPECT_EQ(parse_tile_path(c.hashes), std::optional<Tile>(c.tile)) << c.hashes;
  }
  // Rejected: non-three-digit groups, leading zeros in the level, level 64, partial widths 0 and
  // 256, an x on the last group, and wrong prefixes.
  for (const char* bad : {"tile/0/5", "tile/0/001/002", "tile/00/001", "tile/64/001",
                          "tile/0/001.p/0", "tile/0/001.p/256", "tile/0/x01/002", "tile/0/",
                          "tiles/0/001", "tile/entries/001", "tile/0/001.p/"}) {
    EXPECT_EQ(parse_tile_path(bad), std::nullopt) << bad;
  }
}

// 70000 = 273 × 256 + 112. The 273 full level-0 tiles make 1 full level-1 tile and a partial of
// 17, and that one full tile makes a level-2 partial of 1. That gives 274 + 2 + 1 = 277 tiles in
// all.
TEST(Tiles, WhatAGrowthWritesAndTheRightEdge) {
  // 70,000 leaves: 273 full level-0 tiles and a partial of 112, one full
  // level-1 tile and a partial of 17, a level-2 partial of 1.
  const std::vector<Tile> edge = {{0, 273, 112}, {1, 1, 17}, {2, 0, 1}};
  EXPECT_EQ(partial_tiles(70000), edge);
  const std::vector<Tile> all = new_tiles(0, 70000);
  ASSERT_EQ(all.size(), 277u);
  EXPECT_EQ(all.front(), (Tile{0, 0, 256}));
  EXPECT_EQ(all[273], (Tile{0, 273, 112}));
  EXPECT_EQ(all[274], (Tile{1, 0, 256}));
  EXPECT_EQ(all[275], (Tile{1, 1, 17}));
  EXPECT_EQ(all[276], (Tile{2, 0, 1}));

  // At 300 leaves tile 0 is already full. Growing to 515 = 2 × 256 + 3 fills tile 1, starts a
  // partial tile 2 of 3, and widens the level-1 partial from 1 to 2, so tile 0 is not written
  // again.
  const std::vector<Tile> growth = {{0, 1, 256}, {0, 2, 3}, {1, 0, 2}};
  EXPECT_EQ(new_tiles(300, 515), growth);
  EXPECT_EQ(new_tiles(515, 515), std::vector<Tile>{});
  // 512 leaves fill two level-0 tiles exactly, so there is no level-0 partial, only the level-1
  // partial of 2.
  EXPECT_EQ(partial_tiles(512), (std::vector<Tile>{{1, 0, 2}}));
}

TEST(Tiles, EveryStoredHashComesBackFromItsTile) {
  constexpr std::uint64_t size = 70000;
  StoredTree tree;
  for (std::uint64_t i = 0; i < size; ++i) tree.add(std::string(1, static_cast<char>(i)) + "x");
  // A tile's bytes are the stored hashes of its level, in order.
  auto tile_bytes = [&](const Tile& tile) {
    std::string bytes;
    for (int i = 0; i < tile.width; ++i) {
      const Hash& h =
          tree.hashes[stored_hash_index(TILE_HEIGHT * tile.level, tile.n * TILE_WIDTH + i)];
      bytes.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return bytes;
  };
  // Caches each tile's bytes by (level, n), so each tile is assembled once and not once per hash
  // in it.
  std::map<std::pair<int, std::uint64_t>, std::string> full;
  for (std::uint64_t index = 0; index < tree.hashes.size(); ++index) {
    const Tile tile = tile_for_index(index);
    // The tile as this tree has it: full, or the partial at its right edge.
    Tile stored{tile.level, tile.n, TILE_WIDTH};
    for (const Tile& edge : partial_tiles(size)) {
      if (edge.level == tile.level && edge.n == tile.n) stored = edge;
    }
    auto [it, added] = full.try_emplace({stored.level, stored.n});
    if (added) it->second = tile_bytes(stored);
    ASSERT_EQ(hash_from_tile(stored, it->second, index), tree.hashes[index]) << "index " << index;
  }
  const Tile first{0, 0, 256};
  // A full tile is 256 hashes of 32 bytes, 8192 bytes in all.
  EXPECT_THROW_MSG(hash_from_tile(first, "short", 0), "Tile tile/0/000 holds 5 bytes, not 8192");
  // Index 511 is leaf 256's own hash, since 256 leaves store 2 × 256 − 1 = 511 hashes. It falls in
  // level-0 tile 1.
  EXPECT_THROW_MSG(hash_from_tile(first, tile_bytes(first), stored_hash_index(0, 256)),
                   "Stored hash 511 is in tile tile/0/001.p/1, not in tile/0/000");
}

TEST(Tiles, EntryBundles) {
  std::string bundle;
  // Each entry carries a two-byte big-endian length: 64 is 00 40, and the empty entry is 00 00 at
  // offset 66.
  append_bundle_entry(bundle, std::string(64, 'a'));
  append_bundle_entry(bundle, "");
  append_bundle_entry(bundle, std::string(300, 'b'));
  EXPECT_EQ(bundle.substr(0, 2), std::string("\x00\x40", 2));
  // The four bytes from offset 66 are the empty entry's length and then 01 2c, which is 300. The
  // bundle totals 66 + 2 + 2 + 300 = 370 bytes.
  EXPECT_EQ(bundle.substr(66, 4), std::string("\x00\x00\x01\x2c", 4));
  // The views point into `bundle`, which must outlive them.
  const std::vector<std::string_view> entries = split_entry_bundle(bundle);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], std::string(64, 'a'));
  EXPECT_EQ(entries[1], "");
  EXPECT_EQ(entries[2], std::string(300, 'b'));
  EXPECT_THROW_MSG(split_entry_bundle(bundle.substr(0, bundle.size() - 1)),
                   "An entry bundle ends inside an entry");
  // 67 bytes end after the first byte of the second entry's length.
  EXPECT_THROW_MSG(split_entry_bundle(bundle.substr(0, 67)),
                   "An entry bundle ends inside an entry's length");
}

}  // namespace
}  // namespace talvenmar
