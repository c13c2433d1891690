/*
 * Archive tools of the bridge: each takes the context and the call's arguments and returns a JSON
 * result built by the shared archive helpers.
 */
#include "archive/settings.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"
#include "bridge/mcp_tool_schemas.hpp"

namespace talvenmar {

using nlohmann::json;

json archive_find_tool(BridgeContext& context, std::string_view, const json& arguments) {
  // When absent, after_record_id starts at 0 and limit takes ARCHIVE_FIND_DEFAULT_LIMIT; both go
  // through integer_of when present.
  std::uint64_t after_record_id = 0;
  std::uint64_t limit = ARCHIVE_FIND_DEFAULT_LIMIT;
  if (const json* value = member(arguments, "after_record_id"))
    after_record_id = integer_of(*value);
  if (const json* value = member(arguments, "limit")) limit = integer_of(*value);
  return find_result(context.archive, arguments["payload"].get_ref<const std::string&>(),
                     after_record_id, limit);
}

json archive_verify_tool(BridgeContext& context, std::string_view, const json&) {
  return audit_result(context.archive, AuditDetail::FIRST_BROKEN);
}

json archive_dedup_stats_tool(BridgeContext& context, std::string_view, const json&) {
  return dedup_stats_result(context.archive.dedup_stats());
}

}  // namespace talvenmar
