// The audit of an archive directory's records against its signed checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chronicle/archive_directory.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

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
