#include "app/bridge_methods.hpp"

#include <string>

#include "app/mcp_tools.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// params.payload when params is an object and payload a string, else empty.
json archive_ingest(BridgeContext& context, const json& request) {
  std::string_view payload;
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto member = params->find("payload");
    if (member != params->end() && member->is_string()) {
      payload = member->get_ref<const std::string&>();
    }
  }
  return ingest_result(context.engine, payload);
}

json archive_verify(BridgeContext& context, const json&) { return verify_result(context.engine); }

constexpr Method METHODS[] = {
    {"archive/ingest", archive_ingest},
    {"archive/verify", archive_verify},
    // The handshake and tools of the Model Context Protocol (mcp_tools.hpp).
    {"initialize", mcp_initialize},
    {"ping", mcp_ping},
    {"tools/list", mcp_tools_list},
    {"tools/call", mcp_tools_call},
};

}  // namespace

const Method* find_method(std::string_view name) {
  for (const Method& method : METHODS) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

}  // namespace talvenmar
