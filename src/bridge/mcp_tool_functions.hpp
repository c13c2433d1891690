// The agent tools themselves. A tool gets arguments that its declaration
// (mcp_tool_schemas.hpp) allows: mcp_tools.cpp checks them first. A tool whose
// argument is an array of objects checks those (check_frame, check_picture).
// It runs the engine operation and returns the structured result; engine
// failures are thrown as Error.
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

// The chronicle's tools (mcp_archive_tools.cpp); archive_ingest appends
// through the commit path instead (mcp_tools_ingest).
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

// Check element `index` of qr_decode's frames and of qr_decode_images's
// images as the tools do, throwing the MethodError the tool would. The tools
// check their elements in order before anything else, so the first element
// refused decides the answer, whatever follows it.
void check_frame(std::string_view tool, const nlohmann::json& item, std::size_t index);
// A frame that passed check_frame as qr_decode also takes it: its fields'
// bytes in a binary value, a few dozen bytes where the frame's object takes
// hundreds.
nlohmann::json compact_frame(const nlohmann::json& item);
void check_picture(std::string_view tool, const nlohmann::json& item, std::size_t index);
// A picture that passed check_picture as qr_decode_images also takes it: its
// type's number and its data's text in a binary value.
nlohmann::json compact_picture(const nlohmann::json& item);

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
