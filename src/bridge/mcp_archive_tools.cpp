#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"

namespace talvenmar {

using nlohmann::json;

json archive_ingest_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  return ingest_result(context.engine, required_string(tool, arguments, "payload"));
}

json archive_find_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  return find_result(context.engine, required_string(tool, arguments, "payload"));
}

json archive_verify_tool(BridgeContext& context, std::string_view, const json&) {
  return audit_result(context.engine, AuditDetail::FIRST_BROKEN);
}

json archive_dedup_stats_tool(BridgeContext& context, std::string_view, const json&) {
  return dedup_stats_result(context.engine.dedup_stats());
}

}  // namespace talvenmar
