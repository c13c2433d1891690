// One client's session with the bridge's methods, whatever transport carries
// its messages: the standard input and output of `mcp` is one; a network
// service's connection is another. Every message goes through the one method
// table (bridge_methods.hpp) and the one envelope (envelope.hpp); every ingest
// through the one commit path (IngestBatch).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "archive/settings.hpp"
#include "bridge/bridge_results.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/responder.hpp"
#include "service/archive_service.hpp"

namespace talvenmar {

class McpSession {
 public:
  // `before_method` and `copied` as Responder takes them.
  McpSession(ArchiveService& archive, const Settings& settings,
             std::function<void()> before_method = {}, CopiedText copied = {});
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // The request in `message` (a whole JSON text in valid UTF-8 without white
  // space around it), or nothing after appending the parse error's answer
  // to `out`; `parsed` is called once the text has been read.
  template <class Parsed>
  std::optional<nlohmann::json> parse(std::string_view message, std::string& out, Parsed&& parsed) {
    return responder_.parse(message, out, std::forward<Parsed>(parsed));
  }

  // Appends the answer to `request` to `out`, or nothing for a
  // notification. A request that appends a document is queued in `ingests`
  // instead, and true returned: the transport commits the queue
  // (IngestBatch::commit, which makes the answers in the order the requests
  // were queued), gathering as many as it likes into one flush. A
  // `borrowed` payload stays in `request`, which must then outlive the next
  // commit; otherwise it is copied.
  bool respond(nlohmann::json& request, std::string& out, IngestBatch& ingests, bool borrowed) {
    return responder_.respond(request, out, ingests, borrowed);
  }

  // Appends the answer to a message that was not kept, with code -32600,
  // id null and `message`.
  void refuse(std::string_view message, std::string& out) { responder_.refuse(message, out); }

  // Answers one message for a transport that queues nothing: an ingest is
  // committed at once, alone. The answer's text, or nothing for a
  // notification.
  std::optional<std::string> handle_message(std::string_view message);

  const SessionState& state() const { return state_; }

 private:
  ArchiveService& archive_;
  SessionState state_;
  Responder responder_;
};

}  // namespace talvenmar
