#include "archive/settings.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"

namespace talvenmar {

using nlohmann::json;

json archive_find_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  const std::string& payload = required_string(tool, arguments, "payload");
  std::uint64_t after_record_id = 0;
  std::uint64_t limit = ARCHIVE_FIND_DEFAULT_LIMIT;
  if (const json* value = member(arguments, "after_record_id")) {
    after_record_id = integer_value(tool, *value, "after_record_id", UINT64_MAX);
  }
  if (const json* value = member(arguments, "limit")) {
    limit = integer_value(tool, *value, "limit", 1, ARCHIVE_FIND_MAX_LIMIT);
  }
  return find_result(context.engine, payload, after_record_id, limit);
}

json archive_verify_tool(BridgeContext& context, std::string_view, const json&) {
  return audit_result(context.engine, AuditDetail::FIRST_BROKEN);
}

json archive_dedup_stats_tool(BridgeContext& context, std::string_view, const json&) {
  return dedup_stats_result(context.engine.dedup_stats());
}

}  // namespace talvenmar
