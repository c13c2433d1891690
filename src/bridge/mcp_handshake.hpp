// The handshake of the Model Context Protocol: "initialize" and "ping".
// Both follow the bridge's method contract (bridge_methods.hpp).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

// Protocol versions the bridge speaks, newest first; the first is the answer
// to a client that asks for one not in the list (or none).
inline constexpr const char* PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

// The instructions given to the agent at "initialize": whether the session's
// chronicle is temporary (no archive directory: removed when the connection
// closes) or the archive at `archive_directory` (records persist across
// sessions), and what the tools are for.
std::string mcp_instructions(const std::optional<std::string>& archive_directory);

// "initialize": the server's capabilities (tools, whose list never changes),
// mcp_instructions for the engine's archive directory, the protocol version
// (the client's params.protocolVersion when it is one of PROTOCOL_VERSIONS,
// else the newest) and the server's name and version. Records that version
// in the session's state; a client may initialize again, and methods do not
// wait for it.
nlohmann::json mcp_initialize(BridgeContext& context, const nlohmann::json& request);

// "ping": the empty object.
nlohmann::json mcp_ping(BridgeContext& context, const nlohmann::json& request);

}  // namespace talvenmar
