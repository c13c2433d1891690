/*
 * Hashes records into a Merkle tree of the RFC 9162 shape, where a range splits at the largest
 * power of two below its size, and builds and checks inclusion and consistency proofs over it.
 * Stored hashes are numbered in the order they become known, and a HashReader fetches them by
 * number. Each read makes two passes over the same recursion: a *_indexes pass lists every stored
 * hash needed, read_all fetches them all at once, and a second pass takes them back through a
 * HashCursor in the same order. The tile functions map stored hashes to tiles of TILE_HEIGHT
 * levels, rebuild a hash from a tile's bytes and name tiles by path; the bundle functions frame
 * entries with two-byte lengths.
 */
#include "proofs/merkle_tree.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/error.hpp"

namespace talvenmar {

// The 0x00 prefix before a leaf's bytes and the 0x01 prefix before two child hashes keep a leaf
// hash from ever being computed over the same input as a node hash.
Hash leaf_hash(const std::uint8_t* leaf, std::size_t size) {
  const std::uint8_t prefix = 0x00;
  Sha256 hasher;
  hasher.update(&prefix, 1).update(leaf, size);
  return hasher.finish();
}

Hash leaf_hash(std::string_view leaf) {
  return leaf_hash(reinterpret_cast<const std::uint8_t*>(leaf.data()), leaf.size());
}

Hash node_hash(const Hash& left, const Hash& right) {
  const std::uint8_t prefix = 0x01;
  Sha256 hasher;
  hasher.update(&prefix, 1).update(left.data(), left.size()).update(right.data(), right.size());
  return hasher.finish();
}

// The root of a tree with no records is SHA-256 of no bytes, with no prefix.
Hash empty_tree_hash() { return sha256(std::string_view{}); }

std::vector<Hash> VectorHashReader::read_hashes(std::span<const std::uint64_t> indexes) const {
  std::vector<Hash> out;
  out.reserve(indexes.size());
  for (const std::uint64_t index : indexes) {
    // Hashes come back in the order asked; one unknown number fails the whole read rather than
    // returning fewer hashes.
    if (index >= hashes_.size()) {
      throw Error("Stored hash " + std::to_string(index) + " is beyond the tree's " +
                  std::to_string(hashes_.size()) + " stored hashes");
    }
    out.push_back(hashes_[index]);
  }
  return out;
}

// The hashes are stored in the order they become known: leaf n's hash, then
// the hashes of the complete subtrees that leaf n closes, lowest first. Level
// L's hash n therefore comes right after level L-1's hash 2n+1.
std::uint64_t stored_hash_index(int level, std::uint64_t n) {
  // The subtree is closed by leaf m = (n + 1) * 2^level - 1, whose level-0
  // hash is preceded by m leaf hashes, m/2 level-1 hashes, m/4 level-2
  // hashes, and so on: 2m - popcount(m) in all.
  const std::uint64_t m = ((n + 1) << level) - 1;
  // Example: level 2, n 0 gives m = 3 and 6 - 2 + 2 = 6, after leaves 0 to 3 (at 0, 1, 3 and 4)
  // and the level-1 hashes at 2 and 5.
  return 2 * m - static_cast<std::uint64_t>(std::popcount(m)) + static_cast<std::uint64_t>(level);
}

StoredHashPosition split_stored_hash_index(std::uint64_t index) {
  // stored_hash_index(0, n) lies between n and 2n, so the leaf whose hashes
  // include `index` is at least index / 2 and at most log2(index) beyond it.
  std::uint64_t n = index / 2;
  // Example: index 5 starts at n = 2 (index 3). Leaf 2 stores one hash, so n becomes 3 at index 4.
  // Leaf 3 stores three, reaching 7 > 5, which gives level 1 and n 3 >> 1 = 1.
  std::uint64_t index_n = stored_hash_index(0, n);
  for (;;) {
    // Leaf n stores 1 + (the number of trailing one bits of n) hashes.
    const std::uint64_t next = index_n + 1 + static_cast<std::uint64_t>(std::countr_zero(n + 1));
    if (next > index) break;
    ++n;
    index_n = next;
  }
  const int level = static_cast<int>(index - index_n);
  return {level, n >> level};
}

std::uint64_t stored_hash_count(std::uint64_t n) {
  if (n == 0) return 0;
  // Counts the hashes up to and including leaf n-1's own, plus one for each trailing one bit of
  // n-1, which are the subtrees it closes: n = 4 gives 4 + 1 + 2 = 7.
  std::uint64_t count = stored_hash_index(0, n - 1) + 1;
  for (std::uint64_t i = n - 1; (i & 1) != 0; i >>= 1) ++count;
  return count;
}

namespace {

// The largest power of two below n (n >= 2), and its exponent.
struct Pow2 {
  std::uint64_t k;
  int level;
};
Pow2 largest_power_below(std::uint64_t n) {
  // bit_width(n - 1) - 1 makes the power strictly below n: 5 gives 4, 4 gives 2 and 2 gives 1; n =
  // 1 would shift by -1, hence the n >= 2 rule.
  const int level = static_cast<int>(std::bit_width(n - 1)) - 1;
  return {std::uint64_t{1} << level, level};
}

// The stored hashes that make up leaves [lo, hi): the complete subtrees from
// the left, largest first.
void subtree_indexes(std::uint64_t lo, std::uint64_t hi, std::vector<std::uint64_t>& need) {
  while (lo < hi) {
    // Passing hi - lo + 1 takes the largest power at most hi - lo. lo must be a multiple of each
    // power taken, which the ranges from the recursive split keep, so lo >> level names one
    // complete subtree: [0, 6) asks for level 2's hash 0, then level 1's hash 2.
    const Pow2 p = largest_power_below(hi - lo + 1);
    need.push_back(stored_hash_index(p.level, lo >> p.level));
    lo += p.k;
  }
}

// Reads hashes in the order the *_indexes functions asked for them.
class HashCursor {
 public:
  // Holds a reference, so the vector must outlive the cursor; every cursor here lives next to its
  // vector in one function.
  explicit HashCursor(const std::vector<Hash>& hashes) : hashes_(hashes) {}
  const Hash& next() {
    if (at_ >= hashes_.size()) throw Error("A hash reader returned too few hashes");
    return hashes_[at_++];
  }

