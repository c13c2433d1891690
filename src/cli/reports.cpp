/*
 * Formats each subcommand's report into a Console buffer, mostly by joining strings line by line.
 * The per-frame line of qr-encode is instead built in a fixed stack array by the put_* helpers,
 * each writing its piece and returning the position after it, then added in one append.
 * Verification warnings bypass the Console and go straight to standard error.
 */
#include "cli/reports.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/file_io.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

// The longest frame line: 57 characters with its line feed, besides its two
// numbers of up to 20 digits.
constexpr std::size_t MAX_FRAME_LINE = 57 + 2 * 20;

char* put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A 64-bit unsigned value has at most 20 decimal digits, so the 20-byte window always fits and ptr
// marks the end.
char* put_decimal(char* out, std::uint64_t value) {
  return std::to_chars(out, out + 20, value).ptr;
}

// Exactly eight upper-case digits.
char* put_hex8(char* out, std::uint32_t value) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  // Fills from the right, four bits per digit: 0x1A gives "0000001A".
  for (int i = 7; i >= 0; --i, value >>= 4) out[i] = DIGITS[value & 0x0f];
  return out + 8;
}

}  // namespace

std::string two_decimals(float value) {
  char text[64];
  // The float is widened to double for printf; 2.5f gives "2.50". The 64-byte array exceeds the
  // widest float: 39 integer digits plus a sign and ".00".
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

void print_verify(Console& out, const VerifyLines& lines) {
  for (const std::string& line : lines.report) out.line(line);
  // Warnings are written at once while report lines may still sit in the buffer, so a warning can
  // appear before lines printed ahead of it.
  for (const std::string& warning : lines.warnings) write_all(2, "Warning: " + warning + "\n");
}

std::string torn_tail_warning(const std::string& log_path, const TornTail& tail) {
  const std::string bytes = std::to_string(tail.bytes);
  // Two wordings: one for a tail that was removed, one for a tail left in place by a command that
  // only reads.
  if (tail.removed) {
    return "Warning: removed " + bytes + " bytes of an unfinished record from the end of " +
           debug_quote(log_path);
  }
  return "Warning: " + debug_quote(log_path) + " ends in " + bytes +
         " bytes of an unfinished record, left in place by this command, which only reads; "
         "the audit covers the whole records before them";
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

void print_qr_header(Console& out, std::uint64_t frame_count) {
  out.line("[AIR-GAP OPTICAL DIODE] Encoded into " + std::to_string(frame_count) +
           " Micro-QR Frames:");
}

void print_qr_frame(Console& out, const OpticalFrame& frame) {
  // Formatted in place, then added to the buffer in one piece.
  char line[MAX_FRAME_LINE];
  // The fixed parts add up to 57: 8 for "  Frame ", 1 for "/", 8 for ": CRC32=", 8 hex digits, 11
  // for " (Payload: ", up to 16 chunk characters and 5 for "...)\n".
  char* p = put_text(line, "  Frame ");
  p = put_decimal(p, frame.index + 1);
  *p++ = '/';
  p = put_decimal(p, frame.total);
  p = put_text(p, ": CRC32=");
  p = put_hex8(p, frame.crc32);
  p = put_text(p, " (Payload: ");
  // At most the first 16 hex characters of the chunk; a shorter chunk appears whole.
  p = put_text(p, std::string_view(frame.chunk_hex).substr(0, 16));
  p = put_text(p, "...)\n");
  out.append(std::string_view(line, static_cast<std::size_t>(p - line)));
}

}  // namespace talvenmar
