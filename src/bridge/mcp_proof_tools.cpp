/*
 * Answers zk_prove. The reserve and the statement each fall back to their defaults when absent,
 * the blinding comes from the settings and the sibling is a fixed constant. The proof is verified
 * at once, and the proof and that verdict both go into the result.
 */
#include <string>
#include <utility>

#include "archive/settings.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"
#include "bridge/mcp_tool_schemas.hpp"

namespace talvenmar {

using nlohmann::json;

json zk_prove_tool(BridgeContext& context, std::string_view, const json& arguments) {
  std::uint64_t reserve = ZK_PROVE_DEFAULT_RESERVE;
  std::string statement(ZK_PROVE_DEFAULT_STATEMENT);
  if (const json* value = member(arguments, "reserve")) reserve = integer_of(*value);
  if (const json* value = member(arguments, "statement")) statement = value->get<std::string>();
  const SolvencyProof proof = prove_solvency(reserve, context.settings.zk_prove_blinding,
                                             ZK_PROVE_SIBLING, std::move(statement));
  return solvency_result(proof, verify_solvency(proof));
}

}  // namespace talvenmar
