// The transparency log of an archive directory: the tree kept as tiles beside
// the chronicle, the `checkpoint` file, and the writer that keeps both in step
// with the log.
//
// Layout, relative to the archive directory (what may be published as it is):
//
//   checkpoint                       the latest signed checkpoint
//   tile/<L>/<N>[.p/<W>]             hash tiles, 256 hashes of 32 bytes each
//   tile/entries/<N>[.p/<W>]         entry bundles: each record's 64 bytes
//                                    after a big-endian 2-byte length
//
// and, private to the writers, the lock file "checkpoint.lock". The log is the
// truth: every tile is derived from its records. Full tiles never change once
// written; a partial tile exists for every size a checkpoint was signed for
// until the full tile at its place is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chronicle/archive_directory.hpp"
#include "chronicle/merkle_chronicle_archive.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

inline constexpr char CHECKPOINT_FILE_NAME[] = "checkpoint";
inline constexpr char CHECKPOINT_LOCK_FILE_NAME[] = "checkpoint.lock";

// The stored hashes of the tree of `size` records as the tiles in `directory`
// give them: the tiles at the right edge of that tree are read at once (an
// Error names the first one missing or of the wrong length), full tiles when
// a hash in them is asked for, a few of them kept.
class TileHashReader final : public HashReader {
 public:
  TileHashReader(const ArchiveDirectory& directory, std::uint64_t size);
  std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override;
  // The hashes of the tile at the right edge of `level` (fewer than 256).
  const std::vector<Hash>& edge(int level) const;
  // The entry bundle at the right edge of level 0.
  const std::string& edge_entries() const { return edge_entries_; }

 private:
  std::string read_tile(const Tile& tile, bool entries) const;
  const std::string& full_tile(int level, std::uint64_t n) const;

  const ArchiveDirectory& directory_;
  std::uint64_t size_;
  std::vector<std::vector<Hash>> edge_;
  std::string edge_entries_;
  mutable std::map<std::pair<int, std::uint64_t>, std::string> cache_;
};

inline constexpr char TREE_HASHES_FILE_NAME[] = "tree.hashes";

// The tree's stored hashes in an archive directory: published as tiles, and
// kept in the private file "tree.hashes" in their linear order (hash i at
// byte 32 i), from which a proof reads its log2 n hashes at a read each.
// The tiles are what the checkpoint covers: the mount holds the file's right
// edge against them and rebuilds the file from them when it is short or
// wrong.
//
// append() keeps the new hashes in memory and writes each tile that becomes
// full; flush() writes the partial tiles of the current size and the new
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

  // Forgets what it holds and takes the tree of the first `size` records from
  // the tiles: throws as TileHashReader does, and Error when they do not
  // reproduce `root` (when given). Makes "tree.hashes" again from the tiles
  // when its length or its right edge does not match them.
  void reload(std::uint64_t size, const std::optional<Hash>& root = std::nullopt);

 private:
  void write_file(const std::string& relative, const std::string& bytes);
  void write_hashes();
  void open_hashes_file();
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
};

// The writer's transparency log in an archive directory: the checks of its
// mount, and the catching up of the tiles and the `checkpoint` file with the
// durable log. Several processes may write the same directory: each publish
// runs under the exclusive lock of "checkpoint.lock", first takes any newer
// checkpoint another writer published, and then adds what the log holds
// beyond it.
class DirectoryLog {
 public:
  // How long a published checkpoint may stay behind the durable log.
  static constexpr std::chrono::milliseconds PUBLISH_INTERVAL{1000};

  // The mount of a writer, before the chronicle's own (which may cut a torn
  // tail). When `checkpoint` exists it must open under the key made from
  // `seed` for `origin`, the log must hold at least its records (a partial
  // record below its size is damage), the tiles at its right edge must
  // reproduce its root and the record before its size must hash to the
  // stored leaf hash; anything else is refused with an Error naming what is
  // wrong, and nothing is changed.
  DirectoryLog(std::shared_ptr<const ArchiveDirectory> directory, const LogIdentity& identity);

  TransparencyLog& log() { return *log_; }
  const TransparencyLog& log() const { return *log_; }

  // Brings the tiles and the signed `checkpoint` up to every record that is
  // durable in the log now, and answers that checkpoint. One sequential pass
  // over the records the tiles lack (the whole log at the first mount of an
  // archive that had none).
  const SignedCheckpoint& publish();
  // The latest checkpoint when it covers every record the log holds now,
  // else publish()'s.
  const SignedCheckpoint& current();

  // Records were appended: publishes when the last publish is at least
  // PUBLISH_INTERVAL old, else leaves it to a later call. Never throws: a
  // publish that fails is tried again an interval later.
  void appended();
  // Publishes when records appended since the last publish wait and the
  // interval is over; never throws, as appended().
  void tick();
  // How long until tick() has work to do; nothing when no record waits.
  std::optional<std::chrono::milliseconds> time_to_tick() const;
  // Publishes whatever waits: the end of a writer's run. Never throws: what
  // cannot be published then is left to the next writer's mount.
  void finish();

 private:
  std::uint64_t durable_records(std::optional<File>& log) const;

  std::shared_ptr<const ArchiveDirectory> directory_;
  std::unique_ptr<TransparencyLog> log_;
  TileTreeStore* store_ = nullptr;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point last_publish_{};
};

// What `verify` finds when it holds an archive directory's records against
// its signed checkpoint.
struct CheckpointAgreement {
  // False when the records below the checkpoint's size do not make its root.
  bool agrees = true;
  // Then the first of them whose leaf hash is not the one in the level-0
  // tiles (or the log's count of whole records when it ends below the
  // checkpoint), when the tiles tell.
  std::optional<std::uint64_t> first_differing_record;
  // When the records do make the root but the published tiles do not let a
  // tile client check them: what is wrong with the tiles.
  std::optional<std::string> tiles_problem;
};

// Holds every record below the size of the directory's checkpoint against the
// checkpoint's root and the level-0 tiles, in one sequential pass. No
// checkpoint, or one that does not open under the identity's key, says
// nothing: they agree. Throws Error when the log cannot be read.
CheckpointAgreement check_records_against_checkpoint(const ArchiveDirectory& directory,
                                                     const LogIdentity& identity);

}  // namespace talvenmar
