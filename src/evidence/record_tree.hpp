// The tree of a log's records made from the records themselves, one record
// at a time: every stored hash in the order of the linear file, and the bytes
// of every file a tile client reads for that tree, as the published tiles
// should hold them. The audit holds the published files against it; the
// repair of tiles writes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "evidence/tile_reader.hpp"

namespace talvenmar {

// The tree of the first `size` records, grown by add() in record order. Each
// stored hash is made once and handed to the sink in the linear order; each
// hash tile of every level and each entry bundle of the tree is handed to it
// once its bytes are complete: full tiles as their last hash is made, the
// partial ones at the right edge by finish(). Keeps one tile of each level
// and one entry bundle in memory.
class RecordTree {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // The next stored hash in the linear order.
    virtual void stored(const Hash& hash) { (void)hash; }
    // The bytes of `file` as the records make them.
    virtual void tile(const TileFile& file, const std::string& bytes) = 0;
  };

  RecordTree(std::uint64_t size, Sink& sink) : size_(size), sink_(sink) {}

  // Record `index`, the next one (RECORD_SIZE bytes).
  void add(std::uint64_t index, const std::uint8_t* record);
  // Hands out the partial tiles at the right edge, once every record below
  // the size is added.
  void finish();
  // The root of the records added so far (RFC 9162).
  Hash root() const;

 private:
  // Stored hash (level, n), the next one in the linear order.
  void made(int level, std::uint64_t n, const Hash& hash);

  std::uint64_t size_;
  Sink& sink_;
  std::vector<std::pair<Hash, int>> stack_;  // complete subtrees at the right edge, largest first
  // tile_hashes_[L]: the hashes of the level-L tile being made.
  std::vector<std::vector<Hash>> tile_hashes_;
  std::string bundle_;  // the entry bundle being made
};

// Adds the first `size` records of `log` (which must hold them) to a new
// RecordTree over `sink` in one sequential pass, finishes it and answers its
// root. Throws Error when the log cannot be read.
Hash make_record_tree(const File& log, std::uint64_t size, RecordTree::Sink& sink);

}  // namespace talvenmar
