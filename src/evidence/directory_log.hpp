// The writer's transparency log in an archive directory: the checks of its
// mount, and the publishing of tiles and `checkpoint` in step with the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/file_io.hpp"
#include "chronicle/archive_directory.hpp"
#include "evidence/tile_tree_store.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

// The writers' lock on the tiles and `checkpoint` of `directory` (the file
// "checkpoint.lock", created when missing), held until the file is dropped.
File lock_writers(const ArchiveDirectory& directory);

// The checks of a writer's mount, and the catching up of the tiles and the
// `checkpoint` file with the durable log. Several processes may write the same directory: each
// publish runs under the exclusive lock of "checkpoint.lock", first takes any newer checkpoint
// another writer published, and then adds what the log holds beyond it.
class DirectoryLog {
 public:
  // How long a published checkpoint may stay behind the durable log, unless
  // the mount asks for another interval.
  static constexpr std::chrono::milliseconds DEFAULT_PUBLISH_INTERVAL{1000};

  // The mount of a writer, before the chronicle's own (which may cut a torn
  // tail). When `checkpoint` exists it must open under the key made from
  // `seed` for `origin`, the log must hold at least its records (a partial
  // record below its size is damage), the tiles at its right edge must
  // reproduce its root, the record before its size must hash to the
  // stored leaf hash, and the level-0 tiles published beyond its size at its
  // right edge (find_tile_beyond) must match the log's records; anything else
  // is refused with an Error naming what is wrong, and nothing is changed. Records wait at most
  // `publish_interval` for their checkpoint (see appended()).
  DirectoryLog(std::shared_ptr<const ArchiveDirectory> directory, const LogIdentity& identity,
               std::chrono::milliseconds publish_interval = DEFAULT_PUBLISH_INTERVAL);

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

  // The checkpoint published in the directory now (another writer's
  // perhaps), opened under the log's key; nothing when there is none.
  std::optional<SignedCheckpoint> published() const;
  // Under the writers' lock: publishes `next` (signed over the tree this log
  // holds, which must have its size) when the checkpoint published in the
  // directory is still `expected` (nothing: none), after flushing the tiles
  // of its tree, and takes it as the latest. False, changing nothing, when
  // another one is in place. Throws Error (InvalidArgument) for a `next`
  // that is not over this log's tree, or that is smaller than `expected`.
  bool publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                          const SignedCheckpoint& next);

  // Records were appended, and the log's first `flushed_records` records
  // flushed by this process: publishes when the last publish is at least
  // publish_interval old, else leaves it to a later call. Never throws: a
  // publish that fails is tried again an interval later. A publish flushes
  // the log only when it holds more than the records flushed here.
  void appended(std::uint64_t flushed_records);
  // Publishes when records appended since the last publish wait and the
  // interval is over; never throws, as appended().
  void tick();
  // How long until tick() has work to do; nothing when no record waits.
  std::optional<std::chrono::milliseconds> time_to_tick() const;
  // Publishes whatever waits: the end of a writer's run. Never throws: what
  // cannot be published then is left to the next writer's mount.
  void finish();

  // The error with which a publication stopped on a tile already published
  // with other content than the log's records make (see
  // TileTreeStore::conflict()); every later publication throws it.
  const std::optional<Error>& tile_conflict() const { return store_->conflict(); }

 private:
  std::uint64_t durable_records(std::optional<File>& log) const;

  std::shared_ptr<const ArchiveDirectory> directory_;
  std::chrono::milliseconds publish_interval_;
  std::unique_ptr<TransparencyLog> log_;
  TileTreeStore* store_ = nullptr;
  bool waiting_ = false;
  std::uint64_t flushed_records_ = 0;  // the log's records this process flushed
  std::chrono::steady_clock::time_point last_publish_{};
};

}  // namespace talvenmar
