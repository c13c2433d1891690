// What tools/list shows of each agent tool but its name: {"title",
// "description", "inputSchema", "outputSchema"}. The defaults an argument
// shares with the command line come from the settings.
#pragma once

#include <nlohmann/json.hpp>

namespace talvenmar {

nlohmann::json archive_ingest_schema();
nlohmann::json archive_find_schema();
nlohmann::json archive_verify_schema();
nlohmann::json archive_dedup_stats_schema();
nlohmann::json zk_prove_schema();
nlohmann::json qr_encode_schema();
nlohmann::json qr_decode_schema();
nlohmann::json qr_decode_images_schema();
// The transparency log's tools (mcp_evidence_schemas.cpp).
nlohmann::json archive_checkpoint_schema();
nlohmann::json archive_prove_schema();
nlohmann::json archive_consistency_schema();
nlohmann::json evidence_verify_schema();

}  // namespace talvenmar
