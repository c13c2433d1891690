/*
 * Serves the agent bridge over HTTP. Each POST carries one JSON-RPC message, and its Accept and
 * Content-Type headers, JSON shape, write permission and session are checked before an McpSession
 * answers it. An initialize opens a session under a fresh random id, returned in Mcp-Session-Id;
 * later requests must name that id, and DELETE ends it. Sessions live in sessions_ by id, each
 * stamped with its last use from the injected clock; find drops one idle for IDLE_TIME, and
 * end_idle sweeps them all before a new one is counted against MAX_SESSIONS. When a message is
 * queued in the ingest batch, handle returns no reply.
 */
#include "server/mcp_endpoint.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "bridge/envelope.hpp"
#include "bridge/mcp_handshake.hpp"

namespace talvenmar::server {
namespace {

// The JSON-RPC error of a session that is unknown or has ended.
constexpr int SESSION_NOT_FOUND = -32001;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps negative char values out of std::tolower, where they are
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool known_revision(std::string_view revision) {
  // An exact, case-sensitive match against one of PROTOCOL_VERSIONS.
  return std::any_of(std::begin(PROTOCOL_VERSIONS), std::end(PROTOCOL_VERSIONS),
                     [&](const char* known) { return revision == known; });
}

// 128 random bits as 32 lower-case hex digits.
std::string new_session_id() {
  std::array<unsigned char, 16> bits{};
  // RAND_bytes answers 1 only on success; anything else throws, so no session opens with an id
  // that was not drawn.
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) {
    throw Error(ErrorKind::Io, "cannot draw a session id from the random generator");
  }
  return to_hex(bits.data(), bits.size());
}

// 202 with no Content-Type, for messages whose answer has no body.
Reply accepted() {
  Reply reply;
  reply.status = 202;
  reply.content_type.clear();
  return reply;
}

// The session's answer to the message in `body` (400 when it is not JSON);
// `queued` when the message waits in `ingests` for the commit.
Reply answer(McpSession& session, const std::string& body, IngestBatch& ingests, bool& queued) {
  Reply reply;
  // On failure parse leaves its error text in reply.body, which the 400 carries.
  std::optional<nlohmann::json> parsed = session.parse(body, reply.body, [] {});
  if (!parsed) {
    reply.status = 400;
    return reply;
  }
  // respond writes its answer into reply.body and reports whether the message went into `ingests`
  // instead.
  queued = session.respond(*parsed, reply.body, ingests, false);
  return reply;
}

}  // namespace

// Only "archive/ingest", or "tools/call" with params.name "archive_ingest", counts as a write;
// {"method":"tools/call","params":{"name":"other"}} or any malformed shape answers false.
bool mcp_needs_write(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return false;
  if (*method == "archive/ingest") return true;
  if (*method != "tools/call") return false;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  const auto name = params->find("name");
  return name != params->end() && name->is_string() && *name == "archive_ingest";
}

Reply mcp_error_reply(unsigned status, int code, std::string_view message) {
  Reply reply;
  reply.status = status;
  // The id is written as null because the failing message's own id may be unknown.
  write_error("null", code, message, reply.body);
  return reply;
}

Reply mcp_ingest_reply(std::string_view response) {
  Reply reply;
  reply.body = std::string(response);
  return reply;
}

McpEndpoint::McpEndpoint(ArchiveService& engine, const Settings& settings,
                         std::function<Clock::time_point()> now)
    : engine_(engine), settings_(settings), now_(std::move(now)) {}

std::optional<Reply> McpEndpoint::handle(const McpRequest& request, IngestBatch& ingests) {
  // find also expires an idle session, so deleting one past IDLE_TIME answers 404.
  if (request.method == "DELETE") {
    if (!request.session_id) {
      return mcp_error_reply(400, ENGINE_FAILURE, "Bad Request: Mcp-Session-Id header is required");
    }
    if (find(*request.session_id) == nullptr) {
      return mcp_error_reply(404, SESSION_NOT_FOUND, "Session not found");
    }
    sessions_.erase(*request.session_id);
    Reply ended;
    ended.content_type.clear();
    return ended;
  }
  bool queued = false;
  Reply reply = post(request, ingests, queued);
  // A queued message is answered only after the commit, so nothing is returned now.
  if (queued) return std::nullopt;
  return reply;
}

