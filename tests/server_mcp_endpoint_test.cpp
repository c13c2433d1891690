// The /mcp endpoint's sessions and answers, apart from any socket: what
// each request is answered, with a clock the test moves.
#include "server/mcp_endpoint.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/settings.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

using nlohmann::json;
using server::McpEndpoint;
using server::McpRequest;
using server::Reply;

// Drives McpEndpoint::handle directly with McpRequest values and checks each Reply's status,
// fields and body, with no socket or HTTP parsing involved. The fixture builds the endpoint over a
// fresh archive and gives it a clock lambda that returns now_. Tests age sessions by adding to
// now_ rather than by sleeping. open() sends an initialize request and returns the Mcp-Session-Id
// field, which later requests in that session carry. handle returns no Reply when it has queued an
// ingest in ingests_ whose answer waits for a commit; ask counts that as a failure, so only
// requests answered at once go through it.
constexpr char INITIALIZE[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
// Names both JSON and event streams. The cases below show that dropping text/event-stream, or the
// whole Accept value, yields 406.
constexpr char ACCEPT[] = "application/json, text/event-stream";

// Compares names exactly, with letter case significant, and returns the first match or an empty
// string. A missing field therefore fails as an empty value rather than throwing.
std::string field(const Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.fields) {
    if (key == name) return value;
  }
  return "";
}

class ServerMcpEndpoint : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so scratch_, settings_, engine_ and now_ all
  // exist before endpoint_ receives them. The lambda captures this and reads now_ at each call.
  ServerMcpEndpoint()
      : engine_(mount_archive(scratch_.path()), NodeKeys{}),
        endpoint_(engine_, settings_, [this] { return now_; }) {}

  McpRequest post(std::string body, std::optional<std::string> session = std::nullopt) const {
    McpRequest request;
    request.method = "POST";
    request.session_id = std::move(session);
    request.accept = ACCEPT;
    request.content_type = "application/json";
    request.body = std::move(body);
    // Requests act as a writer by default. The reader cases set this to false and expect 403.
    request.may_write = true;
    return request;
  }

  Reply ask(const McpRequest& request) {
    std::optional<Reply> reply = endpoint_.handle(request, ingests_);
    EXPECT_TRUE(reply.has_value()) << "the answer waits for an ingest";
    return reply.value_or(Reply{});
  }

  // A fresh session's id.
  std::string open() {
    const Reply reply = ask(post(INITIALIZE));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return field(reply, "Mcp-Session-Id");
  }

  ScratchDir scratch_;
  Settings settings_;
  ArchiveService engine_;
  McpEndpoint::Clock::time_point now_{};
  McpEndpoint endpoint_;
  IngestBatch ingests_;
};

TEST_F(ServerMcpEndpoint, InitializeIssuesAnUnguessableVisibleSessionId) {
  const std::string first = open();
  const std::string second = open();
  // The id must be exactly 32 lower-case hexadecimal characters, and two sessions must get
  // different ids. sessions() counts both as open.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(endpoint_.sessions(), 2u);
}