 private:
  const std::vector<Hash>& hashes_;
  std::size_t at_ = 0;
};

// Takes the same pieces in the same order as subtree_indexes, then folds them right to left, so
// [0, 7) with pieces A, B, C gives node_hash(A, node_hash(B, C)), which is the tree's own split.
// lo must be below hi, or parts stays empty.
Hash subtree_hash(std::uint64_t lo, std::uint64_t hi, HashCursor& cursor) {
  std::vector<Hash> parts;
  while (lo < hi) {
    lo += largest_power_below(hi - lo + 1).k;
    parts.push_back(cursor.next());
  }
  Hash h = parts.back();
  for (std::size_t i = parts.size() - 1; i-- > 0;) h = node_hash(parts[i], h);
  return h;
}

// Lists the stored hashes behind each sibling on the path down to leaf n, in the order leaf_proof
// consumes them; the two must recurse identically, or the cursor hands a hash to the wrong
// sibling.
void leaf_proof_indexes(std::uint64_t lo, std::uint64_t hi, std::uint64_t n,
                        std::vector<std::uint64_t>& need) {
  if (lo + 1 == hi) return;
  const std::uint64_t k = largest_power_below(hi - lo).k;
  if (n < lo + k) {
    leaf_proof_indexes(lo, lo + k, n, need);
    subtree_indexes(lo + k, hi, need);
  } else {
    subtree_indexes(lo, lo + k, need);
    leaf_proof_indexes(lo + k, hi, n, need);
  }
}

void leaf_proof(std::uint64_t lo, std::uint64_t hi, std::uint64_t n, HashCursor& cursor,
                std::vector<Hash>& proof) {
  if (lo + 1 == hi) return;
  const std::uint64_t k = largest_power_below(hi - lo).k;
  Hash sibling;
  if (n < lo + k) {
    leaf_proof(lo, lo + k, n, cursor, proof);
    sibling = subtree_hash(lo + k, hi, cursor);
  } else {
    sibling = subtree_hash(lo, lo + k, cursor);
    leaf_proof(lo + k, hi, n, cursor, proof);
  }
  // Siblings are pushed after the recursion returns, so the proof runs from the leaf's own sibling
  // up to the root's child, the order check_record walks.
  proof.push_back(sibling);
}

// Works like leaf_proof_indexes, but for the old tree's boundary n; n <= lo + k sends a boundary
// at the split point to the left, where it meets hi and the recursion ends.
void tree_proof_indexes(std::uint64_t lo, std::uint64_t hi, std::uint64_t n,
                        std::vector<std::uint64_t>& need) {
  if (n == hi) {
    // The old tree's own subtree: known to the verifier when it is the whole
    // old tree.
    if (lo != 0) subtree_indexes(lo, hi, need);
    return;
  }
  const std::uint64_t k = largest_power_below(hi - lo).k;
  if (n <= lo + k) {
    tree_proof_indexes(lo, lo + k, n, need);
    subtree_indexes(lo + k, hi, need);
  } else {
    subtree_indexes(lo, lo + k, need);
    tree_proof_indexes(lo + k, hi, n, need);
  }
}

void tree_proof(std::uint64_t lo, std::uint64_t hi, std::uint64_t n, HashCursor& cursor,
                std::vector<Hash>& proof) {
  if (n == hi) {
    if (lo != 0) proof.push_back(subtree_hash(lo, hi, cursor));
    return;
  }
  const std::uint64_t k = largest_power_below(hi - lo).k;
  Hash other;
  if (n <= lo + k) {
    tree_proof(lo, lo + k, n, cursor, proof);
    other = subtree_hash(lo + k, hi, cursor);
  } else {
    other = subtree_hash(lo, lo + k, cursor);
    tree_proof(lo + k, hi, n, cursor, proof);
  }
  proof.push_back(other);
}

std::vector<Hash> read_all(const HashReader& reader, const std::vector<std::uint64_t>& indexes) {
  // An empty list, as for a one-record tree, never calls the reader; any count other than the one
  // asked is refused before a cursor could run past the end.
  if (indexes.empty()) return {};
  std::vector<Hash> hashes = reader.read_hashes(indexes);
  if (hashes.size() != indexes.size()) throw Error("A hash reader returned too few hashes");
  return hashes;
}

}  // namespace

// Reads only the complete subtrees that make up [0, n), two hashes for n = 6, and folds them.
Hash tree_hash(std::uint64_t n, const HashReader& reader) {
  if (n == 0) return empty_tree_hash();
  std::vector<std::uint64_t> indexes;
  subtree_indexes(0, n, indexes);
  const std::vector<Hash> hashes = read_all(reader, indexes);
  HashCursor cursor(hashes);
  return subtree_hash(0, n, cursor);
}

std::vector<Hash> prove_record(std::uint64_t tree_size, std::uint64_t index,
                               const HashReader& reader) {
  if (index >= tree_size) {
    throw Error("Record #" + std::to_string(index) + " is beyond the tree of " +
                std::to_string(tree_size) + " records");
  }
  std::vector<std::uint64_t> indexes;
  leaf_proof_indexes(0, tree_size, index, indexes);
  const std::vector<Hash> hashes = read_all(reader, indexes);
  HashCursor cursor(hashes);
  std::vector<Hash> proof;
  leaf_proof(0, tree_size, index, cursor, proof);
  return proof;
}

namespace {

// One step of the verification walks of RFC 9162 (2.1.3.2 and 2.1.4.2) with
// `fn` the node's index and `sn` the last node's index at the current level:
// moves both to the level of the next proof hash and tells whether that hash
// is the left sibling (hashed before the running hash).
bool step_up(std::uint64_t& fn, std::uint64_t& sn) {
  // An odd fn is a right child, so the proof hash is its left sibling. fn == sn is the last node
  // of its level with no right sibling, so it is carried up unchanged through the levels where it
  // is a left child, and the next proof hash again goes on its left.
  const bool left = (fn & 1) != 0 || fn == sn;
  if ((fn & 1) == 0 && left) {
    while ((fn & 1) == 0 && fn != 0) {
      fn >>= 1;
      sn >>= 1;
    }
  }
  fn >>= 1;
  sn >>= 1;
  return left;
}

}  // namespace

bool check_record(std::span<const Hash> proof, std::uint64_t tree_size, const Hash& root,
                  std::uint64_t index, const Hash& leaf) {
  if (index >= tree_size) return false;
  // Example: three records, index 2, proof [hash of leaves 0 and 1]. fn = sn = 2 climbs to 0 in
  // one step, r = node_hash(p, leaf), sn is 0, and r must equal the root.
  std::uint64_t fn = index;
  std::uint64_t sn = tree_size - 1;
  Hash r = leaf;
  for (const Hash& p : proof) {
    // sn reaching 0 before the proof ends means there are too many hashes, and sn above 0 at the
    // end means too few; both fail.
    if (sn == 0) return false;
    r = step_up(fn, sn) ? node_hash(p, r) : node_hash(r, p);
  }
  return sn == 0 && r == root;
}

std::vector<Hash> prove_tree(std::uint64_t new_size, std::uint64_t old_size,
                             const HashReader& reader) {
  if (old_size > new_size) {
    throw Error("The old tree of " + std::to_string(old_size) +
                " records is larger than the new tree of " + std::to_string(new_size));
  }
  // No proof is needed when the old tree is empty or the same size; check_tree accepts these cases
  // only with an empty proof.
  if (old_size == 0 || old_size == new_size) return {};
  std::vector<std::uint64_t> indexes;
  tree_proof_indexes(0, new_size, old_size, indexes);
  const std::vector<Hash> hashes = read_all(reader, indexes);
  HashCursor cursor(hashes);
  std::vector<Hash> proof;
  tree_proof(0, new_size, old_size, cursor, proof);
  return proof;
}

bool check_tree(std::span<const Hash> proof, std::uint64_t new_size, const Hash& new_root,
                std::uint64_t old_size, const Hash& old_root) {
  if (old_size > new_size) return false;
  if (old_size == 0) return proof.empty();
  if (old_size == new_size) return proof.empty() && old_root == new_root;
  if (proof.empty()) return false;
  std::vector<Hash> path;
  path.reserve(proof.size() + 1);
  // A power-of-two old tree is one complete subtree that the proof leaves out, so the old root
  // starts the path.
  if (std::has_single_bit(old_size)) path.push_back(old_root);
  path.insert(path.end(), proof.begin(), proof.end());
  std::uint64_t fn = old_size - 1;
  std::uint64_t sn = new_size - 1;
  // Skips the levels inside the first path hash, the complete subtree that ends the old tree.
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = path[0];
  Hash sr = path[0];
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return false;
    // A left sibling belongs to both trees and enters both running hashes; a right sibling lies
    // beyond the old tree and enters only the new one. Example: old 4, new 7, proof [hash of
    // leaves 4 to 6]: fn 3 and sn 6 shift to 0 and 1, the one step finds a right sibling, and sr
    // becomes node_hash(old root, p).
    if (step_up(fn, sn)) {
      fr = node_hash(c, fr);
      sr = node_hash(c, sr);
    } else {
      sr = node_hash(sr, c);
    }
  }
  return sn == 0 && fr == old_root && sr == new_root;
}

