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

#include "archive/archive_engine.hpp"
#include "archive/settings.hpp"
#include "bridge/bridge_results.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/responder.hpp"

namespace talvenmar {

class McpSession {
 public:
  // `before_method` as Responder takes it.
  McpSession(ArchiveEngine& engine, const Settings& settings,
             std::function<void()> before_method = {});
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Answers one message, a whole JSON text in valid UTF-8 without white space
  // around it: appends the answer to `out`, or nothing for a notification.
  // A request that appends a document is queued in `ingests` instead, its
  // id and payload copied, and true returned: the transport commits the
  // queue (IngestBatch::commit, which makes the answers in the order the
  // requests were queued), gathering as many as it likes into one flush.
  bool handle(std::string_view message, std::string& out, IngestBatch& ingests);

  // The same for a transport that queues nothing: an ingest is committed at
  // once, alone. The answer's text, or nothing for a notification.
  std::optional<std::string> handle_message(std::string_view message);

  const SessionState& state() const { return state_; }

 private:
  ArchiveEngine& engine_;
  SessionState state_;
  Responder responder_;
};

}  // namespace talvenmar
