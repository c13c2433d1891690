// The bridge methods that agent clients speaking the Model Context Protocol
// call: the opening handshake, ping, and the two archive operations offered
// as tools. Each follows the bridge's method contract: it gets the engine and
// the whole request object and returns the result value; an engine Error it
// lets through is answered with -32000, a MethodError with its own code.
#pragma once

#include <nlohmann/json.hpp>

#include "app/bridge_results.hpp"

namespace talvenmar {

// Protocol versions the bridge speaks, newest first; the first is the answer
// to a client that asks for one not in the list (or none).
inline constexpr const char* PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

// "initialize": the server's capabilities (tools, whose list never changes),
// instructions for the agent, the protocol version (the client's
// params.protocolVersion when it is one of PROTOCOL_VERSIONS, else the newest)
// and the server's name and version. Keeps no state: a client may initialize
// again, and methods do not wait for it.
nlohmann::json mcp_initialize(BridgeContext& context, const nlohmann::json& request);

// "ping": the empty object.
nlohmann::json mcp_ping(BridgeContext& context, const nlohmann::json& request);

// "tools/list": {"tools": [archive_ingest, archive_verify]}, each with its
// name, title, description, inputSchema and outputSchema. Cursors are ignored;
// the list always comes in one page.
nlohmann::json mcp_tools_list(BridgeContext& context, const nlohmann::json& request);

// "tools/call" with params {"name", "arguments"}. archive_ingest appends
// arguments.payload (a string, required) to the chronicle with action code 1,
// as "archive/ingest" does, and gives {"hash", "record_id"}; archive_verify
// audits the chain, as "archive/verify" does, and gives {"intact"}. The result
// is {"content": [{"type": "text", "text": the compact JSON text of that
// object}], "structuredContent": the object}. An engine Error becomes a result
// with "isError": true and the error's message as its text. Throws MethodError
// INVALID_PARAMS, saying what is wrong, when params is not an object, the name
// is missing or not a tool, or the arguments are not an object (absent counts
// as empty) or lack a string payload.
nlohmann::json mcp_tools_call(BridgeContext& context, const nlohmann::json& request);

}  // namespace talvenmar
