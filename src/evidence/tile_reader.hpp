// Reading an archive directory's published tree: the names and modes of its
// files, the tiles and the signed `checkpoint`, and the few helpers that the
// writer, the proofs and the audit share.
//
// Layout, relative to the archive directory (what may be published as it is):
//
//   checkpoint                       the latest signed checkpoint
//   tile/<L>/<N>[.p/<W>]             hash tiles, 256 hashes of 32 bytes each
//   tile/entries/<N>[.p/<W>]         entry bundles: each record's 64 bytes
//                                    after a big-endian 2-byte length
//
// and, private to the writers, the lock file "checkpoint.lock" and the
// linear file of stored hashes "tree.hashes". The log is the truth: every tile
// is derived from its records. Full tiles never change once written; a partial
// tile exists for every size a checkpoint was signed for until the full tile
// at its place is written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "chronicle/archive_directory.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

inline constexpr char CHECKPOINT_FILE_NAME[] = "checkpoint";
inline constexpr char CHECKPOINT_LOCK_FILE_NAME[] = "checkpoint.lock";
inline constexpr char TREE_HASHES_FILE_NAME[] = "tree.hashes";
inline constexpr char TREE_HASHES_WHAT[] = "tree hashes file";

// Published files: readable by anyone the umask allows.
inline constexpr mode_t PUBLISHED_FILE_MODE = 0644;
inline constexpr mode_t PUBLISHED_DIRECTORY_MODE = 0755;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
// Records read from the log at a time while catching up.
inline constexpr std::size_t RECORDS_PER_READ = 16384;

// The tile of `level` at the right edge of the tree of `size` records (width
// 0 when the level's tiles there are all full).
Tile edge_tile(int level, std::uint64_t size);
// How many tile levels the tree of `size` records has.
int edge_levels(std::uint64_t size);
// The first `count` of `hashes`, as a hash tile holds them.
std::string hashes_bytes(const std::vector<Hash>& hashes, std::size_t count);
// Adds `record` to an entry bundle.
void append_entry(std::string& bundle, const RecordBytes& record);

// The largest file of each kind a reader takes: anything larger is damage,
// never read. A checkpoint is a few hundred bytes; tiles have fixed sizes.
inline constexpr std::size_t CHECKPOINT_MAX_BYTES = 64 * 1024;
inline constexpr std::size_t ENTRY_SIZE = 2 + RECORD_SIZE;  // one record in a bundle
inline constexpr std::size_t HASH_TILE_MAX_BYTES = TILE_WIDTH * HASH_SIZE;
inline constexpr std::size_t ENTRY_BUNDLE_MAX_BYTES = TILE_WIDTH * ENTRY_SIZE;

// One file a tile client reads: a hash tile, or the entry bundle of a
// level-0 tile (`entries`).
struct TileFile {
  Tile tile;
  bool entries = false;
  // Relative to the archive directory.
  std::string path() const { return entries ? entries_path(tile) : tile_path(tile); }
  bool operator==(const TileFile&) const = default;
};

// The length of `tile` as published: 32 bytes per hash, or 66 per record
// for an entry bundle (`entries`).
std::size_t tile_bytes(const Tile& tile, bool entries);

// The whole regular file `relative` in `directory`, of at most `limit`
// bytes; nothing when it is missing. Throws Error when it cannot be read,
// when it is not a regular file (Damaged) and when it holds more than
// `limit` bytes (Damaged: "<relative> holds N bytes, more than the M it may
// hold at path ..."), of which it reads none.
std::optional<std::string> read_whole(const ArchiveDirectory& directory,
                                      const std::string& relative, std::size_t limit);

// The published bytes of `tile` (an entry bundle when `entries`); nothing
// when it is missing. A partial tile that is missing is read from the full
// tile at its place when that one exists, which another writer may have
// completed meanwhile (its first bytes are the partial tile's). Reads at most
// tile_bytes(tile): a file of any other length is Damaged, "Tile <path> holds
// N bytes, not W at path ...".
std::optional<std::string> read_tile(const ArchiveDirectory& directory, const Tile& tile,
                                     bool entries);

// The root of a tree grown one leaf hash at a time (RFC 9162 MTH): the roots
// of the complete subtrees along the right edge, largest first.
class RootBuilder {
 public:
  void add(const Hash& leaf);
  Hash root() const;

 private:
  std::vector<std::pair<Hash, int>> stack_;
};

// The checkpoint in the directory, opened under `verifier`; nothing when
// there is none. Throws Error (Damaged) saying what is wrong with one that
// does not open, is not a regular file or holds more than
// CHECKPOINT_MAX_BYTES; other failures to read it as read_whole does.
std::optional<SignedCheckpoint> read_checkpoint(const ArchiveDirectory& directory,
                                                const NoteVerifier& verifier);

// A level-0 hash tile or entry bundle published beyond a tree's size whose
// records the log no longer holds as they were.
struct TileBeyond {
  std::string path;  // relative to the directory
  // The first record of the tile that differs from the log, or, when the log
  // ends before the tile does and the records it holds match, the log's
  // count of whole records.
  std::uint64_t record = 0;
  bool log_ends_first = false;
  std::uint64_t end = 0;  // the number of records up to the tile's end
};

// Holds the level-0 hash tiles and entry bundles that the directory holds
// beyond the tree of `size` records against the records of `log`: at the
// place of the tree's right edge, the full tile and every partial tile wider
// than the edge's; with `every_place`, also every tile at the places after
// it, up to the first place that has none. At most 256 records of the log
// are read per place, at once. A tile whose length is not the one its name
// gives is a write that did not finish, and is passed over. Answers the
// first tile (by record) that the records do not match; throws Error
// (Damaged) for something other than a regular file in a tile's place, and
// the operating system's error for one that cannot be read.
std::optional<TileBeyond> find_tile_beyond(const ArchiveDirectory& directory, std::uint64_t size,
                                           const File& log, bool every_place);

// The directory's chronicle log, open for reading.
File open_log(const ArchiveDirectory& directory);
// Record `index` of `log`.
RecordBytes read_record(const File& log, std::uint64_t index);

// The stored hashes of the tree of `size` records as the tiles in `directory`
// give them: the tiles at the right edge of that tree are read at once (an
// Error, Damaged, names the first one missing or of the wrong length), full
// tiles when a hash in them is asked for, a few of them kept.
class TileHashReader final : public HashReader {
 public:
  TileHashReader(const ArchiveDirectory& directory, std::uint64_t size);
  std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override;
  // The hashes of the tile at the right edge of `level` (fewer than 256).
  const std::vector<Hash>& edge(int level) const;
  // The entry bundle at the right edge of level 0.
  const std::string& edge_entries() const { return edge_entries_; }

 private:
  std::string tile_of_tree(const Tile& tile, bool entries) const;
  const std::string& full_tile(int level, std::uint64_t n) const;

  const ArchiveDirectory& directory_;
  std::uint64_t size_;
  std::vector<std::vector<Hash>> edge_;
  std::string edge_entries_;
  mutable std::map<std::pair<int, std::uint64_t>, std::string> cache_;
};

}  // namespace talvenmar
