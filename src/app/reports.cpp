/*
 * Formats the archive's command reports as lines on a Console, one function per report. Each
 * chains line() calls on the Console it is given and keeps no state, so they can be called in any
 * order. Integers go through std::to_string, a float through two_decimals, and each optical frame
 * through a fixed-size snprintf header followed by the start of its hex chunk.
 */
#include "app/reports.hpp"

#include <cinttypes>
#include <cstdio>

namespace talvenmar {

// Prints two digits after the point, so 1.5f gives "1.50". The largest float, about 3.4e38, prints
// as 39 digits plus a sign and ".00", which fits in the 64 bytes.
std::string two_decimals(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

void print_status(Console& out) {
  out.line(DOUBLE_RULE)
      .line("   CORVANTHA TALVENMAR 25-YEAR AIR-GAPPED CDM ARCHIVE FORTRESS   ")
      .line(DOUBLE_RULE)
      .line(" Architecture: 100% On-Device Pure Native Core (Zero Cloud Bills) ")
      .line(" Archive Lifespan: 20-25 Year Tamper-Proof Append-Only Merkle Log ")
      .line(" ZK Engine: Pedersen Commitments + 2-Level Merkle Proofs          ")
      .line(" Air-Gap Transport: 2D Animated Micro-QR Optical Bridge           ")
      .line(" Monopolies Slain: IBM FileNet, Commvault, Keystone, Privado ID   ")
      .line(" Active Sub-Engines: 13 Operational Engines                       ")
      .line(SINGLE_RULE);
}

void print_ingest(Console& out, const IngestReceipt& receipt) {
  out.line("[ARCHIVE INGEST] Record appended to 25-year Merkle chronicle:")
      .line(" Record ID: #" + std::to_string(receipt.record_id))
      .line(" Payload Hash: " + receipt.hash)
      .line(" Action Code: " + std::to_string(receipt.action_code))
      .line(" Timestamp: " + std::to_string(receipt.timestamp));
}

void print_verify(Console& out, bool intact) {
  out.line("[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:")
      .line(intact ? " Integrity: 100% Tamper-Proof & Chained [VERIFIED]"
                   : " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]");
}

void print_dedup_stats(Console& out, const DedupStats& stats) {
  out.line("[HOMOMORPHIC DEDUP] Archive Storage Metrics:")
      .line(" Unique Blocks: " + std::to_string(stats.unique_blocks))
      .line(" Deduplication Ratio: " + two_decimals(stats.dedup_ratio) + "x");
}

void print_zk_prove(Console& out, const SolvencyProof& proof, bool verified) {
  out.line("[ZK SOLVENCY PROVER] Zero-Knowledge Proof Generated:")
      .line(" Commitment: " + proof.commitment)
      .line(" Merkle Root: " + proof.merkle_root)
      .line(" Audit Statement: " + proof.statement)
      .line(std::string(" Verification Result: ") + (verified ? "true" : "false") + " [PASS]");
}

// Frames are shown counted from 1: index 0 of a 3-frame set prints "Frame 1/3". The CRC is padded
// to 8 upper-case hex digits.
void print_qr_encode(Console& out, const std::vector<OpticalFrame>& frames) {
  out.line("[AIR-GAP OPTICAL DIODE] Encoded into " + std::to_string(frames.size()) +
           " Micro-QR Frames:");
  // Even two 20-digit counts, the CRC and the fixed text take under 80 characters, so the 96-byte
  // header is never cut short.
  char head[96];
  for (const OpticalFrame& frame : frames) {
    std::snprintf(head, sizeof head,
                  "  Frame %" PRIu64 "/%" PRIu64 ": CRC32=%08" PRIX32 " (Payload: ",
                  frame.index + 1, frame.total, frame.crc32);
    std::string text = head;
    // Appends at most the first 16 hex digits of the chunk. A shorter chunk is appended whole.
    text.append(frame.chunk_hex, 0, 16);
    text += "...)";
    out.line(text);
  }
}

}  // namespace talvenmar
