/*
 * Turns the engine's values into the JSON result objects of the bridge's methods and tools. Each
 * is an nlohmann object, whose keys it keeps sorted, so the members come out in ascending name
 * order as the envelope's do. None of these functions catch anything: an Error from the archive
 * service passes straight to the caller, which answers it.
 */
#include "bridge/bridge_results.hpp"

#include <utility>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace talvenmar {

using nlohmann::json;

// The receipt is taken by value so its hash string is moved into the object instead of copied once
// more.
json ingest_result(IngestReceipt receipt) {
  json result = json::object();
  result["hash"] = std::move(receipt.hash);
  result["record_id"] = receipt.record_id;
  return result;
}

// FIRST_BROKEN always adds its member, null when intact, so a client finds the key in every
// answer.
json audit_result(ArchiveService& archive, AuditDetail detail) {
  const ChainAudit audit = archive.audit();
  json result = json::object();
  result["intact"] = audit.intact;
  if (detail == AuditDetail::FIRST_BROKEN) {
    result["first_broken_record"] =
        audit.first_broken_record ? json(*audit.first_broken_record) : json(nullptr);
  }
  return result;
}

json find_result(ArchiveService& archive, std::string_view payload, std::uint64_t after_record_id,
                 std::size_t limit) {
  // One call gives both the page and the chain verdict, so "intact" describes the same pass the
  // records came from.
  const FindResult found = archive.find(payload, after_record_id, limit);
  json records = json::array();
  for (const FoundRecord& record : found.records) {
    json item = json::object();
    item["record_id"] = record.record_id;
    item["timestamp"] = record.timestamp;
    item["action_code"] = record.action_code;
    records.push_back(std::move(item));
  }
  json result = json::object();
  result["records"] = std::move(records);
  result["intact"] = found.intact;
  result["total"] = found.total;
  result["next_after_record_id"] =
      found.next_after_record_id ? json(*found.next_after_record_id) : json(nullptr);
  return result;
}

json dedup_stats_result(const DedupStats& stats) {
  json result = json::object();
  result["unique_blocks"] = stats.unique_blocks;
  // Every float is exactly a double; the writer then prints the digits of that
  // 32-bit value.
  result["dedup_ratio"] = static_cast<double>(stats.dedup_ratio);
  result["stored_bytes"] = stats.stored_bytes;
  result["saved_bytes"] = stats.saved_bytes;
  return result;
}

json solvency_result(const SolvencyProof& proof, bool verified) {
  json result = json::object();
  result["commitment"] = proof.commitment;
  result["merkle_root"] = proof.merkle_root;
  result["statement"] = proof.statement;
  result["audit_epoch"] = proof.audit_epoch;
  result["verified"] = verified;
  return result;
}

// Bytes that are not UTF-8 cannot go out as a JSON string, since the writer throws on them;
// "payload_hex" always carries the exact bytes, so "\xff" gives {"payload": null, "payload_hex":
// "ff"}.
json decoded_result(std::string_view bytes) {
  json result = json::object();
  result["payload"] = is_valid_utf8(bytes) ? json(bytes) : json(nullptr);
  result["payload_hex"] = to_hex(bytes);
  return result;
}

}  // namespace talvenmar
