#include <string>
#include <utility>

#include "archive/settings.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"

namespace talvenmar {

using nlohmann::json;

json zk_prove_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  std::uint64_t reserve = ZK_PROVE_DEFAULT_RESERVE;
  std::string statement(ZK_PROVE_DEFAULT_STATEMENT);
  if (const json* value = member(arguments, "reserve")) {
    reserve = integer_value(tool, *value, "reserve", UINT64_MAX);
  }
  if (const json* value = member(arguments, "statement")) {
    statement = string_value(tool, *value, "statement");
  }
  const SolvencyProof proof = prove_solvency(reserve, context.settings.zk_prove_blinding,
                                             ZK_PROVE_SIBLING, std::move(statement));
  return solvency_result(proof, verify_solvency(proof));
}

}  // namespace talvenmar