namespace {

// Where a stored hash lives: its tile, and the run of the tile's bottom-row hashes that it spans.
struct TileSpan {
  Tile tile;
  std::uint64_t start;  // first hash of the tile's bytes that the index covers
  std::uint64_t end;    // one past the last
};

TileSpan tile_span(std::uint64_t index) {
  const StoredHashPosition position = split_stored_hash_index(index);
  Tile tile;
  tile.level = position.level / TILE_HEIGHT;
  const int within = position.level - tile.level * TILE_HEIGHT;  // level inside the tile
  // A hash within levels above the tile's bottom row covers 2^within bottom-row hashes starting at
  // position.n << within, and that starting point decides the tile. n is the hash's position among
  // the tile's hashes at its own level, and the width is the fewest bottom-row hashes a tile needs
  // to contain it.
  tile.n = (position.n << within) >> TILE_HEIGHT;
  const std::uint64_t n = position.n - ((tile.n << TILE_HEIGHT) >> within);
  tile.width = static_cast<int>((n + 1) << within);
  return {tile, n << within, (n + 1) << within};
}

Hash hash_of_tile_bytes(const std::uint8_t* data, std::uint64_t count) {
  // count is the power of two 2^within from tile_span, so the halves always split evenly, down to
  // single raw hashes that are copied as they are.
  if (count == 1) {
    Hash h;
    std::memcpy(h.data(), data, HASH_SIZE);
    return h;
  }
  const std::uint64_t half = count / 2;
  return node_hash(hash_of_tile_bytes(data, half),
                   hash_of_tile_bytes(data + half * HASH_SIZE, half));
}

std::string tile_index_text(std::uint64_t n) {
  auto group = [](std::uint64_t value) {
    char digits[4];
    digits[0] = static_cast<char>('0' + value / 100);
    digits[1] = static_cast<char>('0' + value / 10 % 10);
    digits[2] = static_cast<char>('0' + value % 10);
    digits[3] = '\0';
    return std::string(digits);
  };
  // Builds three-digit zero-padded groups, most significant first, all but the last marked with x:
  // 1234067 gives x001/x234/067.
  std::string text = group(n % 1000);
  for (n /= 1000; n > 0; n /= 1000) text = "x" + group(n % 1000) + "/" + text;
  return text;
}

std::string with_width(std::string path, int width) {
  // Full tiles carry no suffix; a partial tile ends in .p/ and its width.
  if (width < TILE_WIDTH) path += ".p/" + std::to_string(width);
  return path;
}

}  // namespace