TEST_F(ServerMcpEndpoint, RequestsAreAnsweredWithTheirStatus) {
  const std::string session = open();
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  // with copies a base request, applies one change to the copy and returns it, so each case
  // differs from a valid ping in a single field.
  auto with = [](McpRequest request, auto change) {
    change(request);
    return request;
  };
  const struct {
    const char* what;
    McpRequest request;
    unsigned status;
    const char* body;  // part of the body, "" for an empty one
  } kCases[] = {
      {"ping in the session", post(ping, session), 200, R"("id":7)"},
      {"ping naming the negotiated revision",
       with(post(ping, session), [](McpRequest& r) { r.protocol_version = "2025-11-25"; }), 200,
       R"("result":{})"},
      {"an older revision the bridge speaks",
       with(post(ping, session), [](McpRequest& r) { r.protocol_version = "2025-03-26"; }), 200,
       R"("result":{})"},
      {"a revision the bridge does not speak",
       with(post(ping, session), [](McpRequest& r) { r.protocol_version = "1999-01-01"; }), 400,
       "Unsupported protocol version"},
      {"no session", post(ping), 400, "Mcp-Session-Id header is required"},
      {"an unknown session", post(ping, "0123"), 404,
       R"({"code":-32001,"message":"Session not found"})"},
      {"a notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session),
       202, ""},
      {"a client's response", post(R"({"jsonrpc":"2.0","id":3,"result":{}})", session), 202, ""},
      {"initialize again in the session", post(INITIALIZE, session), 400, R"("code":-32600)"},
      {"not JSON", post("{\"jsonrpc\":", session), 400, R"("code":-32700)"},
      {"a batch", post("[" + ping + "]", session), 400, R"("code":-32600)"},
      {"neither request nor response", post(R"({"jsonrpc":"2.0","id":4})", session), 400,
       R"("code":-32600)"},
      {"an unknown method keeps its JSON-RPC error",
       post(R"({"jsonrpc":"2.0","id":5,"method":"nope"})", session), 200, R"("code":-32601)"},
      {"Accept without event streams",
       with(post(ping, session), [](McpRequest& r) { r.accept = "application/json"; }), 406,
       "Not Acceptable"},
      {"no Accept", with(post(ping, session), [](McpRequest& r) { r.accept.reset(); }), 406,
       "Not Acceptable"},
      {"a form's content type",
       with(post(ping, session),
            [](McpRequest& r) { r.content_type = "application/x-www-form-urlencoded"; }),
       415, "Unsupported Media Type"},
      {"a reader's ingest",
       with(
           post(
               R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"archive_ingest","arguments":{"payload":"x"}}})",
               session),
           [](McpRequest& r) { r.may_write = false; }),
       403, "may not write"},
      {"a reader's archive/ingest",
       with(post(R"({"jsonrpc":"2.0","id":6,"method":"archive/ingest","params":{"payload":"x"}})",
                 session),
            [](McpRequest& r) { r.may_write = false; }),
       403, "may not write"},
      {"a reader's read",
       with(
           post(
               R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"archive_verify","arguments":{}}})",
               session),
           [](McpRequest& r) { r.may_write = false; }),
       200, R"("id":8)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Reply reply = ask(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // An expected empty body is written as "", so the first character is tested instead of
    // searching for an empty string, which every body would contain.
    if (*c.body == '\0') {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
    }
    // Every refusal for lack of write scope must also carry a WWW-Authenticate field that mentions
    // insufficient_scope.
    if (c.status == 403) {
      EXPECT_NE(field(reply, "WWW-Authenticate").find("insufficient_scope"), std::string::npos);
    }
  }
  // None of the cases may leave anything queued for a commit, the refused ingests included.
  EXPECT_TRUE(ingests_.empty());
}

TEST_F(ServerMcpEndpoint, IngestWaitsForTheCommitAndDeleteEndsTheSession) {
  const std::string session = open();
  const auto answer = endpoint_.handle(
      post(R"({"jsonrpc":"2.0","id":2,"method":"archive/ingest","params":{"payload":"hello"}})",
           session),
      ingests_);
  // A writer's archive/ingest gets no immediate Reply. Its payload is queued in ingests_ instead,
  // to be answered after the commit.
  EXPECT_FALSE(answer.has_value());
  ASSERT_EQ(ingests_.size(), 1u);
  EXPECT_EQ(ingests_.payload_at(0), "hello");

  McpRequest end;
  end.method = "DELETE";
  end.session_id = session;
  // DELETE ends the session once. Repeating it, or pinging with the ended id, gives 404. A DELETE
  // with no id at all gives 400, like a POST without the header.
  EXPECT_EQ(ask(end).status, 200u);
  EXPECT_EQ(ask(end).status, 404u);
  EXPECT_EQ(ask(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session)).status, 404u);
  end.session_id.reset();
  EXPECT_EQ(ask(end).status, 400u);
}

TEST_F(ServerMcpEndpoint, IdleSessionsEndAndTheirNumberIsBounded) {
  const std::string idle = open();
  // Worked example: idle is opened at time 0 and used at IDLE_TIME−1s. Two seconds later idle has
  // been unused for IDLE_TIME+1s and is gone. used has aged only 1s and still answers.
  now_ += McpEndpoint::IDLE_TIME - std::chrono::seconds(1);
  const std::string used = open();
  now_ += std::chrono::seconds(2);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(ask(post(ping, idle)).status, 404u);
  EXPECT_EQ(ask(post(ping, used)).status, 200u);

  while (endpoint_.sessions() < McpEndpoint::MAX_SESSIONS) open();
  const Reply full = ask(post(INITIALIZE));
  EXPECT_EQ(full.status, 503u) << full.body;
  EXPECT_FALSE(field(full, "Retry-After").empty());
  EXPECT_EQ(endpoint_.sessions(), McpEndpoint::MAX_SESSIONS);
  // Once they have been idle long enough, a new one takes a place.
  now_ += McpEndpoint::IDLE_TIME;
  EXPECT_EQ(ask(post(INITIALIZE)).status, 200u);
  EXPECT_EQ(endpoint_.sessions(), 1u);
}

}  // namespace
}  // namespace talvenmar::testing
