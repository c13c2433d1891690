/*
 * Audits the archive, first repairing its published tiles when --repair-tiles is given, through a
 * separate write-opened directory handle. It then mounts the archive for reading and verifies the
 * chain and the signed tree with the checkpoint key worked out from the settings. The status is 0
 * only when the chain is intact, the signed tree agrees and no tile problem is found; otherwise it
 * is 1. Warnings go to standard error. The report is either the repaired files and the verify
 * lines as text, or one JSON object.
 */
#include "talvenmar/verify_command.hpp"

#include <memory>

#include "archive/verify_report.hpp"
#include "chronicle/archive_directory.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/tile_repair.hpp"

namespace talvenmar::people {

int run_verify(Session& session) {
  const std::string path = session.existing_archive_directory();
  const Settings& settings = session.settings();
  const CheckpointKey key =
      checkpoint_key(settings.log, settings.log_signing_seed_set, settings.log_verifier_key);
  const bool repairing = session.values().flag("repair_tiles");
  std::vector<std::string> repaired;
  // The tiles are repaired before the mount, so the verification below sees the repaired tiles.
  if (repairing) {
    const auto directory = std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(path, ArchiveDirectory::Access::Write));
    repaired = repair_tiles(directory, key).repaired;
  }

  ArchiveService& archive = session.archive(MountAccess::Read);
  const ArchiveVerification verification = archive.verify(key);
  const ChainAudit& audit = verification.audit;
  const CheckpointAgreement& signed_tree = *verification.signed_tree;
  // The "intact" value leaves tile problems out; they affect only the status.
  const bool intact = audit.intact && signed_tree.agrees;
  // Published tiles that tile clients cannot check are damage to the
  // archive's evidence, though the records still make the signed root.
  const int status = intact && !signed_tree.tiles_problem ? STATUS_SUCCESS : STATUS_NEGATIVE;

  // Missing records are reported as missing rather than as broken links.
  const VerifyLines lines = verify_lines(audit, &signed_tree, path, archive.tree_hashes_path(),
                                         MissingRecords::AsMissing);
  for (const std::string& warning : lines.warnings) warn(warning);
  Report& report = session.report();
  if (!report.json()) {
    // With text output, repaired files come before the verify lines.
    for (const std::string& file : repaired) report.fact("repaired", file);
    for (const std::string& line : lines.report) report.line(line);
    return status;
  }
  nlohmann::json object = {{"intact", intact}, {"records", archive.record_count()}};
  // A broken chain without a known first broken record is reported as 0.
  if (!audit.intact) object["first_broken_link"] = audit.first_broken_record.value_or(0);
  // A missing range is reported instead of the first differing record, never with it.
  if (signed_tree.missing_from) {
    object["missing_from"] = *signed_tree.missing_from;
  } else if (!signed_tree.agrees && signed_tree.first_differing_record) {
    object["first_differing_record"] = *signed_tree.first_differing_record;
  }
  if (signed_tree.first_record_differing_beyond) {
    object["first_record_differing_beyond"] = *signed_tree.first_record_differing_beyond;
  }
  // Each problem text is added only when present, made valid UTF-8 by json_text.
  const auto text = [&](const char* name, const std::optional<std::string>& value) {
    if (value) object[name] = json_text(*value);
  };
  text("checkpoint_problem", signed_tree.checkpoint_problem);
  text("tiles_problem", signed_tree.tiles_problem);
  text("hashes_file_problem", signed_tree.hashes_file_problem);
  text("other_signers", signed_tree.other_signers);
  if (session.torn_tail()) object["torn_tail_bytes"] = session.torn_tail()->bytes;
  // "repaired" is present whenever a repair was asked for, as an empty array when nothing was
  // repaired.
  if (repairing) {
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& file : repaired) files.push_back(json_text(file));
    object["repaired"] = files;
  }
  report.object(object);
  return status;
}

}  // namespace talvenmar::people
