// The report of `verify`, as lines of text: what talvenmar-archive prints and
// what talvenmar prints in an archive directory. Pure functions of the audit's
// findings; the programs write the lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chronicle/chronicle_archive.hpp"
#include "evidence/checkpoint_agreement.hpp"

namespace talvenmar {

// The two lines that open the report: its title and the verdict.
std::vector<std::string> verify_verdict_lines(bool intact);
// Where the first broken link of the chain is.
std::string first_broken_link_line(std::uint64_t record);
// The first record that no longer makes the tree the checkpoint signed.
std::string first_record_differing_from_checkpoint_line(std::uint64_t record);
// The log ends below the checkpoint's size: `first` and the records after it
// are missing.
std::string records_missing_line(std::uint64_t first);
// The first record that no longer matches the level-0 tiles published beyond
// the checkpoint.
std::string first_record_differing_beyond_checkpoint_line(std::uint64_t record);
// Why the checkpoint does not open.
std::string checkpoint_does_not_open_line(const std::string& problem);

// The warnings, each without a prefix or a line feed (talvenmar-archive
// writes "Warning: " before them, talvenmar "talvenmar: warning: ").
// The checkpoint of the archive at `directory` is signed by `keys` and not
// by the public default key, which `verify` then holds it to.
std::string other_signers_warning_text(const std::string& directory, const std::string& keys);
// The published tiles of the archive at `directory` do not let tile clients
// check its records, for `problem`.
std::string published_tiles_warning_text(const std::string& directory, const std::string& problem);
// The private file of stored hashes at `path` does not hold the tree's
// hashes, for `problem`.
std::string hashes_file_warning_text(const std::string& path, const std::string& problem);

// How the report tells a log that ends below the signed checkpoint.
enum class MissingRecords {
  AsDiffering,  // "First record that differs from the signed checkpoint"
  AsMissing,    // records_missing_line
};

struct VerifyLines {
  std::vector<std::string> report;    // standard output, without line feeds
  std::vector<std::string> warnings;  // standard error, as the texts above
};

// The whole report of `verify` on the chain's audit and, in an archive
// directory (`signed_tree` not null), what check_records_against_checkpoint
// found there: the verdict (the chain's and the signed tree's), the first
// broken link (only in an archive directory), then the line about the
// records against the checkpoint, those beyond it, and the checkpoint that
// does not open; the warnings name other signers, the published tiles and
// "tree.hashes" (at `hashes_path`) of the archive at `directory`.
VerifyLines verify_lines(const ChainAudit& audit, const CheckpointAgreement* signed_tree,
                         const std::string& directory, const std::string& hashes_path,
                         MissingRecords missing = MissingRecords::AsDiffering);

}  // namespace talvenmar
