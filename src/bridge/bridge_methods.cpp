/*
 * Holds the fixed table of methods the bridge answers and looks them up by name. Each entry pairs
 * a name with either a function returning its result value or one writing its result text, an
 * optional reader that builds only the params members the method reads, and, for methods that
 * append a document, an IngestReader that hands the document to IngestBatch together with the way
 * its answer is then made.
 */
#include "bridge/bridge_methods.hpp"

#include <string>

#include "bridge/mcp_handshake.hpp"
#include "bridge/mcp_tools.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// params.payload when params is an object and payload a string, else empty:
// every "archive/ingest" request appends.
std::optional<std::string_view> ingest_payload(BridgeContext&, const json& request, std::string&) {
  // The returned view points into `request` itself, so `decoded` is never needed here.
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto member = params->find("payload");
    if (member != params->end() && member->is_string()) {
      return member->get_ref<const std::string&>();
    }
  }
  // An empty view rather than nullopt, so a request without a string payload is still queued and
  // appends an empty document.
  return std::string_view();
}

// Only "payload" is named for build_string_members, so a large params object costs no more than
// that member.
json ingest_params(std::string_view params, const CopiedText& copied) {
  constexpr std::string_view read[] = {"payload"};
  return build_string_members(params, read, copied);
}

json initialize_params(std::string_view params, const CopiedText& copied) {
  constexpr std::string_view read[] = {"protocolVersion"};
  return build_string_members(params, read, copied);
}

json archive_verify(BridgeContext& context, const json&) {
  return audit_result(context.archive, AuditDetail::VERDICT);
}

// Members left out take their defaults; "archive/ingest" has neither `call` nor `write`, since
// ingest_payload never returns nullopt and its answer always comes from the commit path.
constexpr Method METHODS[] = {
    {"archive/ingest", nullptr, nullptr, ingest_params, ingest_payload},
    {"archive/verify", archive_verify},
    // The handshake and tools of the Model Context Protocol.
    {"initialize", mcp_initialize, nullptr, initialize_params},
    {"ping", mcp_ping},
    {"tools/list", mcp_tools_list},
    {"tools/call", nullptr, mcp_tools_call, mcp_tools_call_params, mcp_tools_ingest,
     IngestAnswer::TOOL_RESULT},
};

}  // namespace

// A linear scan comparing whole names exactly; with duplicate names the first entry would win.
const Method* find_method(std::string_view name) {
  for (const Method& method : METHODS) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

}  // namespace talvenmar
