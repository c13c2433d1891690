#include "bridge/bridge_methods.hpp"

#include <string>

#include "bridge/mcp_handshake.hpp"
#include "bridge/mcp_tools.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// params.payload when params is an object and payload a string, else empty.
std::string_view ingest_payload(const json& request) {
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto member = params->find("payload");
    if (member != params->end() && member->is_string()) {
      return member->get_ref<const std::string&>();
    }
  }
  return {};
}

json archive_ingest(BridgeContext& context, const json& request) {
  return ingest_result(context.engine, ingest_payload(request));
}

json ingest_params(std::string_view params, const CopiedText& copied) {
  constexpr std::string_view read[] = {"payload"};
  return build_string_members(params, read, copied);
}

json initialize_params(std::string_view params, const CopiedText& copied) {
  constexpr std::string_view read[] = {"protocolVersion"};
  return build_string_members(params, read, copied);
}

json archive_verify(BridgeContext& context, const json&) {
  return audit_result(context.engine, AuditDetail::VERDICT);
}

constexpr Method METHODS[] = {
    {"archive/ingest", archive_ingest, nullptr, ingest_params},
    {"archive/verify", archive_verify},
    // The handshake and tools of the Model Context Protocol.
    {"initialize", mcp_initialize, nullptr, initialize_params},
    {"ping", mcp_ping},
    {"tools/list", mcp_tools_list},
    {"tools/call", nullptr, mcp_tools_call, mcp_tools_call_params},
};

}  // namespace

const Method* find_method(std::string_view name) {
  for (const Method& method : METHODS) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

}  // namespace talvenmar