Reply McpEndpoint::post(const McpRequest& request, IngestBatch& ingests, bool& queued) {
  const std::string accept = lower(request.accept.value_or(""));
  if (accept.find("application/json") == std::string::npos ||
      accept.find("text/event-stream") == std::string::npos) {
    return mcp_error_reply(
        406, ENGINE_FAILURE,
        "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  // starts_with lets parameters through, e.g. "application/json; charset=utf-8".
  if (!lower(request.content_type.value_or("")).starts_with("application/json")) {
    return mcp_error_reply(415, ENGINE_FAILURE,
                           "Unsupported Media Type: Content-Type must be application/json");
  }
  // Parsing without exceptions: malformed JSON gives a discarded value instead of throwing.
  const nlohmann::json message = nlohmann::json::parse(request.body, nullptr, false);
  if (message.is_discarded()) return mcp_error_reply(400, PARSE_ERROR, "Parse error");
  if (!message.is_object()) {
    return mcp_error_reply(400, INVALID_REQUEST, "Invalid Request: one JSON-RPC message per POST");
  }
  const auto method = message.find("method");
  const bool has_method = method != message.end() && method->is_string();
  // A client's response to the server: no method string, but an id with a result or an error.
  const bool is_response = !has_method && message.contains("id") &&
                           (message.contains("result") || message.contains("error"));
  if (!has_method && !is_response) {
    return mcp_error_reply(400, INVALID_REQUEST, "Invalid Request: not a JSON-RPC message");
  }
  // Checked before initialize and the session lookup, so a read-only token gets 403 for a write
  // even without a session.
  if (!request.may_write && mcp_needs_write(message)) {
    Reply reply = error_reply(403, "the token may not write");
    reply.fields.emplace_back("WWW-Authenticate",
                              "Bearer realm=\"talvenmar\", error=\"insufficient_scope\"");
    return reply;
  }
  if (has_method && *method == "initialize") return initialize(request, ingests, queued);

  if (!request.session_id) {
    return mcp_error_reply(400, ENGINE_FAILURE, "Bad Request: Mcp-Session-Id header is required");
  }
  McpSession* const session = find(*request.session_id);
  if (session == nullptr) return mcp_error_reply(404, SESSION_NOT_FOUND, "Session not found");
  // The version header is optional; when present it must be known. An unknown session is reported
  // first.
  if (request.protocol_version && !known_revision(*request.protocol_version)) {
    return mcp_error_reply(
        400, ENGINE_FAILURE,
        "Bad Request: Unsupported protocol version: " + std::string(*request.protocol_version));
  }
  // The server asks the client nothing: a response is taken and dropped.
  if (is_response) return accepted();

  Reply reply = answer(*session, request.body, ingests, queued);
  // Notifications produce no body and get 202; a 400 from parse keeps its error body.
  if (!queued && reply.status != 400 && reply.body.empty()) return accepted();
  return reply;
}

Reply McpEndpoint::initialize(const McpRequest& request, IngestBatch& ingests, bool& queued) {
  // initialize must not name a session: a live one gives 400, any other 404.
  if (request.session_id) {
    if (find(*request.session_id) != nullptr) {
      return mcp_error_reply(400, INVALID_REQUEST,
                             "Invalid Request: the session is initialized already");
    }
    return mcp_error_reply(404, SESSION_NOT_FOUND, "Session not found");
  }
  // Expired sessions are swept first so they do not count against MAX_SESSIONS.
  end_idle();
  if (sessions_.size() >= MAX_SESSIONS) {
    Reply reply = mcp_error_reply(503, ENGINE_FAILURE,
                                  "Service Unavailable: too many sessions are open; try again");
    reply.fields.emplace_back("Retry-After", "60");
    return reply;
  }
  auto session = std::make_unique<McpSession>(engine_, settings_);
  Reply reply = answer(*session, request.body, ingests, queued);
  // An initialize that failed opens nothing.
  if (reply.status == 400 || queued || session->state().protocol_version.empty()) return reply;
  std::string id = new_session_id();
  reply.fields.emplace_back("Mcp-Session-Id", id);
  sessions_.emplace(std::move(id), Open{std::move(session), now_()});
  return reply;
}

void McpEndpoint::end_idle() {
  const Clock::time_point now = now_();
  // `>=` makes a session idle for exactly IDLE_TIME expire too.
  std::erase_if(sessions_,
                [&](const auto& entry) { return now - entry.second.last_used >= IDLE_TIME; });
}

McpSession* McpEndpoint::find(const std::string& id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  const Clock::time_point now = now_();
  if (now - it->second.last_used >= IDLE_TIME) {
    sessions_.erase(it);
    return nullptr;
  }
  // Each lookup refreshes last_used, so a session in use never expires.
  it->second.last_used = now;
  return it->second.session.get();
}

}  // namespace talvenmar::server
