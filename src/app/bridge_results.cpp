/*
 * Builds the JSON results of ingesting a payload and of checking the chronicle's chain.
 */
#include "app/bridge_results.hpp"

namespace talvenmar {

using nlohmann::json;

json ingest_result(ArchiveEngine& engine, std::string_view payload) {
  IngestReceipt receipt = engine.ingest(payload, INGEST_ACTION_CODE);
  json result = json::object();
  // The hash is moved out; the receipt is not read again.
  result["hash"] = std::move(receipt.hash);
  result["record_id"] = receipt.record_id;
  return result;
}

json verify_result(ArchiveEngine& engine) {
  json result = json::object();
  result["intact"] = engine.chronicle.verify_chain();
  return result;
}

}  // namespace talvenmar
