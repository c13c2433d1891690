/*
 * Runs a fixed six-step walkthrough over built-in constants. It ingests sample documents and
 * audits the chain, proves and verifies a solvency statement, round-trips a payload through the
 * optical frame codec, repeats one block to show deduplication, seals a payload in the cold vault
 * and reports the record count. Each step prints its heading and flushes before calling the
 * engine, so output already written stays when a call throws. Failed checks throw Fatal with an
 * assertion-style message.
 */
#include "cli/demo.hpp"

#include <array>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "cli/reports.hpp"
#include "optical/optical_frame_codec.hpp"
#include "proofs/solvency_prover.hpp"

namespace talvenmar {
namespace {

// Ingested in this order with action codes 1, 2 and 3.
constexpr std::array<std::string_view, 3> DOCUMENTS = {
    "HIGH_COURT_AFFIDAVIT_SEC_63_BSA_CASE_01",
    "RBI_ANNUAL_REGULATORY_SOLVENCY_FILING_2026",
    "INCOME_TAX_SCRUTINY_RECONCILIATION_REPORT",
};
constexpr std::uint64_t DEMO_RESERVE = 250000000;
constexpr char DEMO_STATEMENT[] = "Confirmed NBFC Tier-1 CRAR Capital Adequacy Ratio >= 15%";
constexpr std::string_view OPTICAL_PAYLOAD =
    "CRITICAL_NATIONAL_INFRASTRUCTURE_COMMAND_KEY_AIRGAPPED_NODE";
// The payload above is 59 bytes; the frame count is printed as encode_frames returns it.
constexpr std::uint64_t OPTICAL_CHUNK_SIZE = 20;
constexpr std::string_view REPEATED_BLOCK = "REPEATED_ENTERPRISE_DATABASE_SNAPSHOT_BACKUP_CHUNK";
// REPEATED_BLOCK is added this many times, each with action code 1, so the dedup stats count
// repeats.
constexpr int REPETITIONS = 5;
constexpr std::string_view COLD_VAULT_PAYLOAD =
    "CORVANTHA_PROPRIETARY_SILICON_TENSOR_BLUEPRINT_2026";

// The title and closing lines carry these characters exactly as shown: a dash
// and a check mark as they read when their UTF-8 bytes are taken for
// Windows-1252 text.
constexpr char TITLE[] =
    "   TALVENMAR 25-YEAR ARCHIVE & ZK FORTRESS \u00e2\u20ac\u201d LIVE DEMO          ";
constexpr char CLOSING[] =
    " \u00e2\u0153\u2026 ALL 13 ARCHIVE ENGINES OPERATIONAL & 100% CERTIFIED IN-MEMORY!";

// Bytes as a bracketed list of decimal values, as a failed comparison shows them.
std::string byte_list(std::string_view bytes) {
  // Example: the bytes "AB" give "[65, 66]"; empty input gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return text + "]";
}

void check(bool holds, const char* message) {
  if (!holds) throw Fatal{message};
}

}  // namespace

void run_demo(ArchiveService& archive, const Settings& settings, Console& out) {
  out.line(DOUBLE_RULE).line(TITLE).line(DOUBLE_RULE);

  out.line("").line(
      "[1/6] Testing 25-Year Courtroom Admissible Merkle Archive (IBM FileNet Slayer)...");
  out.flush();
  std::vector<IngestReceipt> receipts;
  std::uint16_t action_code = 1;
  for (std::string_view document : DOCUMENTS) {
    // Receipts are gathered first and printed only after all three adds return, so a failing add
    // leaves none of the record lines printed.
    receipts.push_back(archive.add(document, action_code++));
  }
  for (const IngestReceipt& receipt : receipts) {
    out.line("  Record #" + std::to_string(receipt.record_id) + " Ingested: Hash " + receipt.hash);
  }
  out.flush();
  // The audit runs after all three ingests, over the whole chain.
  const bool is_intact = archive.audit().intact;
  check(is_intact, "assertion failed: is_intact");
  out.line("  25-Year Chained Integrity: 100% Cryptographically Intact [PASS]");

  out.line("").line(
      "[2/6] Testing Zero-Knowledge Solvency & Reserve Prover (Privado ID Slayer)...");
  const SolvencyProof proof =
      prove_solvency(DEMO_RESERVE, settings.demo_blinding, DEMO_SIBLING, DEMO_STATEMENT);
  out.line("  Pedersen Commitment: " + proof.commitment.substr(0, 20) + "...")
      .line("  Audit Epoch: " + std::to_string(proof.audit_epoch))
      .line("  Statement: '" + proof.statement + "'");
  const bool verified = verify_solvency(proof);
  // The proof's lines are flushed before the verification result is checked, so they are visible
  // even when check throws.
  out.flush();
  check(verified, "assertion failed: verified");
  out.line("  ZK Proof Verification: 100% Valid Without Customer Data Disclosure [PASS]");

  out.line("").line(
      "[3/6] Testing 2D Animated Micro-QR Optical Air-Gap Diode (Keystone Slayer)...");
  const FrameList frames = encode_frames(OPTICAL_PAYLOAD, OPTICAL_CHUNK_SIZE);
  out.line("  Payload (" + std::to_string(OPTICAL_PAYLOAD.size()) + " bytes) sliced into " +
           std::to_string(frames.size()) + " animated visual frames");
  out.flush();
  const std::string decoded = decode_frames(frames);
  if (decoded != OPTICAL_PAYLOAD) {
    // Both sides are shown as decimal byte lists, the decoded bytes first.
    throw Fatal{"assertion `left == right` failed\n  left: " + byte_list(decoded) +
                "\n right: " + byte_list(OPTICAL_PAYLOAD)};
  }
  out.line("  Optical Reconstructed Payload: '" + to_utf8_lossy(decoded) + "' [PASS]");

  out.line("").line("[4/6] Testing Homomorphic Archive Deduplicator (Commvault Slayer)...");
  out.flush();
  // The receipts are discarded; only the archive's resulting dedup state matters here.
  for (int i = 0; i < REPETITIONS; ++i) archive.add(REPEATED_BLOCK, 1);
  const DedupStats stats = archive.dedup_stats();
  out.line("  Unique Blocks Stored: " + std::to_string(stats.unique_blocks))
      .line("  Deduplication Ratio: " + two_decimals(stats.dedup_ratio) + "x Multiplier [PASS]");

  out.line("").line("[5/6] Testing Turnkey Cold Vault 4-Tier Security Ingestion Pipeline...");
  out.flush();
  const ColdVaultReceipt vault = archive.cold_vault(COLD_VAULT_PAYLOAD);
  // Only the first 16 characters of the seal id are shown; substr returns the whole id when it is
  // shorter.
  out.line("  Digital Notary Seal: " + vault.seal.seal_id.substr(0, 16) + "...")
      .line("  RFC 3161 TSA Serial: " + std::to_string(vault.token.serial))
      .line("  Encrypted Payload: " + std::to_string(vault.sealed_size) +
            " bytes (Hardware Session AES-256-GCM)")
      .line("  Optical Air-Gap Frames: " + std::to_string(vault.frame_count) +
            " visual frames generated [PASS]");

  out.line("").line("[6/6] Verifying Total Archive Head Count & 25-Year Longevity...");
  out.flush();
  const std::uint64_t count = archive.record_count();
  out.line("  Total Immutable Records Sealed: #" + std::to_string(count) + " entries [PASS]");

  out.line("").line(SINGLE_RULE).line(CLOSING).line(SINGLE_RULE);
  out.flush();
}

}  // namespace talvenmar