Tile tile_for_index(std::uint64_t index) { return tile_span(index).tile; }

Hash hash_from_tile(const Tile& tile, std::string_view data, std::uint64_t index) {
  if (tile.level < 0 || tile.level > 63 || tile.width < 1 || tile.width > TILE_WIDTH) {
    throw Error("Invalid tile " + tile_path(tile));
  }
  if (data.size() != static_cast<std::size_t>(tile.width) * HASH_SIZE) {
    throw Error("Tile " + tile_path(tile) + " holds " + std::to_string(data.size()) +
                " bytes, not " + std::to_string(tile.width * HASH_SIZE));
  }
  const TileSpan span = tile_span(index);
  // Any tile width at least the span's end is accepted, so a wider copy of the same tile serves
  // too.
  if (span.tile.level != tile.level || span.tile.n != tile.n || span.tile.width > tile.width) {
    throw Error("Stored hash " + std::to_string(index) + " is in tile " + tile_path(span.tile) +
                ", not in " + tile_path(tile));
  }
  return hash_of_tile_bytes(
      reinterpret_cast<const std::uint8_t*>(data.data()) + span.start * HASH_SIZE,
      span.end - span.start);
}

std::vector<Tile> new_tiles(std::uint64_t old_size, std::uint64_t new_size) {
  std::vector<Tile> tiles;
  for (int level = 0;
       level < 64 && TILE_HEIGHT * level < 64 && (new_size >> (TILE_HEIGHT * level)) > 0; ++level) {
    const std::uint64_t old_n = old_size >> (TILE_HEIGHT * level);
    const std::uint64_t new_n = new_size >> (TILE_HEIGHT * level);
    if (old_n == new_n) continue;
    // Starts at the tile holding hash old_n of this level, which the old tree had at most
    // partially, so that tile is listed again, either full or as a wider partial tile.
    for (std::uint64_t n = old_n >> TILE_HEIGHT; n < new_n >> TILE_HEIGHT; ++n) {
      tiles.push_back({level, n, TILE_WIDTH});
    }
    const std::uint64_t n = new_n >> TILE_HEIGHT;
    const int width = static_cast<int>(new_n - (n << TILE_HEIGHT));
    if (width > 0) tiles.push_back({level, n, width});
  }
  return tiles;
}

