// A copy of an archive's published tree in a directory of its own, for any
// static web server, file sync or object store to serve: `checkpoint` and the
// tiles its tree needs, nothing private.
#pragma once

#include <cstdint>
#include <string>

#include "chronicle/archive_directory.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

struct PublishedCopy {
  std::uint64_t tiles_written = 0;  // hash tiles and entry bundles written
  std::uint64_t tiles_kept = 0;     // found in the copy already, the same bytes
};

// Copies the tree of `checkpoint`, signed by `identity`'s key and published
// in `archive`, into the directory at `target`: the hash tiles of every level
// and the entry bundles for its size, walked from the tree (never by listing
// the archive), then `checkpoint`. `target` is created when missing (its
// parent must exist). What is created there gets exactly mode 0644 (files)
// and 0755 (directories), whatever the umask. Two copies into the same
// target take turns (a lock on the directory itself).
//
// Refused (Error, Refused) before anything is written: a target that is the
// archive directory, lies inside it or holds it; a checkpoint in the target
// that neither `identity`'s key nor the public default key signed (another
// log), that covers more records, or whose tree `checkpoint` does not extend
// (a consistency proof from the archive's tiles against both roots); a tile
// in the target that exists with other bytes than the archive's (another log
// or a fork). A tile already there with the same bytes is kept, never
// written again.
//
// Every tile written is first held against the tree: an entry bundle against
// its level-0 hashes, a full hash tile against its hash in the level above,
// and before `checkpoint` is replaced the copied tiles must reproduce its
// root (Damaged otherwise). The tiles are written under temporary names,
// flushed, renamed into place and their directories flushed; `checkpoint` is
// replaced last in one step and flushed: a reader of the target never sees a
// checkpoint whose tiles are not there. Partial tiles that a full tile written
// now replaces are removed after that.
PublishedCopy publish_copy(const ArchiveDirectory& archive, const SignedCheckpoint& checkpoint,
                           const LogIdentity& identity, const std::string& target);

}  // namespace talvenmar
