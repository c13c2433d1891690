// The way out for an archive started on the public default signing seed: its
// signed tree signed again under the key the archive is configured with now.
#pragma once

#include <string>

#include "chronicle/archive_directory.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

// What rekey_checkpoint did: the checkpoint it found and the one it wrote.
struct Rekeyed {
  SignedCheckpoint previous;          // signed by the public default key
  std::string previous_verifier_key;  // that key, under the origin it named
  SignedCheckpoint checkpoint;        // the same tree under the configured key
  std::string verifier_key;
};

// Signs the tree of the directory's `checkpoint` again under the key and
// origin of `identity`, when the public default key (under the origin the
// checkpoint states) signed it, and replaces `checkpoint` with it in one
// step, under the writers' lock. The tree stays what it was: the same size
// and root; writers under the new key then publish the records beyond it.
// Before anything is written every record below the checkpoint's size is held
// against its root, and the tiles against the records and the root (the audit
// of `verify`).
//
// Refused (Error, Refused), with nothing changed: when `identity`'s seed is
// the public default itself; when the directory has no checkpoint; when the
// configured key already signs it; when another key signs it (rotating a real
// key makes a new log). Damaged, with nothing changed: records or tiles that
// no longer make the checkpoint's root. Other failures as the file operations
// throw them.
Rekeyed rekey_checkpoint(const ArchiveDirectory& directory, const LogIdentity& identity);

}  // namespace talvenmar
