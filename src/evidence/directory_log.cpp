#include "evidence/directory_log.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

namespace {

NoteVerifier verifier_of(const TransparencyLog& log) {
  return parse_verifier_key(log.verifier_key());
}

// Checks, in a few reads at the right edge, that the log still holds the tree
// `checkpoint` signed, that the tiles reproduce its root, and that the level-0
// tiles published beyond it at its right edge still match the records.
void check_against_log(const ArchiveDirectory& directory, const Checkpoint& checkpoint) {
  const std::string log_path = debug_quote(directory.path_of(LOG_FILE_NAME));
  int error = 0;
  std::optional<File> log = directory.open_file(LOG_FILE_NAME, File::Mode::Read, error);
  if (!log && error != ENOENT) throw os_error_at(error, directory.path_of(LOG_FILE_NAME));
  const std::uint64_t whole = log ? log->size() / RECORD_SIZE : 0;
  if (whole < checkpoint.size) {
    throw Error(ErrorKind::Damaged,
                "The log holds " + std::to_string(whole) + " whole records, fewer than the " +
                    std::to_string(checkpoint.size) +
                    " of the signed checkpoint: it was cut or damaged at path " + log_path);
  }
  const TileHashReader tiles(directory, checkpoint.size);
  if (tree_hash(checkpoint.size, tiles) != checkpoint.root) {
    throw Error(ErrorKind::Damaged,
                "The tiles do not reproduce the root of the signed checkpoint of " +
                    std::to_string(checkpoint.size) + " records at path " +
                    debug_quote(directory.path_of("tile")));
  }
  if (!log) return;
  if (checkpoint.size > 0) {
    const std::uint64_t last = checkpoint.size - 1;
    const RecordBytes record = read_record(*log, last);
    const std::uint64_t index = stored_hash_index(0, last);
    if (tiles.read_hashes(std::span(&index, 1)).front() !=
        leaf_hash(record.data(), record.size())) {
      throw Error(ErrorKind::Damaged, "Record #" + std::to_string(last) +
                                          " differs from the signed checkpoint at path " +
                                          log_path);
    }
  }
  // What was published after the checkpoint: a writer that went on from it
  // over other records would overwrite it and sign a fork.
  const std::optional<TileBeyond> beyond =
      find_tile_beyond(directory, checkpoint.size, *log, false);
  if (!beyond) return;
  const std::string published = beyond->path + " published beyond the signed checkpoint of " +
                                std::to_string(checkpoint.size) + " records";
  if (beyond->log_ends_first) {
    throw Error(ErrorKind::Damaged, "The log holds " + std::to_string(beyond->record) +
                                        " whole records, fewer than the " +
                                        std::to_string(beyond->end) + " of tile " + published +
                                        ": it was cut or damaged at path " + log_path);
  }
  throw Error(ErrorKind::Damaged, "Record #" + std::to_string(beyond->record) +
                                      " differs from tile " + published + " at path " +
                                      debug_quote(directory.path_of(beyond->path)));
}

}  // namespace

File lock_writers(const ArchiveDirectory& directory) {
  ArchiveDirectory::Opened opened =
      directory.open_or_create(CHECKPOINT_LOCK_FILE_NAME, PRIVATE_FILE_MODE, "checkpoint lock");
  opened.file.lock(LOCK_EX);
  return std::move(opened.file);
}

DirectoryLog::DirectoryLog(std::shared_ptr<const ArchiveDirectory> directory,
                           const LogIdentity& identity, std::chrono::milliseconds publish_interval)
    : directory_(std::move(directory)), publish_interval_(publish_interval) {
  auto store = std::make_unique<TileTreeStore>(directory_);
  store_ = store.get();
  log_ = std::make_unique<TransparencyLog>(std::move(store), identity);
  // A directory without a checkpoint is left as it is until the first publish.
  std::optional<File> lock;
  if (directory_->status(CHECKPOINT_FILE_NAME)) lock.emplace(lock_writers(*directory_));
  std::optional<SignedCheckpoint> found = read_checkpoint(*directory_, verifier_of(*log_));
  if (found) {
    check_against_log(*directory_, found->checkpoint);
    store_->reload(found->checkpoint.size);
    log_->adopt(std::move(*found));
  } else {
    store_->reload(0);
  }
  last_publish_ = std::chrono::steady_clock::now();
}

std::uint64_t DirectoryLog::durable_records(std::optional<File>& log) const {
  int error = 0;
  log = directory_->open_file(LOG_FILE_NAME, File::Mode::Read, error);
  if (!log) {
    if (error == ENOENT) return 0;
    throw os_error_at(error, directory_->path_of(LOG_FILE_NAME));
  }
  // No append is under way while the shared lock is held, so every whole
  // record below the length read then was flushed, or is flushed here (a
  // writer that died between its write and its flush left it unflushed).
  // Records below an append this process flushed need no second flush: the
  // flush took every one before them too.
  log->lock(LOCK_SH);
  const std::uint64_t records = log->size() / RECORD_SIZE;
  log->lock(LOCK_UN);
  if (records > flushed_records_) log->sync_data();
  return records;
}