std::vector<Tile> partial_tiles(std::uint64_t size) {
  std::vector<Tile> tiles;
  for (int level = 0; TILE_HEIGHT * level < 64 && (size >> (TILE_HEIGHT * level)) > 0; ++level) {
    const std::uint64_t count = size >> (TILE_HEIGHT * level);
    // A level whose count fills whole tiles has no partial tile and adds nothing.
    const int width = static_cast<int>(count % TILE_WIDTH);
    if (width > 0) tiles.push_back({level, count / TILE_WIDTH, width});
  }
  return tiles;
}

std::string tile_path(const Tile& tile) {
  return with_width("tile/" + std::to_string(tile.level) + "/" + tile_index_text(tile.n),
                    tile.width);
}

std::string entries_path(const Tile& tile) {
  return with_width("tile/entries/" + tile_index_text(tile.n), tile.width);
}

std::optional<Tile> parse_tile_path(std::string_view path) {
  constexpr std::string_view prefix = "tile/";
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  path.remove_prefix(prefix.size());
  auto number = [](std::string_view text, std::uint64_t& value) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  };
  Tile tile;
  const std::size_t slash = path.find('/');
  std::uint64_t level = 0;
  // number refuses empty text and leading zeros, so each level, width and tile has one spelling
  // and parsing undoes tile_path exactly; an entries path fails here because "entries" is not a
  // number.
  if (slash == std::string_view::npos || !number(path.substr(0, slash), level) || level > 63) {
    return std::nullopt;
  }
  tile.level = static_cast<int>(level);
  path.remove_prefix(slash + 1);
  const std::size_t partial = path.find(".p/");
  std::string_view index = path.substr(0, partial);
  if (partial != std::string_view::npos) {
    std::uint64_t width = 0;
    // A width of TILE_WIDTH must be written without .p/, again keeping one spelling per tile.
    if (!number(path.substr(partial + 3), width) || width < 1 || width >= TILE_WIDTH) {
      return std::nullopt;
    }
    tile.width = static_cast<int>(width);
  }
  // Groups of three digits; every group but the last starts with "x".
  std::uint64_t n = 0;
  for (;;) {
    const std::size_t next = index.find('/');
    const bool last = next == std::string_view::npos;
    std::string_view group = index.substr(0, next);
    if (!last) {
      if (group.empty() || group[0] != 'x') return std::nullopt;
      group.remove_prefix(1);
    }
    if (group.size() != 3) return std::nullopt;
    for (const char c : group) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Keeps n * 1000 + 999 within 64 bits.
    if (n > (UINT64_MAX - 999) / 1000) return std::nullopt;
    n = n * 1000 + static_cast<std::uint64_t>((group[0] - '0') * 100 + (group[1] - '0') * 10 +
                                              (group[2] - '0'));
    if (last) break;
    index.remove_prefix(next + 1);
  }
  tile.n = n;
  return tile;
}

void append_bundle_entry(std::string& bundle, std::string_view entry) {
  // Each entry is stored as a two-byte big-endian length followed by its bytes, which caps an
  // entry at 65535 bytes.
  if (entry.size() > 0xffff) throw Error("An entry of more than 65535 bytes");
  bundle.push_back(static_cast<char>(entry.size() >> 8));
  bundle.push_back(static_cast<char>(entry.size() & 0xff));
  bundle.append(entry);
}

std::vector<std::string_view> split_entry_bundle(std::string_view bundle) {
  std::vector<std::string_view> entries;
  while (!bundle.empty()) {
    if (bundle.size() < 2) throw Error("An entry bundle ends inside an entry's length");
    const std::size_t size = (static_cast<std::size_t>(static_cast<std::uint8_t>(bundle[0])) << 8) |
                             static_cast<std::uint8_t>(bundle[1]);
    if (bundle.size() - 2 < size) throw Error("An entry bundle ends inside an entry");
    // The views point into bundle, which must outlive them; an empty bundle gives no entries, and
    // a zero length gives an empty entry.
    entries.push_back(bundle.substr(2, size));
    bundle.remove_prefix(2 + size);
  }
  return entries;
}

}  // namespace talvenmar
