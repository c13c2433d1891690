/*
 * Turns the findings of a chain audit and, in an archive directory, a checkpoint agreement into
 * the report lines for standard output and the warning texts for standard error. Each small
 * function formats one fixed line or warning, and verify_lines decides which of them appear and in
 * what order. Nothing here reads files or prints; the callers write the returned lines and add
 * their own warning prefixes.
 */
#include "archive/verify_report.hpp"

#include "base/hex.hpp"

namespace talvenmar {

std::vector<std::string> verify_verdict_lines(bool intact) {
  return {"[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:",
          intact ? " Integrity: 100% Tamper-Proof & Chained [VERIFIED]"
                 : " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]"};
}

std::string first_broken_link_line(std::uint64_t record) {
  // The offset assumes fixed-size records laid end to end: record n starts at n * RECORD_SIZE, so
  // record 0 is at offset 0.
  return " First broken link: record #" + std::to_string(record) + ", byte offset " +
         std::to_string(record * RECORD_SIZE);
}

std::string first_record_differing_from_checkpoint_line(std::uint64_t record) {
  return " First record that differs from the signed checkpoint: record #" + std::to_string(record);
}

std::string records_missing_line(std::uint64_t first) {
  return " Records missing: record #" + std::to_string(first) + " and after are missing";
}

std::string first_record_differing_beyond_checkpoint_line(std::uint64_t record) {
  return " First record that differs from the tiles published beyond the signed checkpoint: "
         "record #" +
         std::to_string(record);
}

std::string checkpoint_does_not_open_line(const std::string& problem) {
  return " The signed checkpoint does not open: " + problem;
}

std::string other_signers_warning_text(const std::string& directory, const std::string& keys) {
  return "the checkpoint of " + debug_quote(directory) + " is signed by " + keys +
         ", not by the public default key, so the verdict comes from the records' chain alone: "
         "set TALVENMAR_LOG_VERIFIER_KEY to the log's verifier key to check the records against "
         "the checkpoint";
}

std::string published_tiles_warning_text(const std::string& directory, const std::string& problem) {
  return "the records of " + debug_quote(directory) +
         " match the signed checkpoint, but tile clients cannot check them: " + problem;
}

std::string hashes_file_warning_text(const std::string& path, const std::string& problem) {
  return debug_quote(path) +
         ", the writers' private copy of the tree's hashes, is wrong: " + problem +
         "; proofs read from it would not verify (the records' verdict stands): remove it, and "
         "the next writer's mount makes it again from the tiles";
}

VerifyLines verify_lines(const ChainAudit& audit, const CheckpointAgreement* signed_tree,
                         const std::string& directory, const std::string& hashes_path,
                         MissingRecords missing) {
  VerifyLines lines;
  // Without a signed tree the verdict rests on the chain alone; with one, both the chain and the
  // agreement must hold.
  const bool agrees = signed_tree == nullptr || signed_tree->agrees;
  lines.report = verify_verdict_lines(audit.intact && agrees);
  // Outside an archive directory the report is only the two verdict lines, with no broken-link
  // line and no warnings.
  if (signed_tree == nullptr) return lines;
  // An archive that outlives the run also says where its chain breaks.
  if (!audit.intact)
    lines.report.push_back(first_broken_link_line(audit.first_broken_record.value_or(0)));
  // The missing-records line replaces the differing line only when the caller asks for AsMissing;
  // with AsDiffering, a log that ends short is reported through first_differing_record, if
  // present, so at most one of these two lines appears.
  if (signed_tree->missing_from && missing == MissingRecords::AsMissing) {
    lines.report.push_back(records_missing_line(*signed_tree->missing_from));
  } else if (!agrees && signed_tree->first_differing_record) {
    lines.report.push_back(
        first_record_differing_from_checkpoint_line(*signed_tree->first_differing_record));
  }
  // The lines for records beyond the checkpoint and for a checkpoint that does not open are
  // independent of the verdict and of each other.
  if (signed_tree->first_record_differing_beyond) {
    lines.report.push_back(
        first_record_differing_beyond_checkpoint_line(*signed_tree->first_record_differing_beyond));
  }
  if (signed_tree->checkpoint_problem) {
    lines.report.push_back(checkpoint_does_not_open_line(*signed_tree->checkpoint_problem));
  }
  // Warnings keep a fixed order: other signers, then published tiles, then the hashes file.
  if (signed_tree->other_signers) {
    lines.warnings.push_back(other_signers_warning_text(directory, *signed_tree->other_signers));
  }
  if (signed_tree->tiles_problem) {
    lines.warnings.push_back(published_tiles_warning_text(directory, *signed_tree->tiles_problem));
  }
  if (signed_tree->hashes_file_problem) {
    lines.warnings.push_back(
        hashes_file_warning_text(hashes_path, *signed_tree->hashes_file_problem));
  }
  return lines;
}

}  // namespace talvenmar
