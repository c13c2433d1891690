// The console reports of the subcommands, line for line.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive_engine.hpp"
#include "archive/verify_report.hpp"
#include "chronicle/content_dedup.hpp"
#include "cli/console.hpp"
#include "optical/optical_frame_codec.hpp"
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
// The report of `verify` (archive/verify_report.hpp), its warnings after
// "Warning: " on standard error.
void print_verify(Console& out, const VerifyLines& lines);
void print_dedup_stats(Console& out, const DedupStats& stats);
void print_zk_prove(Console& out, const SolvencyProof& proof, bool verified);
// The warning about a partial record at the end of the log at `log_path`,
// without its line feed.
std::string torn_tail_warning(const std::string& log_path, const TornTail& tail);

// The qr-encode report in parts, for frames printed as they are encoded: the
// header line, then one line per frame.
void print_qr_header(Console& out, std::uint64_t frame_count);
void print_qr_frame(Console& out, const OpticalFrame& frame);

}  // namespace talvenmar
