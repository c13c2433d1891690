/*
 * Rebuilds damaged published tiles and the tree hashes file from the log under the writers' lock.
 * repair_tiles asks check_records_against_checkpoint what the records make and which files are
 * damaged; TemporaryTiles, as the sink of a RecordTree, writes only those files beside their
 * places, moves them in only after the rebuilt root matches the checkpoint, and removes any it
 * still holds when destroyed.
 */
#include "evidence/tile_repair.hpp"

#include <set>
#include <utility>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "evidence/directory_log.hpp"
#include "evidence/record_tree.hpp"
#include "evidence/tile_reader.hpp"
#include "evidence/tile_tree_store.hpp"

namespace talvenmar {

namespace {

std::string parent_of(const std::string& relative) {
  // A path with no '/' answers itself whole.
  return relative.substr(0, relative.rfind('/'));
}

// The bytes of the wanted files, written beside them under temporary names
// as the tree of the records hands them out; those not moved into place are
// removed when it goes.
class TemporaryTiles final : public RecordTree::Sink {
 public:
  TemporaryTiles(const ArchiveDirectory& directory, const std::vector<TileFile>& wanted)
      : directory_(directory) {
    for (const TileFile& file : wanted) wanted_.insert(file.path());
  }
  ~TemporaryTiles() override {
    // After move_into_place written_ is empty, so only the temporaries of a repair that did not
    // finish are removed here.
    for (const auto& [temporary, final_name] : written_) {
      try {
        directory_.remove_file(temporary);
      } catch (const Error&) {
        // A temporary file left behind is never taken for a tile.
      }
    }
  }
  TemporaryTiles(const TemporaryTiles&) = delete;
  TemporaryTiles& operator=(const TemporaryTiles&) = delete;

  void tile(const TileFile& file, const std::string& bytes) override {
    const std::string path = file.path();
    // Every tile the tree hands out passes here; those not wanted are dropped unwritten.
    if (!wanted_.contains(path)) return;
    const std::string parent = parent_of(path);
    // Each parent directory is made at most once per repair.
    if (made_.insert(parent).second) directory_.make_directories(parent, PUBLISHED_DIRECTORY_MODE);
    written_.emplace_back(directory_.write_temporary(path, bytes, PUBLISHED_FILE_MODE), path);
  }

  // Moves every file written into place, and answers their paths.
  std::vector<std::string> move_into_place() {
    for (const auto& [temporary, final_name] : written_) {
      const std::optional<struct stat> st = directory_.status(final_name);
      // An empty directory where a file goes is cleared first; require_no_full_directory has
      // already refused a non-empty one.
      if (st && S_ISDIR(st->st_mode)) directory_.remove_empty_directory(final_name);
    }
    directory_.move_into_place(written_);
    std::vector<std::string> moved;
    for (auto& [temporary, final_name] : written_) moved.push_back(std::move(final_name));
    written_.clear();
    return moved;
  }

 private:
  const ArchiveDirectory& directory_;
  std::set<std::string> wanted_;
  std::set<std::string> made_;                                // directories made or found
  std::vector<std::pair<std::string, std::string>> written_;  // temporary and final names
};

// Refuses a directory that is not empty where a file goes: removing what it
// holds is not for a repair to decide.
void require_no_full_directory(const ArchiveDirectory& directory, const std::string& relative) {
  const std::optional<struct stat> st = directory.status(relative);
  if (!st || !S_ISDIR(st->st_mode)) return;
  // A directory whose names cannot be listed is let through.
  const std::optional<std::vector<std::string>> names = directory.names(relative);
  if (names && !names->empty()) {
    throw Error(ErrorKind::Refused,
                relative +
                    " is a directory that is not empty, where a file goes: nothing was "
                    "repaired at path " +
                    debug_quote(directory.path_of(relative)));
  }
}

}  // namespace

TileRepair repair_tiles(const std::shared_ptr<const ArchiveDirectory>& directory,
                        const CheckpointKey& key) {
  // The lock file stays open until the function returns, covering both the rebuild of the tiles
  // and the rewrite of the hashes file.
  const File lock = lock_writers(*directory);
  require_trusted(open_log(*directory).status(), "chronicle log", directory->path_of(LOG_FILE_NAME),
                  true);
  const CheckpointAgreement agreement = check_records_against_checkpoint(*directory, key);
  TileRepair repair;
  // When the records make no checkpointed tree, nothing is repaired and the result is empty.
  if (!agreement.records_make) return repair;
  const Checkpoint& tree = *agreement.records_make;

  if (!agreement.damaged_tiles.empty()) {
    // Every place is checked before any temporary is written, so a refusal leaves the directory as
    // it was.
    for (const TileFile& file : agreement.damaged_tiles) {
      require_no_full_directory(*directory, file.path());
    }
    TemporaryTiles temporaries(*directory, agreement.damaged_tiles);
    // A root unlike the checkpoint's means the log changed since the check; the throw leaves the
    // temporaries to the destructor, so no tile moves in.
    if (make_record_tree(open_log(*directory), tree.size, temporaries) != tree.root) {
      throw Error(ErrorKind::Damaged,
                  "The records below the signed checkpoint of " + std::to_string(tree.size) +
                      " records changed while the tiles were repaired: nothing was repaired at "
                      "path " +
                      debug_quote(directory->path_of(LOG_FILE_NAME)));
    }
    repair.repaired = temporaries.move_into_place();
  }

  if (agreement.hashes_file_problem) {
    require_no_full_directory(*directory, TREE_HASHES_FILE_NAME);
    const std::optional<struct stat> st = directory->status(TREE_HASHES_FILE_NAME);
    // Clears what stands where the hashes file goes, an empty directory or any other non-regular
    // file, before it is rewritten.
    if (st && S_ISDIR(st->st_mode)) {
      directory->remove_empty_directory(TREE_HASHES_FILE_NAME);
    } else if (st && !S_ISREG(st->st_mode)) {
      directory->remove_file(TREE_HASHES_FILE_NAME);
    }
    TileTreeStore store(directory);
    store.reload(tree.size, tree.root, TileTreeStore::HashesFile::Rewrite);
    repair.repaired.emplace_back(TREE_HASHES_FILE_NAME);
  }
  return repair;
}

}  // namespace talvenmar
