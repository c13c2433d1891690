// The agent bridge over HTTP at /mcp: one JSON-RPC message per POST, the
// sessions that "initialize" opens (named by Mcp-Session-Id), DELETE to end
// one. Every answer is made on the committer's thread, the engine's only
// user, where the sessions live; an ingest is queued in the committer's
// batch and answered once its record is durable.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "archive/settings.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/mcp_session.hpp"
#include "server/replies.hpp"
#include "service/archive_service.hpp"

namespace talvenmar::server {

// One /mcp request as the connection read it. Header fields absent are
// nothing.
struct McpRequest {
  std::string method;  // "POST" or "DELETE"
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::optional<std::string> accept;
  std::optional<std::string> content_type;
  std::string body;
  bool may_write = false;  // the token's scope (or an open service)
};

// Whether a message needs a `write` token: "archive/ingest" and a
// tools/call of archive_ingest.
bool mcp_needs_write(const nlohmann::json& message);

// A JSON-RPC error as an HTTP answer: {"jsonrpc","error":{code,message},
// "id":null} with `status`.
Reply mcp_error_reply(unsigned status, int code, std::string_view message);

class McpEndpoint {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_SESSIONS = 1000;
  static constexpr std::chrono::minutes IDLE_TIME{10};

  // `now` tells the time (tests move it).
  McpEndpoint(ArchiveService& engine, const Settings& settings,
              std::function<Clock::time_point()> now = Clock::now);

  // Answers `request`; or, when it appends a document, queues that in
  // `ingests` and answers nothing: the ingest's response, once committed, is
  // the answer (mcp_ingest_reply). Call only on the engine's thread.
  std::optional<Reply> handle(const McpRequest& request, IngestBatch& ingests);

  // The sessions open now (idle ones not yet ended count).
  std::size_t sessions() const { return sessions_.size(); }

 private:
  struct Open {
    std::unique_ptr<McpSession> session;
    Clock::time_point last_used;
  };
  Reply post(const McpRequest& request, IngestBatch& ingests, bool& queued);
  Reply initialize(const McpRequest& request, IngestBatch& ingests, bool& queued);
  // Ends the sessions idle for IDLE_TIME.
  void end_idle();
  // The open session `id` names, touched; null when unknown or idle too
  // long (then ended).
  McpSession* find(const std::string& id);

  ArchiveService& engine_;
  const Settings& settings_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, Open> sessions_;
};

// The answer to a queued ingest from its response text.
Reply mcp_ingest_reply(std::string_view response);

}  // namespace talvenmar::server
