// The agent tools themselves. A tool gets arguments whose members are all
// among its argument names (mcp_tools.cpp checks that); it checks their
// values, throwing MethodError when they do not fit its input schema
// (mcp_tool_arguments.hpp), then runs the engine operation and returns the
// structured result; engine failures are thrown as Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

using ToolFunction = nlohmann::json (*)(BridgeContext& context, std::string_view tool,
                                        const nlohmann::json& arguments);

// A tool that writes the whole tools/call result's text itself ({"content":
// [...], "structuredContent": ...}), appending it to `out`, for results too
// large to be built as values first.
using ToolWriter = void (*)(BridgeContext& context, std::string_view tool,
                            const nlohmann::json& arguments, std::string& out);

// The chronicle's tools (mcp_archive_tools.cpp).
nlohmann::json archive_ingest_tool(BridgeContext& context, std::string_view tool,
                                   const nlohmann::json& arguments);
nlohmann::json archive_find_tool(BridgeContext& context, std::string_view tool,
                                 const nlohmann::json& arguments);
nlohmann::json archive_verify_tool(BridgeContext& context, std::string_view tool,
                                   const nlohmann::json& arguments);
nlohmann::json archive_dedup_stats_tool(BridgeContext& context, std::string_view tool,
                                        const nlohmann::json& arguments);

// The solvency proof (mcp_proof_tools.cpp).
nlohmann::json zk_prove_tool(BridgeContext& context, std::string_view tool,
                             const nlohmann::json& arguments);

// Optical frames (mcp_optical_tools.cpp).
void qr_encode_tool(BridgeContext& context, std::string_view tool, const nlohmann::json& arguments,
                    std::string& out);
nlohmann::json qr_decode_tool(BridgeContext& context, std::string_view tool,
                              const nlohmann::json& arguments);
nlohmann::json qr_decode_images_tool(BridgeContext& context, std::string_view tool,
                                     const nlohmann::json& arguments);

// The transparency log (mcp_evidence_tools.cpp).
nlohmann::json archive_checkpoint_tool(BridgeContext& context, std::string_view tool,
                                       const nlohmann::json& arguments);
nlohmann::json archive_prove_tool(BridgeContext& context, std::string_view tool,
                                  const nlohmann::json& arguments);
nlohmann::json archive_consistency_tool(BridgeContext& context, std::string_view tool,
                                        const nlohmann::json& arguments);
nlohmann::json evidence_verify_tool(BridgeContext& context, std::string_view tool,
                                    const nlohmann::json& arguments);

}  // namespace talvenmar
