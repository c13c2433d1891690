/*
 * Runs two commands. rekey signs the archive's checkpoint again under the configured log settings
 * and reports the new and the previous key. publish copies the archive's published files for its
 * current checkpoint into a target directory and reports how many tiles it wrote and how many it
 * kept.
 */
#include "talvenmar/publish_commands.hpp"

#include "base/base64.hpp"
#include "chronicle/archive_directory.hpp"
#include "evidence/log_rekey.hpp"
#include "evidence/published_copy.hpp"

namespace talvenmar::people {

int run_rekey(Session& session) {
  const ArchiveDirectory directory =
      ArchiveDirectory::open(session.existing_archive_directory(), ArchiveDirectory::Access::Write);
  // rekey opens the directory for writing without mounting the archive. The new checkpoint covers
  // the same tree size and root as before.
  const Rekeyed rekeyed = rekey_checkpoint(directory, session.settings().log);
  const Checkpoint& tree = rekeyed.checkpoint.checkpoint;
  const std::string root = to_base64(tree.root.data(), tree.root.size());
  Report& report = session.report();
  if (report.json()) {
    report.object({{"tree_size", tree.size},
                   {"root_hash", root},
                   {"origin", tree.origin},
                   {"verifier_key", rekeyed.verifier_key},
                   {"previous_origin", rekeyed.previous.checkpoint.origin},
                   {"previous_verifier_key", rekeyed.previous_verifier_key}});
  } else {
    // Only the JSON form also includes previous_origin.
    report.fact("tree_size", tree.size);
    report.fact("root_hash", root);
    report.fact("origin", tree.origin);
    report.fact("verifier_key", rekeyed.verifier_key);
    report.fact("previous_verifier_key", rekeyed.previous_verifier_key);
  }
  return STATUS_SUCCESS;
}

int run_publish(Session& session) {
  // DIR is where the copy goes, not the archive.
  const std::string target(session.values().text("directory"));
  // A missing archive is a mistake, not one to make and publish.
  session.existing_archive_directory();
  ArchiveService& archive = session.archive(MountAccess::Write);
  // The checkpoint is read once, and the same one is both copied and reported, so the report
  // matches the files written.
  const SignedCheckpoint checkpoint = archive.checkpoint().checkpoint;
  // tiles_kept counts the tiles that publish_copy left in place rather than writing them again.
  const PublishedCopy copy =
      publish_copy(*archive.directory(), checkpoint, session.settings().log, target);
  Report& report = session.report();
  if (report.json()) {
    report.object({{"checkpoint", checkpoint.checkpoint.size},
                   {"tiles_written", copy.tiles_written},
                   {"tiles_kept", copy.tiles_kept}});
  } else {
    report.fact("checkpoint", checkpoint.checkpoint.size);
    report.fact("tiles_written", copy.tiles_written);
    report.fact("tiles_kept", copy.tiles_kept);
  }
  return STATUS_SUCCESS;
}

}  // namespace talvenmar::people