const SignedCheckpoint& DirectoryLog::publish() {
  // The store stopped on a tile that holds something else: nothing more is
  // published by this process.
  if (store_->conflict()) throw *store_->conflict();
  const File lock = lock_writers(*directory_);

  // Another writer may have published beyond what this one knows; a
  // checkpoint removed or replaced by another story meanwhile stops it.
  std::optional<SignedCheckpoint> found = read_checkpoint(*directory_, verifier_of(*log_));
  const std::optional<SignedCheckpoint>& latest = log_->latest();
  const std::uint64_t known = latest ? latest->checkpoint.size : 0;
  const std::string checkpoint_path = debug_quote(directory_->path_of(CHECKPOINT_FILE_NAME));
  if (latest && (!found || found->checkpoint.size < known ||
                 (found->checkpoint.size == known && found->note != latest->note))) {
    throw Error(ErrorKind::Damaged, "The checkpoint of " + std::to_string(known) +
                                        " records was removed or replaced by another at path " +
                                        checkpoint_path);
  }
  if (found && (!latest || found->checkpoint.size > known)) {
    store_->reload(found->checkpoint.size, found->checkpoint.root);
    if (known > 0 &&
        !check_tree(log_->consistency(known, found->checkpoint.size), found->checkpoint.size,
                    found->checkpoint.root, known, latest->checkpoint.root)) {
      throw Error(ErrorKind::Damaged,
                  "The checkpoint of " + std::to_string(found->checkpoint.size) +
                      " records does not extend the one of " + std::to_string(known) +
                      " records at path " + checkpoint_path);
    }
    log_->adopt(std::move(*found));
  }

  std::optional<File> log;
  const std::uint64_t durable = durable_records(log);
  if (durable < store_->size()) {
    throw Error(ErrorKind::Damaged, "The log holds " + std::to_string(durable) +
                                        " whole records, fewer than the " +
                                        std::to_string(store_->size()) +
                                        " of its tree: it was cut or damaged at path " +
                                        debug_quote(directory_->path_of(LOG_FILE_NAME)));
  }
  if (durable > store_->size()) {
    std::vector<RecordBytes> records;
    while (store_->size() < durable) {
      const std::uint64_t first = store_->size();
      const std::uint64_t count = std::min<std::uint64_t>(durable - first, RECORDS_PER_READ);
      records.resize(static_cast<std::size_t>(count));
      log->read_exact_at(records.data(), count * RECORD_SIZE, first * RECORD_SIZE);
      store_->append(records);
    }
  }
  waiting_ = false;
  last_publish_ = std::chrono::steady_clock::now();
  // Signs (after the store's flush) only when the tree grew.
  return log_->checkpoint();
}

const SignedCheckpoint& DirectoryLog::current() {
  if (log_->latest()) {
    int error = 0;
    std::optional<File> log = directory_->open_file(LOG_FILE_NAME, File::Mode::Read, error);
    if (log && log->size() / RECORD_SIZE == log_->latest()->checkpoint.size) {
      return *log_->latest();
    }
  }
  return publish();
}

std::optional<SignedCheckpoint> DirectoryLog::published() const {
  return read_checkpoint(*directory_, verifier_of(*log_));
}

bool DirectoryLog::publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                                      const SignedCheckpoint& next) {
  if (store_->conflict()) throw *store_->conflict();
  const Checkpoint& tree = next.checkpoint;
  if (tree.origin != log_->origin() || tree.size != store_->size() ||
      (expected && expected->checkpoint.size > tree.size) || tree.root != log_->root(tree.size)) {
    throw Error(ErrorKind::InvalidArgument,
                "The checkpoint of " + std::to_string(tree.size) +
                    " records is not one of the tree of " + std::to_string(store_->size()) +
                    " records at path " + debug_quote(directory_->path_of(CHECKPOINT_FILE_NAME)));
  }
  const File lock = lock_writers(*directory_);
  const std::optional<SignedCheckpoint> found = published();
  if (found.has_value() != expected.has_value() || (found && found->note != expected->note)) {
    return false;
  }
  store_->flush();
  store_->publish(next);
  log_->adopt(next);
  return true;
}

void DirectoryLog::appended(std::uint64_t flushed_records) {
  flushed_records_ = std::max(flushed_records_, flushed_records);
  waiting_ = true;
  tick();
}

void DirectoryLog::tick() {
  if (!waiting_ || std::chrono::steady_clock::now() - last_publish_ < publish_interval_) return;
  try {
    publish();
  } catch (const Error&) {
    // The records are in the log, which stays the truth; the publish is tried
    // again after another interval, and a checkpoint asked for meanwhile
    // reports the failure.
    last_publish_ = std::chrono::steady_clock::now();
  }
}

std::optional<std::chrono::milliseconds> DirectoryLog::time_to_tick() const {
  if (!waiting_) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - last_publish_);
  return elapsed >= publish_interval_ ? std::chrono::milliseconds(0) : publish_interval_ - elapsed;
}

void DirectoryLog::finish() {
  if (!waiting_) return;
  try {
    publish();
  } catch (const Error&) {
    // The records are durable in the log; the next writer's mount publishes
    // them (a full disk, a file size limit).
  }
}

}  // namespace talvenmar
