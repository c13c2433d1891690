// The tree's store in an archive directory: the tiles beside the chronicle,
// and the private linear file of its stored hashes that proofs read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "chronicle/archive_directory.hpp"
#include "evidence/tile_reader.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

// The tree's stored hashes in an archive directory: published as tiles, and
// kept in the private file "tree.hashes" in their linear order (hash i at
// byte 32 i), from which a proof reads its log2 n hashes at a read each.
// The tiles are what the checkpoint covers: the mount holds the file's right
// edge against them and rebuilds the file from them when it is short or
// wrong.
//
// append() keeps the new hashes in memory and writes each tile that becomes
// full; a tile that exists already is left as it is when it holds the same
// bytes, written again when it holds fewer or more (a write that did not
// finish), and stops the store (conflict()) when it holds as many other ones;
// flush() writes the partial tiles of the current size and the new
// hashes, and forces every file written since the last flush, and their
// directories, to stable storage; publish() replaces `checkpoint` and then
// removes the partial tiles that a full tile written meanwhile replaced.
class TileTreeStore final : public TreeStore {
 public:
  // A store on the tiles in `directory` that holds nothing until reload().
  explicit TileTreeStore(std::shared_ptr<const ArchiveDirectory> directory);
  ~TileTreeStore() override;
  TileTreeStore(const TileTreeStore&) = delete;
  TileTreeStore& operator=(const TileTreeStore&) = delete;

  std::uint64_t size() const override { return size_; }
  void append(std::span<const RecordBytes> records) override;
  void flush() override;
  void publish(const SignedCheckpoint& checkpoint) override;
  std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override;
  // Proofs read the hashes of level PROOF_MEMORY_LEVEL and above from memory
  // (about one per 128 records), filled from "tree.hashes" in one pass when a
  // proof first needs one that is not there yet; the hashes of the levels
  // below that a proof needs lie within the few pages of one tile's subtree
  // in the file, besides those of the small subtrees at the tree's right
  // edge, which are the same for every proof. Scattered over a large file,
  // each of them would cost a page-table walk and a memory miss.
  const HashReader& proof_reader() const override { return proof_reader_; }
  static constexpr int PROOF_MEMORY_LEVEL = 8;
  // Writes "tree.hashes" again from the tiles of `checkpoint`'s tree, which
  // must reproduce its root, and holds that tree (reload()). A writer then
  // catches up with the log beyond it at its next publish.
  bool restore(const Checkpoint& checkpoint) override {
    reload(checkpoint.size, checkpoint.root, HashesFile::Rewrite);
    return true;
  }

  // What reload() does with "tree.hashes": keeps the hashes it holds when its
  // right edge agrees with the tiles, or writes them all again from the tiles.
  enum class HashesFile { Keep, Rewrite };

  // The error with which a write stopped on a tile that was already
  // published with other bytes of the same length than the records make
  // (tiles never change: it is evidence of what was published from other
  // records, and is kept): append(), flush() and every write throw it from
  // then on.
  const std::optional<Error>& conflict() const { return conflict_; }

  // Forgets what it holds and takes the tree of the first `size` records from
  // the tiles: throws as TileHashReader does, and Error when they do not
  // reproduce `root` (when given). Makes "tree.hashes" again from the tiles
  // when its length or its right edge does not match them, or when asked to.
  // The file is never made shorter: other writers may have it mapped. A file
  // that another user owns, that its group or others may write, or that has
  // more than one link is refused (Error, Refused), as the log is.
  void reload(std::uint64_t size, const std::optional<Hash>& root = std::nullopt,
              HashesFile hashes_file = HashesFile::Keep);

 private:
  // append() itself, which may stop part-way.
  void append_records(std::span<const RecordBytes> records);
  void write_file(const std::string& relative, const std::string& bytes);
  void write_hashes();
  void open_hashes_file();
  // Throws Error (Damaged) when "tree.hashes" was cut below the hashes this
  // store wrote to it, before anything reads them through the mapping, which
  // would fault beyond the file's end. One fstat per call.
  void require_written_hashes() const;
  void unmap() const;
  // The stored hash at `index`, which must be below stored_hash_count(size_).
  Hash read_hash(std::uint64_t index) const;
  // Stored hash `index` (below written_) as the mapped file holds it.
  const std::uint8_t* mapped_hash(std::uint64_t index) const;
  std::vector<Hash> read_proof_hashes(std::span<const std::uint64_t> indexes) const;
  void fill_memory_levels() const;

  class ProofReader final : public HashReader {
   public:
    explicit ProofReader(const TileTreeStore& store) : store_(store) {}
    std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override {
      return store_.read_proof_hashes(indexes);
    }

   private:
    const TileTreeStore& store_;
  };
  const ProofReader proof_reader_{*this};
  // memory_levels_[L - PROOF_MEMORY_LEVEL][n]: the stored hash of level L and
  // index n, for the n whose hash the file held when the level was filled.
  mutable std::vector<std::vector<Hash>> memory_levels_;

  // The file's hashes mapped into memory, up to what was written when mapped.
  mutable const std::uint8_t* mapped_ = nullptr;
  mutable std::size_t mapped_size_ = 0;

  std::shared_ptr<const ArchiveDirectory> directory_;
  std::optional<File> hashes_file_;
  std::uint64_t size_ = 0;
  // edge_[L]: the hashes of the level-L tile at the right edge of the tree of
  // size_ records ((size_ >> 8L) mod 256 of them).
  std::vector<std::vector<Hash>> edge_;
  std::string edge_entries_;  // the entry bundle of the level-0 tile at the edge
  // Stored hashes from index written_ on, not yet in the file.
  std::vector<Hash> unwritten_;
  std::uint64_t written_ = 0;
  // Files written since the last flush, and their directories.
  std::vector<std::string> unflushed_files_;
  std::set<std::string> unflushed_directories_;
  std::set<std::string> known_directories_;
  // Full tiles written since the last publish: their partial tiles go after it.
  std::vector<std::pair<Tile, bool>> completed_;  // the tile, whether an entry bundle
  std::uint64_t flushed_size_ = 0;
  std::optional<Error> conflict_;
  // The failure that stopped an append part-way, leaving the right edge
  // behind the size: append() and flush() throw it from then on, instead of
  // writing tiles from an edge that no longer matches. The next writer's
  // mount takes the tree again from the tiles and the log.
  std::optional<Error> broken_;
};

}  // namespace talvenmar
