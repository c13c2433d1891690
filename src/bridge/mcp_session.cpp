/*
 * Wires one session's state into a Responder and answers single messages for transports that queue
 * nothing.
 */
#include "bridge/mcp_session.hpp"

#include <utility>

namespace talvenmar {

// state_ is declared before responder_, so it is constructed by the time its address goes into the
// BridgeContext.
McpSession::McpSession(ArchiveService& archive, const Settings& settings,
                       std::function<void()> before_method, CopiedText copied)
    : archive_(archive),
      responder_(BridgeContext{archive, settings, &state_}, std::move(before_method),
                 std::move(copied)) {}

std::optional<std::string> McpSession::handle_message(std::string_view message) {
  std::string out;
  // A parse failure leaves its error answer in out and skips respond; the empty lambda is the
  // parsed callback, which has nothing to do here.
  if (std::optional<nlohmann::json> request = responder_.parse(message, out, [] {})) {
    IngestBatch ingests;
    // The request holds the payload until the commit below.
    if (responder_.respond(*request, out, ingests, true)) {
      // Commits at once whatever this one request queued, appending its answer to out. The request
      // is still alive here, which respond's borrowed flag of true requires.
      ingests.commit(
          archive_, [] {}, [&out](std::string& answer) { out += answer; });
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace talvenmar
