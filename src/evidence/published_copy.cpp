/*
 * Copies an archive's signed tree into a directory of its own in two passes. publish_copy opens or
 * makes the target (open_target), locks it, and refuses it unless the archive's tree extends any
 * checkpoint already there (require_extended). In the first pass it reads each tile from
 * tiles_of_tree out of the archive. It keeps an identical copy already in the target, and checks
 * each absent tile and records its SHA-256. No tile is written until that pass ends. Then the
 * absent tiles are reread against their digests, written under temporary names and moved into
 * place. The copy's root is recomputed, the checkpoint is swapped in, and superseded partial tiles
 * are removed.
 */
#include "evidence/published_copy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "evidence/checkpoint_keys.hpp"
#include "evidence/tile_reader.hpp"

namespace talvenmar {

namespace {

// Every tile file the tree of `size` records needs, level by level; at level
// 0 each entry bundle follows its hash tile.
std::vector<TileFile> tiles_of_tree(std::uint64_t size) {
  // For each level the size needs, every tile before the edge is full width and the edge tile has
  // the width edge_tile gives; a zero-width edge is skipped.
  std::vector<TileFile> files;
  for (int level = 0; level < edge_levels(size); ++level) {
    const Tile edge = edge_tile(level, size);
    for (std::uint64_t n = 0; n <= edge.n; ++n) {
      const Tile tile{level, n, n < edge.n ? TILE_WIDTH : edge.width};
      if (tile.width == 0) continue;
      files.push_back({tile, false});
      // The entry bundle follows its hash tile in the list, which publish_copy relies on to have
      // the level-0 hashes in hand when it checks the bundle.
      if (level == 0) files.push_back({tile, true});
    }
  }
  return files;
}

std::string parent_of(const std::string& relative) {
  return relative.substr(0, relative.rfind('/'));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct stat status_of(int fd, const std::string& path) {
  struct stat st;
  if (sys().fstat(fd, &st) != 0) throw os_error_at(errno, path);
  return st;
}

// Whether the directory open as `fd` is `ancestor` or lies below it, going up
// through "..": the path that led to it does not matter.
bool within(int fd, const struct stat& ancestor, const std::string& path) {
  struct stat st = status_of(fd, path);
  std::optional<File> current;
  for (;;) {
    if (same_file(st, ancestor)) return true;
    int error = 0;
    std::optional<File> up = File::open_at(fd, "..", File::Mode::Directory, 0, error);
    if (!up) return false;  // a directory above that may not be read holds no archive of ours
    const struct stat above = up->status();
    // When ".." is the directory itself, the walk has reached the file system root without meeting
    // `ancestor`.
    if (same_file(above, st)) return false;  // the root
    // `current` owns the descriptor `fd` now names; replacing it closes the level below, which has
    // already been examined.
    current = std::move(up);
    fd = current->descriptor();
    st = above;
  }
}

// Opens the target directory, created (mode 0755) when missing; refuses one
// that is the archive directory, lies inside it or holds it.
ArchiveDirectory open_target(const std::string& target, const ArchiveDirectory& archive) {
  const struct stat archive_status = status_of(archive.descriptor(), archive.path());
  const auto inside = [&] {
    return Error(ErrorKind::Refused, "The directory " + debug_quote(target) +
                                         " is the archive directory or lies inside it: publish "
                                         "into a directory of its own");
  };
  int error = 0;
  const std::optional<File> existing =
      File::open(target, File::Mode::Directory, File::Links::Follow, error);
  bool created = false;
  if (existing) {
    // An existing target is refused both when it is the archive or lies below it, and when the
    // archive lies below it.
    if (within(existing->descriptor(), archive_status, target)) throw inside();
    if (within(archive.descriptor(), existing->status(), archive.path())) {
      throw Error(ErrorKind::Refused,
                  "The archive directory " + debug_quote(archive.path()) + " lies inside " +
                      debug_quote(target) +
                      ": whatever serves it would serve the private log and store");
    }
  } else {
    // Only a missing target is created; any other failure to open it is thrown as it is.
    if (error != ENOENT) throw os_error_at(error, target);
    // Trailing slashes go first, since the parent of "a/b/" would be "a/b" itself: "a/b/" gives
    // "a", and a bare "b" gives an empty parent, read as ".".
    std::string trimmed = target;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string parent = std::filesystem::path(trimmed).parent_path().string();
    if (parent.empty()) parent = ".";
    const std::optional<File> above =
        File::open(parent, File::Mode::Directory, File::Links::Follow, error);
    if (!above) throw os_error_at(error, target);
    // The new directory will sit in `parent`, so it lies inside the archive when `parent` does; an
    // empty new directory cannot hold the archive.
    if (within(above->descriptor(), archive_status, parent)) throw inside();
    // EEXIST, a directory made by someone else between the failed open and mkdir, is not an error;
    // `created` then stays false.
    if (sys().mkdir(target.c_str(), PUBLISHED_DIRECTORY_MODE) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      throw os_error_at(errno, target);
    }
  }
  ArchiveDirectory opened = ArchiveDirectory::open(target, ArchiveDirectory::Access::Read);
  // Only a directory made here has its mode set again, to exactly PUBLISHED_DIRECTORY_MODE
  // whatever the umask took from mkdir's; an existing target keeps its mode.
  if (created && ::fchmod(opened.descriptor(), PUBLISHED_DIRECTORY_MODE) != 0) {
    throw os_error_at(errno, target);
  }
  return opened;
}

// Refuses a checkpoint in the target that the archive's does not extend.
void require_extended(const ArchiveDirectory& target, const Checkpoint& tree,
                      const HashReader& tiles, const LogIdentity& identity) {
  const std::optional<std::string> note =
      read_whole(target, CHECKPOINT_FILE_NAME, CHECKPOINT_MAX_BYTES);
  if (!note) return;
  const std::string where = " at path " + debug_quote(target.path_of(CHECKPOINT_FILE_NAME));
  std::optional<SignedCheckpoint> found = open_checkpoint_note(*note, log_verifier(identity));
  // The tree an archive signed before its rekey is its own.
  if (!found) found = open_under_public_default_key(*note);
  if (!found) {
    throw Error(ErrorKind::Refused, "The checkpoint in " + debug_quote(target.path()) +
                                        " is signed neither by this archive's log key nor by the "
                                        "public default key: it is another log's" +
                                        where);
  }
  const Checkpoint& old = found->checkpoint;
  const std::string old_size = std::to_string(old.size);
  // Equal sizes go on to the consistency check; a target covering 10 records against an archive
  // tree of 8 stops here.
  if (old.size > tree.size) {
    throw Error(ErrorKind::Refused, "The checkpoint in " + debug_quote(target.path()) + " covers " +
                                        old_size + " records, more than the " +
                                        std::to_string(tree.size) +
                                        " of the archive's: it is another log's" + where);
  }
  // The consistency proof comes from the archive's own tiles and is checked against both roots,
  // the archive's and the target's.
  if (!check_tree(prove_tree(tree.size, old.size, tiles), tree.size, tree.root, old.size,
                  old.root)) {
    throw Error(ErrorKind::Refused, "The archive's checkpoint of " + std::to_string(tree.size) +
                                        " records does not extend the one of " + old_size +
                                        " records in " + debug_quote(target.path()) +
                                        ": another log, or a fork" + where);
  }
}

std::string source_tile(const ArchiveDirectory& archive, const TileFile& file, std::uint64_t size) {
  // read_tile giving nothing means a tile the checkpoint's tree needs is absent from the archive,
  // reported as damage.
  std::optional<std::string> bytes = read_tile(archive, file.tile, file.entries);
  if (!bytes) {
    throw Error(ErrorKind::Damaged, "Tile " + file.path() + " of the tree of " +
                                        std::to_string(size) + " records is missing at path " +
                                        debug_quote(archive.path_of(file.path())));
  }
  return std::move(*bytes);
}

// The bytes of the file in the target at `relative`, up to one more than
// `size`; nothing when there is none.
std::optional<std::string> present_tile(const ArchiveDirectory& target, const std::string& relative,
                                        std::size_t size) {
  const std::optional<File> file = target.open_existing(relative, File::Mode::Read, "tile");
  if (!file) return std::nullopt;
  // One byte more than the archive's tile is read, so a longer target file differs in size: a
  // 64-byte tile against a 100-byte file reads 65 bytes and compares unequal.
  std::string bytes(size + 1, '\0');
  bytes.resize(file->read_at_most(bytes.data(), bytes.size(), 0));
  return bytes;
}

Hash hash_at(std::string_view tile_bytes, std::size_t i) {
  Hash hash;
  // There is no bound check: the caller must pass at least (i + 1) * HASH_SIZE bytes.
  std::memcpy(hash.data(), tile_bytes.data() + i * HASH_SIZE, HASH_SIZE);
  return hash;
}

// Holds a tile about to be published against the tree: an entry bundle
// against `level0`, the bytes of its level-0 hash tile; a full hash tile
// against its hash in the level above. A partial hash tile is held by the
// root at the end.
void check_tile(const ArchiveDirectory& archive, const TileFile& file, std::string_view bytes,
                std::string_view level0, const HashReader& tiles) {
  const auto damaged = [&](const std::string& what) {
    return Error(ErrorKind::Damaged, "Tile " + file.path() + " " + what + " at path " +
                                         debug_quote(archive.path_of(file.path())));
  };
  const auto width = static_cast<std::size_t>(file.tile.width);
  if (file.entries) {
    std::vector<std::string_view> entries;
    try {
      entries = split_entry_bundle(bytes);
    } catch (const Error&) {
      throw damaged("is not an entry bundle");
    }
    // The counts and the level-0 size are settled before any hash_at, and `holds` stops the loop
    // at the first record that fails.
    bool holds = entries.size() == width && level0.size() == width * HASH_SIZE;
    for (std::size_t i = 0; holds && i < width; ++i) {
      // Each entry must be one record whose leaf hash is the matching hash of the level-0 tile.
      holds = entries[i].size() == RECORD_SIZE && leaf_hash(entries[i]) == hash_at(level0, i);
    }
    if (!holds) throw damaged("does not hold the records of " + tile_path(file.tile));
  } else if (width == TILE_WIDTH) {
    RootBuilder subtree;
    for (std::size_t i = 0; i < width; ++i) subtree.add(hash_at(bytes, i));
    // A full tile at tile level L hashes to node n of tree level TILE_HEIGHT * (L + 1), which the
    // archive's reader supplies from the tiles above.
    const std::uint64_t index = stored_hash_index(TILE_HEIGHT * (file.tile.level + 1), file.tile.n);
    if (tiles.read_hashes(std::span(&index, 1)).front() != subtree.root()) {
      throw damaged("does not hash to its hash in the level above");
    }
  }
}

}  // namespace

PublishedCopy publish_copy(const ArchiveDirectory& archive, const SignedCheckpoint& checkpoint,
                           const LogIdentity& identity, const std::string& target_path) {
  const Checkpoint& tree = checkpoint.checkpoint;
  const ArchiveDirectory target = open_target(target_path, archive);
  // An exclusive flock on the target directory makes two copies into it take turns; it is held
  // until `target`'s descriptor closes.
  if (sys().flock(target.descriptor(), LOCK_EX) != 0) throw os_error_at(errno, target_path);
  const TileHashReader tiles(archive, tree.size);
  require_extended(target, tree, tiles, identity);

  // Everything is compared and checked before anything is written.
  PublishedCopy copy;
  std::vector<std::pair<TileFile, Digest>> missing;
  std::string level0;
  for (const TileFile& file : tiles_of_tree(tree.size)) {
    const std::string bytes = source_tile(archive, file, tree.size);
    // Captured before the presence check, so a level-0 hash tile already in the target still
    // supplies the hashes for the entry bundle that follows it.
    if (!file.entries && file.tile.level == 0) level0 = bytes;
    const std::string relative = file.path();
    if (const std::optional<std::string> present = present_tile(target, relative, bytes.size())) {
      if (*present != bytes) {
        throw Error(ErrorKind::Refused,
                    "Tile " + relative + " in " + debug_quote(target.path()) +
                        " holds other bytes than the archive's: another log, or a fork at path " +
                        debug_quote(target.path_of(relative)));
      }
      ++copy.tiles_kept;
      continue;
    }
    check_tile(archive, file, bytes, level0, tiles);
    // Only the digest is kept, not the bytes; the tile is read again when it is written.
    missing.emplace_back(file, sha256(bytes));
  }

  std::set<std::string> directories;
  for (const auto& [file, digest] : missing) directories.insert(parent_of(file.path()));
  for (const std::string& directory : directories) {
    target.make_directories(directory, PUBLISHED_DIRECTORY_MODE, ArchiveDirectory::Umask::Ignored);
  }
  std::vector<std::pair<std::string, std::string>> written;
  try {
    for (const auto& [file, digest] : missing) {
      const std::string bytes = source_tile(archive, file, tree.size);
      // The reread must match the digest taken when the tile was checked, so what is written is
      // what was checked.
      if (sha256(bytes) != digest) {
        throw Error(ErrorKind::Damaged, "Tile " + file.path() +
                                            " changed while it was copied at path " +
                                            debug_quote(archive.path_of(file.path())));
      }
      written.emplace_back(target.write_temporary(file.path(), bytes, PUBLISHED_FILE_MODE),
                           file.path());
    }
  } catch (...) {
    // Temporaries written so far are removed; a failure to remove one is swallowed so that the
    // first error is the one thrown.
    for (const auto& [temporary, final_name] : written) {
      try {
        target.remove_file(temporary);
      } catch (const Error&) {
        // As in move_into_place.
      }
    }
    throw;
  }
  target.move_into_place(written);
  copy.tiles_written = written.size();

  // The root is recomputed from the tiles as they now stand in the target, which also covers the
  // partial tiles check_tile passed over.
  const TileHashReader copied(target, tree.size);
  if (tree_hash(tree.size, copied) != tree.root) {
    throw Error(ErrorKind::Damaged, "The tiles in " + debug_quote(target.path()) +
                                        " do not reproduce the root of the checkpoint of " +
                                        std::to_string(tree.size) + " records at path " +
                                        debug_quote(target.path_of("tile")));
  }
  // A checkpoint already identical to the note is left alone; otherwise it is replaced by writing
  // a temporary and renaming it.
  if (read_whole(target, CHECKPOINT_FILE_NAME, CHECKPOINT_MAX_BYTES) != checkpoint.note) {
    const std::string temporary =
        target.write_temporary(CHECKPOINT_FILE_NAME, checkpoint.note, PUBLISHED_FILE_MODE);
    try {
      // The temporary's data is flushed before the rename so the new name holds complete bytes;
      // the directory sync follows the rename.
      target.open_file(temporary, File::Mode::Read, "checkpoint").sync_data();
      target.rename(temporary, CHECKPOINT_FILE_NAME);
    } catch (...) {
      try {
        target.remove_file(temporary);
      } catch (const Error&) {
        // As in move_into_place.
      }
      throw;
    }
    target.sync();
  }

  // Partial tiles may go once the full tile at their place is there.
  for (const auto& [file, digest] : missing) {
    // Only a full tile written in this run supersedes a directory "<tile>.p" of partial tiles.
    if (file.tile.width != TILE_WIDTH) continue;
    const std::string partials = file.path() + ".p";
    const std::optional<struct stat> st = target.status(partials);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // Every partial width from 1 to TILE_WIDTH - 1 is named for removal, then the emptied
    // directory.
    for (int width = 1; width < TILE_WIDTH; ++width) {
      target.remove_file(partials + "/" + std::to_string(width));
    }
    target.remove_empty_directory(partials);
  }
  return copy;
}

}  // namespace talvenmar
