// The published tiles of an archive directory's signed tree written again
// from its records, when the records still make the signed root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chronicle/archive_directory.hpp"
#include "evidence/checkpoint_agreement.hpp"

namespace talvenmar {

struct TileRepair {
  // The files written again, relative to the directory, in the order of the
  // tree's pass: hash tiles and entry bundles, then "tree.hashes".
  std::vector<std::string> repaired;
};

// Under the writers' lock, holds the directory's records against its
// checkpoint opened under `key`, as check_records_against_checkpoint does.
// When the records below the checkpoint's size make its root, every file of
// that tree that the check finds damaged (a hash tile of any level or an
// entry bundle that is missing, of the wrong length, not a regular file, or
// holding other bytes) is written again: the records are read once more in
// one pass that makes the tree's stored hashes, the bytes of the damaged
// files are taken from them into temporary files, and only once that pass
// has reproduced the signed root are they flushed and renamed into place
// (an empty directory in a tile's place is removed first, a symbolic link or
// named pipe replaced in the rename) and their directories flushed. Repaired
// files get mode 0644, directories made for them 0755 less the umask. Then
// "tree.hashes", when it does not hold the hashes the records make, is
// written again from the tiles, which must reproduce the root, never made
// shorter (TileTreeStore::reload).
//
// Nothing is written when there is no checkpoint, when it does not open under
// `key`, or when the records do not make its root; never a file beyond the
// checkpoint's size. The directory must have been opened for writing
// (ArchiveDirectory::Access::Write); the log is refused as a writer refuses
// it (require_trusted). Throws Error (Refused) for a directory that is not
// empty in a tile's place, (Damaged) when the records change between the
// two passes, and as the file operations throw.
TileRepair repair_tiles(const std::shared_ptr<const ArchiveDirectory>& directory,
                        const CheckpointKey& key);

}  // namespace talvenmar
