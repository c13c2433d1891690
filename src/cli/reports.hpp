// The console reports of the subcommands, line for line.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive_engine.hpp"
#include "chronicle/homomorphic_hash_dedup.hpp"
#include "cli/console.hpp"
#include "optical/airgap_optical_qr_codec.hpp"
#include "proofs/solvency_prover.hpp"

namespace talvenmar {

inline constexpr char DOUBLE_RULE[] =
    "==================================================================";
inline constexpr char SINGLE_RULE[] =
    "------------------------------------------------------------------";

// A 32-bit float in fixed notation with two fractional digits, rounded to nearest.
std::string two_decimals(float value);

void print_status(Console& out);
void print_ingest(Console& out, const IngestReceipt& receipt);
void print_verify(Console& out, bool intact);
// The line after the verdict when an archive directory's records no longer
// make the tree its checkpoint signed.
void print_first_record_differing_from_checkpoint(Console& out, std::uint64_t record);
// The line after the verdict when level-0 tiles published beyond an archive
// directory's checkpoint no longer match its records.
void print_first_record_differing_beyond_checkpoint(Console& out, std::uint64_t record);
// The last line after the verdict when an archive directory's `checkpoint`
// does not open, saying why.
void print_checkpoint_does_not_open(Console& out, const std::string& problem);
// The line that follows a failed verdict on an archive directory: where the
// first broken link is.
void print_first_broken_link(Console& out, std::uint64_t record);
void print_dedup_stats(Console& out, const DedupStats& stats);
void print_zk_prove(Console& out, const SolvencyProof& proof, bool verified);
// The warning about a partial record at the end of the log at `log_path`,
// without its line feed.
std::string torn_tail_warning(const std::string& log_path, const TornTail& tail);
// The warning that the published tiles of the archive at `directory` do not
// let tile clients check its records, for `problem`, without its line feed.
std::string published_tiles_warning(const std::string& directory, const std::string& problem);
// The warning that the checkpoint of the archive at `directory` is signed by
// `keys` and not by the public default key, which `verify` then holds it to,
// without its line feed.
std::string other_signers_warning(const std::string& directory, const std::string& keys);
// The warning that the private file of stored hashes at `path` does not hold
// the tree's hashes, for `problem`, without its line feed.
std::string hashes_file_warning(const std::string& path, const std::string& problem);

// The qr-encode report in parts, for frames printed as they are encoded: the
// header line, then one line per frame.
void print_qr_header(Console& out, std::uint64_t frame_count);
void print_qr_frame(Console& out, const OpticalFrame& frame);

}  // namespace talvenmar
