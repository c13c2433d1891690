// The methods agent clients call (handshake, ping, tools) through the bridge's
// line handler against a real engine, and one client session through the
// built program's `mcp`.
#include "bridge/mcp_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/crc32.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "bridge/agent_bridge.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/mcp_handshake.hpp"
#include "bridge/mcp_session.hpp"
#include "evidence/log_texts.hpp"
#include "optical/optical_frame_codec.hpp"
#include "proofs/solvency_prover.hpp"
#include "seals/node_identity.hpp"
#include "seals/signed_note.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;
using testing::ScratchDir;

// The hash archive_ingest reports for the payload hello. As IngestTakesTextOrExactBytes checks, it
// is the first 32 hex digits of the content's SHA-256.
const std::string HELLO_HASH = "2cf24dba5fb0a30e26e83b2ac5b9e29e";

// Builds a request line with id 1 by joining strings. params goes in verbatim, so a test can send
// params that are not an object or not even valid; an empty params leaves the member out.
std::string request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
         (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

// A tools/call request naming the tool. The arguments text is inserted unparsed, and an empty
// string leaves the arguments member out.
std::string call(const std::string& tool, const std::string& arguments) {
  return request("tools/call", R"({"name":")" + tool + "\"" +
                                   (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}");
}

// The expected JSON-RPC error line for code -32602. Its members appear in byte order as the writer
// sorts them, and message is inserted raw, so it must need no escaping.
std::string invalid_params(const std::string& message) {
  return R"({"error":{"code":-32602,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

// The success line of a tool whose structured result is `structured`.
std::string tool_result(const std::string& structured) {
  // The text item carries the structured result as an escaped JSON string, while structuredContent
  // gets the same text inserted raw. So structured must already be in the writer's compact, sorted
  // form for the line to match.
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + json(structured).dump() +
         R"(,"type":"text"}],"structuredContent":)" + structured + "}}";
}

// The tool result of ingesting hello as the given record.
std::string ingested(int record_id) {
  return tool_result(R"({"hash":")" + HELLO_HASH + R"(","record_id":)" + std::to_string(record_id) +
                     "}");
}

// Each test gets its own engine over an archive mounted in the system temp directory. The tests
// expect it to hold only the genesis record 0, so a test's first ingest gets record 1.
class McpMethods : public ::testing::Test {
 protected:
  McpMethods()
      : engine_(mount_archive(std::filesystem::temp_directory_path().string()),
                derive_node_keys(NodeSeeds{}, MachineNames{})) {}

  // handle_line gives nothing for a notification. The placeholder makes such a case fail a
  // comparison instead of throwing.
  std::string answer(const std::string& line) {
    return handle_line(engine_, line).value_or("<no answer>");
  }

  // The "result" of a success line.
  json result_of(const std::string& line) {
    // json::parse throws on the placeholder, failing the test. When the answer has no result, a
    // null value is returned so the caller can go on after the EXPECT failure.
    const json response = json::parse(answer(line));
    EXPECT_TRUE(response.contains("result")) << response.dump();
    return response.value("result", json());
  }

  ArchiveService engine_;
};

TEST_F(McpMethods, InitializeAgreesOnTheClientsVersionWhenItKnowsIt) {
  // The version is echoed only when the client names, as an exact string, one of the four
  // revisions the server knows. Any other version, a trailing space, a number, null, no member,
  // params that are not an object, or no params at all gets the newest revision.
  const struct {
    std::string params;  // "" for none
    const char* version;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c"}})",
       "2024-11-05"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18 "})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({"protocolVersion":null})", "2025-11-25"},
      {"{}", "2025-11-25"},
      {R"(["2025-06-18"])", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json result = result_of(request("initialize", c.params));
    EXPECT_EQ(result.value("protocolVersion", ""), c.version);
    EXPECT_EQ(result["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(result["serverInfo"],
              json::parse(R"({"name":"talvenmar-archive","version":")" TALVENMAR_VERSION "\"}"));
    ASSERT_TRUE(result["instructions"].is_string());
    EXPECT_NE(result["instructions"].get<std::string>().find("archive_ingest"), std::string::npos);
    // The result holds exactly the four checked members and nothing more.
    EXPECT_EQ(result.size(), 4u) << result.dump();
  }
}

TEST_F(McpMethods, SessionRecordsTheAgreedRevisionAndTheInitializedNotification) {
  // A new session starts with no agreed revision and is not yet initialized.
  McpSession session(engine_, Settings{});
  EXPECT_EQ(session.state().protocol_version, "");
  EXPECT_FALSE(session.state().initialized);
  const struct {
    std::string params;
    const char* version;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      // A client may initialize again; the last answer counts.
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
  };
  for (const auto& c : cases) {
    // An initialize request is answered, so handle_message returns a line.
    ASSERT_TRUE(session.handle_message(request("initialize", c.params)));
    EXPECT_EQ(session.state().protocol_version, c.version) << c.params;
  }
  // Answering initialize does not mark the session initialized; only the client's notification
  // does that.
  EXPECT_FALSE(session.state().initialized);
  // The notification itself gets no answer.
  EXPECT_EQ(session.handle_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
            std::nullopt);
  EXPECT_TRUE(session.state().initialized);
}

TEST_F(McpMethods, SessionQueuesIngestsForTheTransportToCommit) {
  McpSession session(engine_, Settings{});
  IngestBatch queue;
  std::string out;
  // Whether the message was queued; its payload is copied.
  const auto handle = [&](const std::string& message) {
    // parse writes any immediate answer to out and yields the request only when there is one to
    // respond to. respond returns true when it put the request on the queue instead of answering.
    std::optional<json> request = session.parse(message, out, [] {});
    return request && session.respond(*request, out, queue, false);
  };
  // Both the archive's own ingest method and the ingest tool are queued.
  EXPECT_TRUE(
      handle(R"({"jsonrpc":"2.0","id":7,"method":"archive/ingest","params":{"payload":"hello"}})"));
  EXPECT_TRUE(handle(call("archive_ingest", R"({"payload":"hello"})")));
  // Only what appends waits: a request of another method, or an ingest
  // whose arguments do not pass, is answered at once.
  EXPECT_FALSE(handle(request("ping", "")));
  EXPECT_FALSE(handle(call("archive_ingest", "{}")));
  // The two immediate answers, the ping's empty result and the invalid-params error, are written
  // back to back in order.
  EXPECT_EQ(out, R"({"id":1,"jsonrpc":"2.0","result":{}})" +
                     invalid_params(
                         "Invalid arguments for tool archive_ingest: payload or content_base64 is "
                         "required"));
  // Queued ingests have not touched the chronicle yet.
  EXPECT_EQ(engine_.engine().records_appended(), 0u);

  std::vector<std::string> answers;
  // commit appends the queued ingests in queue order and hands each answer to the callback. So the
  // id 7 request gets record 1 as a bare result, and the tool call gets record 2 as a tool result.
  queue.commit(
      engine_, [] {}, [&](std::string& text) { answers.push_back(text); });
  EXPECT_EQ(engine_.engine().records_appended(), 2u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"id":7,"jsonrpc":"2.0","result":{"hash":")" + HELLO_HASH +
                             R"(","record_id":1}})",
                         ingested(2),
                     }));
  // Without a queue the same request is committed at once, alone.
  EXPECT_EQ(session.handle_message(call("archive_ingest", R"({"payload":"hello"})")), ingested(3));
}

TEST_F(McpMethods, LargeIntegersAlsoComeAsTheirDecimalDigits) {
  // A client whose numbers are doubles cannot give 2^64 - 1 as a number.
  EXPECT_EQ(answer(call("zk_prove", R"({"reserve":"18446744073709551615","statement":"s"})")),
            answer(call("zk_prove", R"({"reserve":18446744073709551615,"statement":"s"})")));
  // chunk_size given as digits is the same argument.
  EXPECT_EQ(answer(call("qr_encode", R"({"payload":"abc","chunk_size":"2"})")),
            answer(call("qr_encode", R"({"payload":"abc","chunk_size":2})")));
  // index and total may be digit strings inside a frame too, and the decoded payload comes back as
  // text and hex.
  EXPECT_EQ(result_of(call("qr_decode", R"({"frames":[{"index":"0","total":"1","crc32":)" +
                                            std::to_string(crc32(std::string_view("a"))) +
                                            R"(,"chunk_hex":"61"}]})"))["structuredContent"],
            json::parse(R"({"payload":"a","payload_hex":"61"})"));
  // A smaller maximum takes numbers only.
  EXPECT_EQ(answer(call("archive_find", R"({"payload":"x","limit":"10"})")),
            invalid_params("Invalid arguments for tool archive_find: limit must be an integer "
                           "from 1 to 1000"));
}

TEST_F(McpMethods, IngestTakesTextOrExactBytes) {
  // Three bytes that are not UTF-8, one of them NUL, could not be sent as payload text.
  const std::string bytes("\xff\x00\xfe", 3);
  const json by_bytes =
      result_of(call("archive_ingest", R"({"content_base64":")" + to_base64(bytes) + R"("})"));
  // The hash is taken over the exact decoded bytes.
  EXPECT_EQ(by_bytes["structuredContent"],
            (json{{"hash", to_hex(as_bytes(sha256(bytes))).substr(0, 32)}, {"record_id", 1}}));
  // Bytes given in base64 hash as the same content does when given as text; ids keep counting, so
  // this is record 2.
  EXPECT_EQ(answer(call("archive_ingest", R"({"content_base64":"aGVsbG8="})")), ingested(2));
  // Empty content is accepted and appended as record 3.
  EXPECT_EQ(answer(call("archive_ingest", R"({"content_base64":""})")),
            tool_result(R"({"hash":"e3b0c44298fc1c149afbf4c8996fb924","record_id":3})"));
}

TEST_F(McpMethods, FromRevision20251125ArgumentsThatDoNotFitAreToolErrors) {
  // From the newest revision, an argument error is a tool result marked isError. Older revisions
  // answer it with a JSON-RPC invalid-params error carrying the same message.
  const struct {
    const char* version;
    bool as_result;
  } revisions[] = {{"2025-11-25", true}, {"2025-06-18", false}, {"2024-11-05", false}};
  const struct {
    std::string call;
    std::string message;
  } refusals[] = {
      {call("archive_ingest", "{}"),
       "Invalid arguments for tool archive_ingest: payload or content_base64 is required"},
      {call("archive_find", R"({"payload":"x","limit":0})"),
       "Invalid arguments for tool archive_find: limit must be an integer from 1 to 1000"},
      {call("qr_decode", R"({"frames":[1]})"),
       "Invalid arguments for tool qr_decode: frames[0] must be an object, not number"},
      {call("archive_verify", R"({"x":1})"),
       "Invalid arguments for tool archive_verify: unknown argument x (archive_verify takes "
       "none)"},
  };
  for (const auto& revision : revisions) {
    SCOPED_TRACE(revision.version);
    // A new session per revision, so the agreed revision does not carry over. The shared engine is
    // not changed, since no refusal appends.
    McpSession session(engine_, Settings{});
    // The initialize answer is not checked here; only the revision it records matters.
    session.handle_message(
        request("initialize", std::string(R"({"protocolVersion":")") + revision.version + "\"}"));
    for (const auto& refusal : refusals) {
      EXPECT_EQ(session.handle_message(refusal.call),
                revision.as_result ? R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                                         refusal.message + R"(","type":"text"}],"isError":true}})"
                                   : invalid_params(refusal.message));
    }
    // Naming no tool is an error of the call itself, whatever the revision.
    EXPECT_EQ(session.handle_message(call("archive_shred", "")),
              invalid_params("Unknown tool: archive_shred; the tools are archive_ingest, "
                             "archive_find, archive_verify, archive_dedup_stats, zk_prove, "
                             "qr_encode, qr_decode, qr_decode_images, archive_checkpoint, "
                             "archive_prove, archive_consistency, evidence_verify"));
  }
  // No refused ingest appended anything, in any revision.
  EXPECT_EQ(engine_.engine().records_appended(), 0u);
}

TEST_F(McpMethods, PingAnswersAnEmptyObject) {
  EXPECT_EQ(answer(request("ping", "")), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // The ping is answered the same way, whatever its params hold.
  EXPECT_EQ(answer(request("ping", R"({"_meta":{"x":1}})")),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// The instructions depend on the archive directory. With none, the chronicle is described as
// removed when the connection closes. A UTF-8 path is quoted. A path that is not valid UTF-8 is
// only referred to, since the writer refuses such strings.
TEST_F(McpMethods, InstructionsSayWhereTheChronicleLives) {
  const struct {
    std::optional<std::string> directory;
    std::string says;
  } cases[] = {
      {std::nullopt, "removed when the connection closes"},
      {"/srv/archive", "the archive at /srv/archive; records persist across sessions"},
      {"/srv/\xff", "the archive directory it was started with; records persist"},
  };
  for (const auto& c : cases) {
    const std::string text = mcp_instructions(c.directory);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // Each text names at least these seven tools.
    for (const char* tool : {"archive_ingest", "archive_find", "archive_verify",
                             "archive_dedup_stats", "zk_prove", "qr_encode", "qr_decode"}) {
      EXPECT_NE(text.find(tool), std::string::npos) << tool;
    }
  }
  // initialize hands out exactly the text built for the engine's own directory.
  EXPECT_EQ(result_of(request("initialize", ""))["instructions"],
            mcp_instructions(engine_.archive_directory()));
}

TEST_F(McpMethods, ToolsListShowsEveryToolWithItsSchemas) {
  // The list comes whole, whatever cursor is given.
  const json tools = result_of(request("tools/list", R"({"cursor":"x"})"))["tools"];
  std::vector<std::string> names;
  for (const json& tool : tools) {
    names.push_back(tool["name"]);
    SCOPED_TRACE(names.back());
    EXPECT_TRUE(tool["title"].is_string());
    EXPECT_TRUE(tool["description"].is_string());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
    // Only archive_ingest changes the chronicle, a record more each call;
    // nothing destroys and nothing reaches beyond the server.
    const bool ingest = names.back() == "archive_ingest";
    EXPECT_EQ(tool["annotations"], (json{{"readOnlyHint", !ingest},
                                         {"destructiveHint", false},
                                         {"idempotentHint", !ingest},
                                         {"openWorldHint", false}}));
  }
  // Later tests pick tools by position in this list, so this order is what they rely on.
  EXPECT_EQ(names,
            (std::vector<std::string>{"archive_ingest", "archive_find", "archive_verify",
                                      "archive_dedup_stats", "zk_prove", "qr_encode", "qr_decode",
                                      "qr_decode_images", "archive_checkpoint", "archive_prove",
                                      "archive_consistency", "evidence_verify"}));
  // Exactly one of the two, which the descriptions say and the checks hold to.
  const json ingest_schema =
      json::parse(R"({"type":"object","properties":{"payload":{"type":"string"},)"
                  R"("content_base64":{"type":"string"}},"additionalProperties":false})");
  // Integers up to 2^64 - 1 are also taken as their decimal digits.
  const std::string u64 =
      R"("type":["integer","string"],"pattern":"^(0|[1-9][0-9]*)$","minimum":0,)"
      R"("maximum":18446744073709551615)";
  // The exact schema of a tool that takes no arguments, with no properties and nothing else
  // allowed.
  const json none =
      json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  // Descriptions aside, the input schemas are exactly these.
  const auto without_descriptions = [](json schema) {
    for (auto& [name, property] : schema["properties"].items()) property.erase("description");
    return schema;
  };
  EXPECT_EQ(without_descriptions(tools[0]["inputSchema"]), ingest_schema);
  EXPECT_EQ(without_descriptions(tools[1]["inputSchema"]),
            json::parse(R"({"type":"object","properties":{"payload":{"type":"string"},)"
                        R"("after_record_id":{)" +
                        u64 +
                        R"(,"default":0},)"
                        R"("limit":{"type":"integer","minimum":1,"maximum":1000,"default":100}},)"
                        R"("required":["payload"],"additionalProperties":false})"));
  // Tools that take nothing must match the empty schema exactly, descriptions included, since
  // there are none.
  EXPECT_EQ(tools[2]["inputSchema"], none);
  EXPECT_EQ(tools[3]["inputSchema"], none);
  EXPECT_EQ(without_descriptions(tools[4]["inputSchema"]),
            json::parse(R"({"type":"object","properties":{)"
                        R"("reserve":{)" +
                        u64 +
                        R"(,"default":100000000},)"
                        R"("statement":{"type":"string",)"
                        R"("default":"Reserve Solvency Verification >= 10 Crore"}},)"
                        R"("additionalProperties":false})"));
  EXPECT_EQ(without_descriptions(tools[5]["inputSchema"]),
            json::parse(R"({"type":"object","properties":{"payload":{"type":"string"},)"
                        R"("chunk_size":{)" +
                        u64 +
                        R"(,"default":32},)"
                        R"("images":{"type":"boolean","default":false}},)"
                        R"("required":["payload"],"additionalProperties":false})"));
  // qr_decode's frame item must equal the frame item of qr_encode's output, so encoder output can
  // be passed back unchanged. Its crc32 is capped at 2^32 - 1.
  const json& frame = tools[6]["inputSchema"]["properties"]["frames"]["items"];
  EXPECT_EQ(frame["required"], json::parse(R"(["index","total","crc32","chunk_hex"])"));
  EXPECT_EQ(frame["properties"]["crc32"]["maximum"], 4294967295u);
  EXPECT_EQ(frame, tools[5]["outputSchema"]["properties"]["frames"]["items"]);
  EXPECT_EQ(tools[8]["inputSchema"], none);
  // The schema of a tool whose one required argument is a 64-bit size or id.
  const auto one_size = [&](const char* name) {
    return json::parse(R"({"type":"object","properties":{")" + std::string(name) + R"(":{)" + u64 +
                       R"(}},"required":[")" + name + R"("],"additionalProperties":false})");
  };
  EXPECT_EQ(without_descriptions(tools[9]["inputSchema"]), one_size("record_id"));
  EXPECT_EQ(without_descriptions(tools[10]["inputSchema"]), one_size("old_size"));
  // evidence_verify requires its three strings.
  EXPECT_EQ(without_descriptions(tools[11]["inputSchema"]),
            json::parse(R"({"type":"object","properties":{"proof":{"type":"string"},)"
                        R"("record":{"type":"string"},"verifier_key":{"type":"string"}},)"
                        R"("required":["proof","record","verifier_key"],)"
                        R"("additionalProperties":false})"));
}

// Checks `value` against the parts of JSON Schema that the tools' output
// schemas use: type (one or a list), properties and required (an object holds
// exactly its declared members), items, minimum, maximum and pattern.
void expect_fits(const json& value, const json& schema, const std::string& path) {
  SCOPED_TRACE(path + " = " + value.dump().substr(0, 200));
  // A schema type may be one name or a list of them; the value fits when any one matches.
  const json types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
  bool fits = false;
  for (const std::string type : types) {
    // is_number_integer is false for a float, so a value like 1.0 does not fit the integer type.
    fits = fits || (type == "string" && value.is_string()) ||
           (type == "integer" && value.is_number_integer()) ||
           (type == "number" && value.is_number()) || (type == "boolean" && value.is_boolean()) ||
           (type == "null" && value.is_null()) || (type == "array" && value.is_array()) ||
           (type == "object" && value.is_object());
  }
  // ASSERT only leaves this call, so the caller goes on checking the sibling values.
  ASSERT_TRUE(fits) << "not of the type " << types.dump();
  if (value.is_number() && schema.contains("minimum")) {
    // nlohmann compares numbers across integer and float types, so an unsigned value can be
    // checked against a schema bound.
    EXPECT_GE(value, schema["minimum"]);
  }
  if (value.is_number() && schema.contains("maximum")) {
    EXPECT_LE(value, schema["maximum"]);
  }
  if (value.is_string() && schema.contains("pattern")) {
    // regex_search, not regex_match; the tools' patterns carry their own ^ and $ anchors.
    EXPECT_TRUE(std::regex_search(value.get<std::string>(),
                                  std::regex(schema["pattern"].get<std::string>())));
  }
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      expect_fits(value[i], schema["items"], path + "[" + std::to_string(i) + "]");
    }
  }
  if (value.is_object() && schema.contains("properties")) {
    // The same member count, plus every member being declared, means the object holds exactly the
    // declared members, so an optional one the tool left out also fails.
    EXPECT_EQ(value.size(), schema["properties"].size());
    for (const std::string required : schema["required"]) {
      EXPECT_TRUE(value.contains(required)) << required;
    }
    for (const auto& [name, member] : value.items()) {
      ASSERT_TRUE(schema["properties"].contains(name)) << name << " is not declared";
      expect_fits(member, schema["properties"][name], path + "." + name);
    }
  }
}

// Every listed tool, called, gives structured content that its output schema
// takes, and the same content as JSON text.
TEST_F(McpMethods, EveryListedToolAnswersAsItsOutputSchemaSays) {
  // qr_decode_images needs the optical helper, so without it the test is skipped.
  TALVENMAR_REQUIRE_TOOL(testing::optical_helper());
  json schemas = json::object();
  const json tools = result_of(request("tools/list", ""))["tools"];
  for (const json& tool : tools) {
    schemas[tool["name"].get<std::string>()] = tool["outputSchema"];
  }
  // Each tool called is erased, so a tool added to the list without a call below leaves this
  // non-empty and fails the test.
  json uncalled = schemas;
  // 13 bytes at 5 a chunk make three frames, converted here into the members qr_decode takes.
  const FrameList frames = encode_frames("hello, frames", 5);
  json frame_list = json::array();
  for (const OpticalFrame& frame : frames) {
    frame_list.push_back({{"index", frame.index},
                          {"total", frame.total},
                          {"crc32", frame.crc32},
                          {"chunk_hex", std::string(frame.chunk_hex)}});
  }
  // A single frame whose chunk is not UTF-8, so qr_decode's output has no payload text to give.
  const json binary_frame = json::array(
      {{{"index", 0}, {"total", 1}, {"crc32", crc32("\xff\xfe")}, {"chunk_hex", "fffe"}}});
  // qr_encode's pictures follow the text of its result; qr_decode_images
  // reads them back.
  const json drawn =
      result_of(call("qr_encode", R"({"payload":"hello, frames","chunk_size":5,"images":true})"));
  // With images, content holds the text item first, then one PNG image item per frame; these
  // pictures are fed to qr_decode_images below.
  ASSERT_EQ(drawn["content"].size(), 1 + frames.size()) << drawn.dump();
  EXPECT_EQ(drawn["content"][0]["text"], drawn["structuredContent"].dump());
  json pictures = json::array();
  for (std::size_t i = 1; i < drawn["content"].size(); ++i) {
    const json& item = drawn["content"][i];
    EXPECT_EQ(item["type"], "image");
    EXPECT_EQ(item["mimeType"], "image/png");
    pictures.push_back({{"data", item["data"]}, {"mime_type", "image/png"}});
  }
  // Where a tool's result can take more than one shape, such as found and absent, with frames and
  // without, or text and binary, each shape is called. archive_prove's record 1 exists because the
  // ingest comes first.
  const struct {
    const char* tool;
    json arguments;
  } calls[] = {
      {"archive_ingest", {{"payload", "hello"}}},
      {"archive_find", {{"payload", "hello"}}},
      {"archive_find", {{"payload", "absent"}}},
      {"archive_verify", json::object()},
      {"archive_dedup_stats", json::object()},
      {"zk_prove", json::object()},
      {"qr_encode", {{"payload", "hello, frames"}, {"chunk_size", 5}}},
      {"qr_encode", {{"payload", ""}}},
      {"qr_decode", {{"frames", frame_list}}},
      {"qr_decode", {{"frames", binary_frame}}},
      {"qr_decode_images", {{"images", pictures}}},
      {"archive_checkpoint", json::object()},
      {"archive_prove", {{"record_id", 1}}},
      {"archive_consistency", {{"old_size", 1}}},
      {"evidence_verify", {{"proof", "none"}, {"record", ""}, {"verifier_key", "none"}}},
  };
  for (const auto& c : calls) {
    uncalled.erase(c.tool);
    // The calls run in order on the same engine, so later calls see the ingest.
    const json result = result_of(call(c.tool, c.arguments.dump()));
    ASSERT_TRUE(result.contains("structuredContent")) << c.tool << ": " << result.dump();
    const json& structured = result["structuredContent"];
    expect_fits(structured, schemas[c.tool], c.tool);
    // Without images, content is exactly one text item holding the structured result.
    EXPECT_EQ(result["content"], json::array({{{"type", "text"}, {"text", structured.dump()}}}));
    EXPECT_FALSE(result.contains("isError"));
  }
  EXPECT_EQ(uncalled, json::object()) << "tools not called";
}

TEST_F(McpMethods, ToolCallsRunTheArchiveOperations) {
  // Ingesting the same payload again appends a new record with a new id.
  EXPECT_EQ(answer(call("archive_ingest", R"({"payload":"hello"})")), ingested(1));
  EXPECT_EQ(answer(call("archive_ingest", R"({"payload":"hello"})")), ingested(2));
  EXPECT_EQ(engine_.engine().records_appended(), 2u);
  // The genesis record plus the two ingests, at 64 bytes each.
  EXPECT_EQ(std::filesystem::file_size(engine_.engine().log_path()), 3 * 64u);
  // The archive's own methods see the same chronicle.
  EXPECT_EQ(answer(request("archive/ingest", R"({"payload":"hello"})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"hash":")" + HELLO_HASH + R"(","record_id":3}})");
  // With no arguments member or an empty object, archive_verify gives the same answer.
  for (const char* arguments : {"", "{}"}) {
    EXPECT_EQ(answer(call("archive_verify", arguments)),
              tool_result(R"({"first_broken_record":null,"intact":true})"))
        << arguments;
  }
}

// The evidence tools: every record proved under a checkpoint of every record
// acknowledged, each proof checked offline, and each checkpoint proved to
// extend the ones before it.
TEST_F(McpMethods, EvidenceOfEveryRecordAndOfGrowth) {
  // Returns null when the tool gave no structured content, so the later comparisons fail instead
  // of throwing.
  const auto structured = [&](const std::string& tool, const json& arguments) {
    return result_of(call(tool, arguments.dump())).value("structuredContent", json());
  };
  std::vector<json> checkpoints = {structured("archive_checkpoint", json::object())};
  // Before any ingest, the tree holds only the genesis record.
  EXPECT_EQ(checkpoints[0]["tree_size"], 1);  // the genesis record alone
  // A checkpoint after each of five ingests gives tree sizes 2 to 6 for the growth checks below.
  for (int i = 1; i <= 5; ++i) {
    answer(call("archive_ingest", R"({"payload":"doc )" + std::to_string(i) + R"("})"));
    checkpoints.push_back(structured("archive_checkpoint", json::object()));
    EXPECT_EQ(checkpoints.back()["tree_size"], i + 1);
  }
  const json& latest = checkpoints.back();
  // A verifier key starts with the log origin, followed by +.
  const std::string key = latest["verifier_key"];
  EXPECT_EQ(key.substr(0, key.find('+')), DEFAULT_LOG_ORIGIN);
  // open_note checks the signature against the key and yields the signed text: the origin, the
  // tree size 6 and the root hash, one per line.
  const NoteVerdict opened =
      open_note(latest["checkpoint"].get<std::string>(), parse_verifier_key(key));
  ASSERT_TRUE(opened.valid) << opened.reason;
  EXPECT_EQ(opened.text, std::string(DEFAULT_LOG_ORIGIN) + "\n6\n" +
                             latest["root_hash"].get<std::string>() + "\n");

  // Records 0 to 5, genesis included, are each proved under the latest tree of size 6.
  for (std::uint64_t id = 0; id < 6; ++id) {
    const json proof = structured("archive_prove", {{"record_id", id}});
    EXPECT_EQ(proof["record_id"], id);
    EXPECT_EQ(proof["tree_size"], 6);
    // The log has not grown since the last checkpoint, so the proof carries that same signed
    // checkpoint.
    EXPECT_EQ(proof["checkpoint"], latest["checkpoint"]);  // nothing new to sign
    const RecordBytes record = engine_.engine().record_at(id);
    EXPECT_EQ(proof["record"], to_base64(record.data(), record.size()));
    const std::string text = proof["proof"];
    // 31 characters cover the header line, its newline, the index prefix, a one-digit id and its
    // newline; this holds only while ids stay below 10.
    EXPECT_EQ(text.substr(0, 31), "c2sp.org/tlog-proof@v1\nindex " + std::to_string(id) + "\n");
    // The proof's path and the inclusion array are both the log's own inclusion path, as parsed
    // text and as base64.
    const std::vector<Hash> path = engine_.engine().transparency_log().inclusion(id, 6);
    EXPECT_EQ(parse_record_proof(text).path, path);
    json inclusion = json::array();
    for (const Hash& hash : path) inclusion.push_back(to_base64(hash.data(), hash.size()));
    EXPECT_EQ(proof["inclusion"], inclusion);
    // The record, its proof and the key are verified offline, with an empty reason on success.
    EXPECT_EQ(structured("evidence_verify",
                         {{"proof", text}, {"record", proof["record"]}, {"verifier_key", key}}),
              json({{"valid", true}, {"reason", ""}, {"record_id", id}, {"tree_size", 6}}));
  }
  // Record 1's proof with 64 bytes of other data fails at the inclusion step.
  const json first = structured("archive_prove", {{"record_id", 1}});
  EXPECT_EQ(structured("evidence_verify", {{"proof", first["proof"]},
                                           {"record", to_base64(std::string(64, 'x'))},
                                           {"verifier_key", key}})["reason"],
            "inclusion: the record and the path do not lead to the checkpoint's root");
  // Record bytes that are not base64 stop the check before the proof is read, so record_id and
  // tree_size stay 0.
  EXPECT_EQ(structured("evidence_verify",
                       {{"proof", first["proof"]}, {"record", "%%"}, {"verifier_key", key}}),
            json({{"valid", false},
                  {"reason", "record: not standard base64"},
                  {"record_id", 0},
                  {"tree_size", 0}}));

  // Every earlier checkpoint, from size 1 up, is proved to be a prefix of the latest tree.
  for (const json& old : checkpoints) {
    const std::uint64_t old_size = old["tree_size"];
    const json step = structured("archive_consistency", {{"old_size", old_size}});
    EXPECT_EQ(step["tree_size"], 6);
    std::vector<Hash> proof;
    // Each consistency hash is decoded from base64 into a Hash.
    for (const std::string hash : step["consistency"]) {
      const std::string bytes = decode_base64(hash).value();
      proof.emplace_back();
      std::copy(bytes.begin(), bytes.end(), proof.back().begin());
    }
    // Copies the decoded root into a Hash.
    const auto root = [](const json& checkpoint) {
      const std::string bytes = decode_base64(checkpoint["root_hash"].get<std::string>()).value();
      Hash hash;
      std::copy(bytes.begin(), bytes.end(), hash.begin());
      return hash;
    };
    // check_tree ties the old root at old_size to the new root at size 6 through the proof.
    EXPECT_TRUE(check_tree(proof, 6, root(latest), old_size, root(old))) << old_size;
    // The witness body carries the same old size, the same proof and the latest signed checkpoint.
    const WitnessBody body = parse_witness_body(step["witness_body"].get<std::string>());
    EXPECT_EQ(body.old_size, old_size);
    EXPECT_EQ(body.consistency, proof);
    EXPECT_EQ(body.checkpoint_note, latest["checkpoint"]);
  }
  // A witness's first request, and a step to the same size.
  EXPECT_EQ(structured("archive_consistency", {{"old_size", 0}})["witness_body"],
            "old 0\n\n" + latest["checkpoint"].get<std::string>());
  // A step to the current size needs no hashes.
  EXPECT_EQ(structured("archive_consistency", {{"old_size", 6}})["consistency"], json::array());

  // A size or id past the log is a tool result marked as an error, while a missing or malformed
  // argument is a JSON-RPC invalid-params error.
  const struct {
    std::string call;
    std::string text;
  } errors[] = {
      {call("archive_prove", R"({"record_id":6})"), "Record #6 is beyond the log of 6 records"},
      {call("archive_consistency", R"({"old_size":7})"),
       "Old size 7 is beyond the log of 6 records"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(answer(e.call), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + e.text +
                                  R"(","type":"text"}],"isError":true}})");
  }
  EXPECT_EQ(answer(call("archive_prove", "{}")),
            invalid_params("Invalid arguments for tool archive_prove: record_id is required"));
  // A leading zero makes the digit string invalid, even though its value is in range.
  EXPECT_EQ(answer(call("archive_consistency", R"({"old_size":"01"})")),
            invalid_params("Invalid arguments for tool archive_consistency: old_size must be an "
                           "integer from 0 to 18446744073709551615, as a number or a string of "
                           "its decimal digits"));
  EXPECT_EQ(answer(call("evidence_verify", R"({"proof":"","record":""})")),
            invalid_params("Invalid arguments for tool evidence_verify: verifier_key is required"));
}

// The program signs with the key and origin its settings name, and refuses an
// origin that cannot be a key name.
TEST(McpEvidenceSettings, KeyAndOriginComeFromTheEnvironment) {
  // The handshake, the notification and one checkpoint call; lines.back() is the checkpoint's
  // answer.
  const std::string initialize = request("initialize", R"({"protocolVersion":"2025-06-18"})") +
                                 "\n" +
                                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
  testing::RunOptions options;
  options.args = {"mcp"};
  options.env["TALVENMAR_LOG_SIGNING_SEED"] = "auditors pin this";
  options.env["TALVENMAR_LOG_ORIGIN"] = "archive.example.org/chronicle";
  options.input = initialize + call("archive_checkpoint", "{}") + "\n";
  const testing::RunResult run = testing::run_program(options);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = testing::split_lines(run.out);
  const json checkpoint = json::parse(lines.back())["result"]["structuredContent"];
  // The key must equal one built from the same seed and origin over an empty in-memory store, so
  // the key depends only on those two settings.
  EXPECT_EQ(checkpoint["verifier_key"],
            TransparencyLog(std::make_unique<MemoryTreeStore>(),
                            LogIdentity{"auditors pin this", "archive.example.org/chronicle"})
                .verifier_key());
  // 32 characters are the 29-character origin, then a newline, 1 and a newline; only the genesis
  // record is logged.
  EXPECT_EQ(checkpoint["checkpoint"].get<std::string>().substr(0, 32),
            "archive.example.org/chronicle\n1\n");

  // A space makes the origin unusable, so the program exits with status 1 and one error line, and
  // answers nothing.
  options.env["TALVENMAR_LOG_ORIGIN"] = "my archive";
  const testing::RunResult refused = testing::run_program(options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: TALVENMAR_LOG_ORIGIN must be a log name: UTF-8, not empty, without spaces or "
            "\"+\"\n");
}

// archive_verify names the first record whose link does not hold, whatever
// broke it; the bridge's own archive/verify keeps its one member.
TEST(McpVerify, NamesTheFirstBrokenRecord) {
  // Each case damages a three-ingest log in one way. Changing a record's content breaks the link
  // held by the next record, so that next one is named, as with the genesis record and record 1.
  // Changing record 3's own link names record 3. Bytes added after the fourth record are named as
  // record 4.
  const struct {
    const char* damage;
    std::uint64_t offset;  // of the byte flipped; past the end: appended
    std::string appended;
    int first_broken;
  } cases[] = {
      {"the genesis record", 5, "", 1},
      {"record 1's payload hash", RECORD_SIZE + PAYLOAD_HASH_OFFSET, "", 2},
      {"record 2's time stamp", 2 * RECORD_SIZE + TIMESTAMP_OFFSET, "", 3},
      {"record 3's own link", 3 * RECORD_SIZE + PREV_HASH_OFFSET + 4, "", 3},
      {"a whole record of junk", 4 * 64, std::string(64, '\xab'), 4},
      {"a partial record", 4 * 64, std::string(10, '\0'), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // Each case builds a new engine and log, so one case's damage does not reach the next.
    ArchiveService engine(mount_archive(std::filesystem::temp_directory_path().string()),
                          derive_node_keys(NodeSeeds{}, MachineNames{}));
    for (const char* payload : {"one", "two", "three"}) engine.engine().ingest(payload, 1);
    std::string log = testing::read_file(engine.engine().log_path());
    // An empty appended string means flip the lowest bit of the byte at offset; otherwise the
    // string is added after the log's end.
    if (c.appended.empty()) {
      log[c.offset] = static_cast<char>(log[c.offset] ^ 0x01);
    } else {
      log += c.appended;
    }
    testing::write_file(engine.engine().log_path(), log);
    EXPECT_EQ(handle_line(engine, call("archive_verify", "")),
              tool_result(R"({"first_broken_record":)" + std::to_string(c.first_broken) +
                          R"(,"intact":false})"));
    // The archive's own method answers only with intact, without naming the record.
    EXPECT_EQ(handle_line(engine, request("archive/verify", "")),
              R"({"id":1,"jsonrpc":"2.0","result":{"intact":false}})");
  }
}

TEST_F(McpMethods, FindListsTheRecordsOfADocumentInLogOrder) {
  for (const char* payload : {"hello", "hello", "other"}) {
    ASSERT_FALSE(
        result_of(call("archive_ingest", json{{"payload", payload}}.dump())).contains("isError"));
  }
  // Records are listed in log order with the ingest's action code and an unsigned time stamp.
  const json found = result_of(call("archive_find", R"({"payload":"hello"})"))["structuredContent"];
  EXPECT_EQ(found["intact"], true);
  ASSERT_EQ(found["records"].size(), 2u) << found.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    const json& record = found["records"][i];
    EXPECT_EQ(record["record_id"], i + 1);
    EXPECT_EQ(record["action_code"], 1);
    EXPECT_TRUE(record["timestamp"].is_number_unsigned());
  }
  const json other = result_of(call("archive_find", R"({"payload":"other"})"))["structuredContent"];
  ASSERT_EQ(other["records"].size(), 1u);
  EXPECT_EQ(other["records"][0]["record_id"], 3);
  // A payload that was never ingested gives an empty page, a total of 0 and no next id.
  EXPECT_EQ(answer(call("archive_find", R"({"payload":"hello!"})")),
            tool_result(R"({"intact":true,"next_after_record_id":null,"records":[],"total":0})"));
  // A damaged chain still shows the records, with the verdict.
  std::string log = testing::read_file(engine_.engine().log_path());
  // Byte 64 is the first byte of record 1, so the chain no longer holds.
  log[64] = static_cast<char>(log[64] ^ 0x01);
  testing::write_file(engine_.engine().log_path(), log);
  const json after = result_of(call("archive_find", R"({"payload":"hello"})"))["structuredContent"];
  // find still lists both records and reports the break in intact.
  EXPECT_EQ(after["intact"], false);
  EXPECT_EQ(after["records"].size(), 2u);
  // find appended nothing.
  EXPECT_EQ(engine_.engine().records_appended(), 3u);
}

TEST_F(McpMethods, FindGivesTheRecordsAPageAtATime) {
  // Records 1 to 7 are "page", 8 is another document, 9 to 12 "page" again.
  for (int i = 1; i <= 12; ++i) {
    const json arguments = {{"payload", i == 8 ? "other" : "page"}};
    ASSERT_FALSE(result_of(call("archive_ingest", arguments.dump())).contains("isError"));
  }
  // next_after_record_id is the last id shown while more matches remain, and null once none do.
  // For example, limit 4 after id 4 gives 5, 6, 7 and 9, skipping the other document's record 8,
  // with next 9. Limit 3 after 9 exactly ends the matches, so next is null. total always counts
  // all 11 matches.
  const struct {
    std::string arguments;
    std::vector<int> records;
    json next;
  } cases[] = {
      {R"({"payload":"page"})", {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}, nullptr},
      {R"({"payload":"page","limit":4})", {1, 2, 3, 4}, 4},
      {R"({"payload":"page","limit":4,"after_record_id":4})", {5, 6, 7, 9}, 9},
      {R"({"payload":"page","limit":4,"after_record_id":9})", {10, 11, 12}, nullptr},
      {R"({"payload":"page","limit":3,"after_record_id":9})", {10, 11, 12}, nullptr},
      {R"({"payload":"page","limit":1,"after_record_id":7})", {9}, 9},
      {R"({"payload":"page","after_record_id":12})", {}, nullptr},
      {R"({"payload":"page","after_record_id":18446744073709551615})", {}, nullptr},
      {R"({"payload":"page","limit":1000})", {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The largest after_record_id gives an empty page without wrapping around.
    const json found = result_of(call("archive_find", c.arguments))["structuredContent"];
    std::vector<int> ids;
    for (const json& record : found["records"]) ids.push_back(record["record_id"]);
    EXPECT_EQ(ids, c.records);
    EXPECT_EQ(found["total"], 11);
    EXPECT_EQ(found["next_after_record_id"], c.next);
    EXPECT_EQ(found["intact"], true);
  }
}

TEST_F(McpMethods, DedupStatsCountDuplicates) {
  // An empty archive reports a ratio of 1.0 and zeros.
  EXPECT_EQ(answer(call("archive_dedup_stats", "")),
            tool_result(R"({"dedup_ratio":1.0,"saved_bytes":0,"stored_bytes":0,)"
                        R"("unique_blocks":0})"));
  // 25 + 18 bytes stored once, the 25 twice more: (43 + 50) / 43 in 32 bits.
  const std::string a(25, 'a');
  const std::string b(18, 'b');
  for (const std::string& payload : {a, a, b, a}) {
    result_of(call("archive_ingest", json{{"payload", payload}}.dump()));
  }
  EXPECT_EQ(answer(call("archive_dedup_stats", "{}")),
            tool_result(R"({"dedup_ratio":2.1627907752990723,"saved_bytes":50,)"
                        R"("stored_bytes":43,"unique_blocks":2})"));
}

// zk_prove gives the values the zk-prove report prints for the same
// arguments and blinding value, and nothing secret.
TEST_F(McpMethods, ZkProveMatchesTheZkProveReport) {
  // Fixed bytes, used both as the program's blinding setting and in the Settings handed to
  // handle_line, so both produce the same commitment.
  const std::string blinding_hex = "00112233445566778899aabbccddeeff";
  // Each case pairs tool arguments with the zk-prove command line meaning the same. An integral
  // float reserve stands for the default, and the statement may hold non-ASCII text and a newline.
  const struct {
    const char* arguments;
    std::vector<std::string> args;
    bool own_blinding;
  } cases[] = {
      {"{}", {}, false},
      {R"({"reserve":100000000.0})", {}, false},
      {R"({"reserve":0,"statement":""})", {"--reserve", "0", "--statement", ""}, false},
      {R"({"reserve":18446744073709551615,"statement":"Réserve ≥ 1\n2"})",
       {"--reserve", "18446744073709551615", "--statement", "Réserve ≥ 1\n2"},
       false},
      {R"({"statement":"Audit 2026"})", {"--statement", "Audit 2026"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Settings settings;
    testing::RunOptions options;
    options.args = {"zk-prove"};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    if (c.own_blinding) {
      options.env["TALVENMAR_ZK_PROVE_BLINDING"] = blinding_hex;
      const std::string bytes = decode_hex(blinding_hex);
      std::copy(bytes.begin(), bytes.end(), settings.zk_prove_blinding.begin());
    }
    const testing::RunResult report = testing::run_program(options);
    ASSERT_EQ(report.status, 0) << report.err;
    // The tool runs in-process with the same settings as the command.
    const std::string response =
        handle_line(engine_, call("zk_prove", c.arguments), settings).value_or("<no answer>");
    const json proof = json::parse(response)["result"]["structuredContent"];
    // The result has five members; the blinding value is not among them.
    ASSERT_EQ(proof.size(), 5u) << proof.dump();
    const std::string verdict = proof["verified"] ? "true" : "false";
    // Every value the report prints must be the tool's value, in the report's own layout.
    EXPECT_EQ(report.out,
              "[ZK SOLVENCY PROVER] Zero-Knowledge Proof Generated:\n"
              " Commitment: " +
                  proof["commitment"].get<std::string>() +
                  "\n Merkle Root: " + proof["merkle_root"].get<std::string>() +
                  "\n Audit Statement: " + proof["statement"].get<std::string>() +
                  "\n Verification Result: " + verdict + " [PASS]\n");
    EXPECT_EQ(proof["verified"], true);
    EXPECT_EQ(proof["audit_epoch"], AUDIT_EPOCH);
    // The blinding value appears nowhere in the answer.
    EXPECT_EQ(response.find(blinding_hex), std::string::npos);
  }
}

// The schema's defaults are the ones the tools use when an argument is left out.
TEST_F(McpMethods, ListedDefaultsAreTheDefaultsUsed) {
  const json tools = result_of(request("tools/list", ""))["tools"];
  // The defaults are read from the listed schema, at the positions
  // ToolsListShowsEveryToolWithItsSchemas fixes, so the test follows any change to them.
  const json& zk = tools[4]["inputSchema"]["properties"];
  EXPECT_EQ(answer(call("zk_prove", "")),
            answer(call("zk_prove", json{{"reserve", zk["reserve"]["default"]},
                                         {"statement", zk["statement"]["default"]}}
                                        .dump())));
  const json& chunk_size = tools[5]["inputSchema"]["properties"]["chunk_size"]["default"];
  const std::string payload(100, 'x');
  EXPECT_EQ(
      answer(call("qr_encode", json{{"payload", payload}}.dump())),
      answer(call("qr_encode", json{{"payload", payload}, {"chunk_size", chunk_size}}.dump())));
}

// The frames of qr_encode, whole, go back through qr_decode in any order.
TEST_F(McpMethods, FramesMakeTheRoundTrip) {
  const std::string sample = "Frames carry text across the air gap: é, ü, 日本, 🛰 and more.";
  // Frame counts: chunk size 32 by default and 7 given round up, 0 picks the tool's own size,
  // which splits 300 bytes into three frames, and 1 splits é's two bytes into two frames.
  const struct {
    std::string payload;
    const char* chunk_size;  // "" for none
    std::size_t frames;
  } cases[] = {
      {sample, "", (sample.size() + 31) / 32},
      {sample, "0", 1},
      {sample, "7", (sample.size() + 6) / 7},
      {"é", "1", 2},  // a chunk boundary inside a character
      {std::string(300, 'z'), "0", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chunk_size) + ": " + c.payload);
    std::string arguments = json{{"payload", c.payload}}.dump();
    // chunk_size is spliced in as raw text by dropping the dumped object's closing brace and
    // writing the member and a new brace.
    if (*c.chunk_size != '\0') {
      arguments.pop_back();
      arguments += std::string(R"(,"chunk_size":)") + c.chunk_size + "}";
    }
    json frames = result_of(call("qr_encode", arguments))["structuredContent"]["frames"];
    ASSERT_EQ(frames.size(), c.frames) << frames.dump();
    std::string hex;
    // Frames come numbered from 0 with the shared total, each with the CRC-32 of its own decoded
    // chunk; their hex joined in order is the payload's hex.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const json& frame = frames[i];
      EXPECT_EQ(frame["index"], i);
      EXPECT_EQ(frame["total"], c.frames);
      const std::string chunk = decode_hex(frame["chunk_hex"].get<std::string>());
      EXPECT_EQ(frame["crc32"], crc32(chunk));
      hex += frame["chunk_hex"].get<std::string>();
    }
    EXPECT_EQ(hex, to_hex(c.payload));
    // Reversing and then swapping the first two makes an order that is not simply reversed; the
    // decoder must sort by index.
    std::reverse(frames.begin(), frames.end());
    if (frames.size() > 2) std::swap(frames[0], frames[1]);
    EXPECT_EQ(answer(call("qr_decode", json{{"frames", frames}}.dump())),
              tool_result(json{{"payload", c.payload}, {"payload_hex", to_hex(c.payload)}}.dump()));
  }
  // Bytes that are not UTF-8 come back in hexadecimal only; digits of either
  // case are read.
  EXPECT_EQ(answer(call("qr_decode", json{{"frames",
                                           {{{"index", 0},
                                             {"total", 1},
                                             {"crc32", crc32(std::string_view("\xff\x00\xfe", 3))},
                                             {"chunk_hex", "fF00Fe"}}}}}
                                         .dump())),
            tool_result(R"({"payload":null,"payload_hex":"ff00fe"})"));
  // An empty payload encodes to no frames at all.
  EXPECT_EQ(answer(call("qr_encode", R"({"payload":""})")), tool_result(R"({"frames":[]})"));
}

// The decoder's refusals are tool results marked as errors, with its message.
TEST_F(McpMethods, RefusedFramesAreErrorResultsWithTheDecodersMessage) {
  // 10 bytes at 4 a chunk make three frames: 4, 4 and 2 bytes.
  const json frames = result_of(call(
      "qr_encode", R"({"payload":"0123456789","chunk_size":4})"))["structuredContent"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  // A copy of the frames with one member of frame i replaced.
  const auto changed = [&](std::size_t i, const char* member, json value) {
    json copy = frames;
    copy[i][member] = std::move(value);
    return copy;
  };
  // Frame 1's chunk is the payload's digits 4 to 7, whose hex starts with 3. Changing that digit
  // keeps the hex valid but breaks the CRC.
  std::string flipped = frames[1]["chunk_hex"];
  flipped[0] = flipped[0] == '3' ? '4' : '3';
  // A duplicated frame is not merged, so four frames against a total of 3 count as missing.
  // Repeating index 0 breaks the sequence at 1, and the hex errors give a zero-based character
  // position.
  const struct {
    json frames;
    const char* message;
  } cases[] = {
      {json::array(), "No frames provided"},
      {json::array({frames[0], frames[2]}), "Missing frames: received 2, expected 3"},
      {json::array({frames[0], frames[1], frames[2], frames[1]}),
       "Missing frames: received 4, expected 3"},
      {changed(1, "index", 0), "Frame sequence broken at index 1"},
      {changed(1, "chunk_hex", flipped), "CHECKSUM CORRUPTION on frame 1"},
      {changed(2, "crc32", 0), "CHECKSUM CORRUPTION on frame 2"},
      {changed(0, "chunk_hex", "303g"), "Invalid character 'g' at position 3"},
      {changed(0, "chunk_hex", "303"), "Odd number of digits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(call("qr_decode", json{{"frames", c.frames}}.dump())),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + std::string(c.message) +
                  R"(","type":"text"}],"isError":true}})")
        << c.message;
  }
}

// A payload whose frames would make too large a result is refused before
// anything is encoded; the same payload in larger chunks is framed.
TEST_F(McpMethods, QrEncodeRefusesFramesOverTheLimit) {
  const std::string payload(300000, 'q');
  // At chunk size 1 the payload would make 300000 frames, whose text passes the 16777216-byte
  // limit, so the call is refused before any frame is encoded.
  const std::string refused =
      answer(call("qr_encode", json{{"payload", payload}, {"chunk_size", 1}}.dump()));
  EXPECT_EQ(refused,
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Too many frames for one )"
            R"(result: the frames of 300000 bytes at chunk_size 1 would take more than 16777216 )"
            R"(bytes of text; use a larger chunk_size or a shorter payload","type":"text"}],)"
            R"("isError":true}})");
  const json framed =
      result_of(call("qr_encode", json{{"payload", payload}, {"chunk_size", 0}}.dump()));
  // Size 0 takes the tool's own chunk size, and the frame count matches frame_count for it.
  EXPECT_EQ(framed["structuredContent"]["frames"].size(), frame_count(payload.size(), 0));
}

TEST_F(McpMethods, EngineFailureIsAToolResultMarkedAsAnError) {
  // 10 bytes is not a whole record, so the log no longer reads as a chronicle.
  std::filesystem::resize_file(engine_.engine().log_path(), 10);
  EXPECT_EQ(answer(call("archive_ingest", R"({"payload":"hello"})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Corrupt chronicle archive",)"
            R"("type":"text"}],"isError":true}})");
  // The failing ingest appended nothing.
  EXPECT_EQ(engine_.engine().records_appended(), 0u);
  // A log that cannot be read: every tool that reads it says why.
  std::filesystem::remove(engine_.engine().log_path());
  // The engine's own audit error on a missing log is the message both tools are expected to pass
  // on.
  std::string reason;
  try {
    engine_.audit();
  } catch (const Error& error) {
    reason = error.message();
  }
  ASSERT_NE(reason, "");
  for (const char* tool : {"archive_find", "archive_verify"}) {
    EXPECT_EQ(answer(call(tool, std::string(tool) == "archive_find" ? R"({"payload":"x"})" : "")),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + json(reason).dump() +
                  R"(,"type":"text"}],"isError":true}})")
        << tool;
  }
}

TEST_F(McpMethods, CallsThatNameNoToolAreInvalidParams) {
  // Every unknown-tool message ends with the full list of tool names.
  const std::string tools =
      "; the tools are archive_ingest, archive_find, archive_verify, archive_dedup_stats, "
      "zk_prove, qr_encode, qr_decode, qr_decode_images, archive_checkpoint, archive_prove, "
      "archive_consistency, evidence_verify";
  // Without an object for params, or without a string name, the message says what tools/call
  // takes. A name must match a tool exactly, so a different case or the archive's own method name
  // is unknown.
  const struct {
    std::string params;  // "" for none
    std::string message;
  } cases[] = {
      {"", "Invalid params: tools/call takes an object with the tool's name and arguments"},
      {R"(["archive_verify"])",
       "Invalid params: tools/call takes an object with the tool's name and arguments"},
      {"{}", "Invalid params: name must be a string naming the tool"},
      {R"({"name":7})", "Invalid params: name must be a string naming the tool"},
      {R"({"name":"nope"})", "Unknown tool: nope" + tools},
      {R"({"name":"Archive_Verify"})", "Unknown tool: Archive_Verify" + tools},
      {R"({"name":"archive/verify"})", "Unknown tool: archive/verify" + tools},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(request("tools/call", c.params)), invalid_params(c.message)) << c.params;
  }
}

TEST_F(McpMethods, ArgumentsThatDoNotFitTheSchemaAreInvalidParams) {
  const std::string frame0 = R"({"index":0,"total":2,"crc32":0,"chunk_hex":""})";
  // The shared tail of every 64-bit argument's message.
  const std::string u64 =
      "must be an integer from 0 to 18446744073709551615, as a number or a string of its decimal "
      "digits";
  // Each message names the first problem found. nlohmann objects keep members sorted by name, so
  // the first unknown name in byte order is reported, note before pa and zz. Of a duplicated name,
  // the later value is the one checked. limit takes only numbers, though the 64-bit arguments also
  // take digit strings.
  const struct {
    const char* tool;
    std::string arguments;  // "" for none
    std::string message;    // after "Invalid arguments for tool {tool}: "
  } cases[] = {
      {"archive_ingest", "", "payload or content_base64 is required"},
      {"archive_ingest", R"({"payload":"a","content_base64":"YQ=="})",
       "give only one of payload and content_base64"},
      {"archive_ingest", R"({"content_base64":"YQ"})",
       "content_base64 must be standard base64 with padding"},
      {"archive_ingest", R"({"content_base64":5})", "content_base64 must be a string, not number"},
      {"archive_ingest", R"("hello")", "arguments must be an object, not string"},
      {"archive_ingest", R"({"payload":42})", "payload must be a string, not number"},
      {"archive_ingest", R"({"payload":null})", "payload must be a string, not null"},
      {"archive_ingest", R"({"payload":["hello"]})", "payload must be a string, not array"},
      {"archive_ingest", R"({"Payload":"hello"})",
       "unknown argument Payload (archive_ingest takes payload, content_base64)"},
      {"archive_ingest", R"({"payload":"hello","note":[1]})",
       "unknown argument note (archive_ingest takes payload, content_base64)"},
      {"archive_ingest", R"({"zz":{"a":[]},"payload":"hello","note":[1],"pa":2})",
       "unknown argument note (archive_ingest takes payload, content_base64)"},
      {"archive_ingest", R"({"payload":"hello","payload":[]})",
       "payload must be a string, not array"},
      {"archive_ingest", "[1,2]", "arguments must be an object, not array"},
      {"archive_ingest", "2.5", "arguments must be an object, not number"},
      {"archive_find", "{}", "payload is required"},
      {"archive_find", R"({"payload":true})", "payload must be a string, not boolean"},
      {"archive_find", R"({"payload":"x","limit":0})", "limit must be an integer from 1 to 1000"},
      {"archive_find", R"({"payload":"x","limit":1001})",
       "limit must be an integer from 1 to 1000"},
      {"archive_find", R"({"payload":"x","limit":"10"})",
       "limit must be an integer from 1 to 1000"},
      {"archive_find", R"({"payload":"x","after_record_id":-1})", "after_record_id " + u64},
      {"archive_find", R"({"payload":"x","page":2})",
       "unknown argument page (archive_find takes payload, after_record_id, limit)"},
      {"archive_verify", "null", "arguments must be an object, not null"},
      {"archive_verify", R"({"payload":5})",
       "unknown argument payload (archive_verify takes none)"},
      {"archive_dedup_stats", R"({"reset":true})",
       "unknown argument reset (archive_dedup_stats takes none)"},
      {"zk_prove", R"({"reserve":-1})", "reserve " + u64},
      {"zk_prove", R"({"reserve":1.5})", "reserve " + u64},
      {"zk_prove", R"({"reserve":18446744073709551616})", "reserve " + u64},
      {"zk_prove", R"({"reserve":"0100"})", "reserve " + u64},
      {"zk_prove", R"({"reserve":"18446744073709551616"})", "reserve " + u64},
      {"zk_prove", R"({"reserve":"-1"})", "reserve " + u64},
      {"zk_prove", R"({"reserve":null})", "reserve " + u64},
      {"zk_prove", R"({"statement":5})", "statement must be a string, not number"},
      {"zk_prove", R"({"blinding":"00"})",
       "unknown argument blinding (zk_prove takes reserve, statement)"},
      {"qr_encode", R"({"chunk_size":4})", "payload is required"},
      {"qr_encode", R"({"payload":"x","chunk_size":-1})", "chunk_size " + u64},
      {"qr_encode", R"({"payload":"x","chunk_size":1e20})", "chunk_size " + u64},
      {"qr_encode", R"({"payload":"x","chunk_size":true})", "chunk_size " + u64},
      {"qr_encode", R"({"payload":"x","chunk":4})",
       "unknown argument chunk (qr_encode takes payload, chunk_size, images)"},
      {"qr_encode", R"({"payload":"x","images":"yes"})", "images must be a boolean, not string"},
      {"qr_encode", R"({"payload":"x","images":1})", "images must be a boolean, not number"},
      {"qr_decode_images", "{}", "images is required"},
      {"qr_decode_images", R"({"images":"iVBORw0K"})", "images must be an array, not string"},
      {"qr_decode_images", R"({"images":[[]]})", "images[0] must be an object, not array"},
      {"qr_decode_images", R"({"images":[{"data":""}]})", "images[0].mime_type is required"},
      {"qr_decode_images", R"({"images":[{"data":7,"mime_type":"image/png"}]})",
       "images[0].data must be a string, not number"},
      {"qr_decode_images", R"({"images":[{"data":"","mime_type":"image/gif"}]})",
       "images[0].mime_type must be image/png, image/jpeg or image/x-portable-graymap"},
      {"qr_decode_images", R"({"images":[{"data":"","mime_type":"image/png","name":"a"}]})",
       "unknown member images[0].name (a picture has data, mime_type)"},
      {"qr_decode", "{}", "frames is required"},
      {"qr_decode", R"({"frames":{}})", "frames must be an array, not object"},
      {"qr_decode", R"({"frames":"0a"})", "frames must be an array, not string"},
      {"qr_decode", R"({"frames":[1]})", "frames[0] must be an object, not number"},
      {"qr_decode", R"({"frames":[)" + frame0 + R"(,{"index":1,"total":2,"chunk_hex":""}]})",
       "frames[1].crc32 is required"},
      {"qr_decode",
       R"({"frames":[)" + frame0 + "," + frame0 +
           R"(,{"index":2,"total":2,)"
           R"("crc32":4294967296,"chunk_hex":""}]})",
       "frames[2].crc32 must be an integer from 0 to 4294967295"},
      {"qr_decode", R"({"frames":[{"index":0,"total":1,"crc32":-1,"chunk_hex":""}]})",
       "frames[0].crc32 must be an integer from 0 to 4294967295"},
      {"qr_decode", R"({"frames":[{"index":"00","total":1,"crc32":0,"chunk_hex":""}]})",
       "frames[0].index " + u64},
      {"qr_decode", R"({"frames":[{"index":0,"total":2.5,"crc32":0,"chunk_hex":""}]})",
       "frames[0].total " + u64},
      {"qr_decode", R"({"frames":[{"index":0,"total":1,"crc32":0,"chunk_hex":61}]})",
       "frames[0].chunk_hex must be a string, not number"},
      {"qr_decode", R"({"frames":[{"total":1,"crc32":0,"chunk_hex":""}]})",
       "frames[0].index is required"},
      {"qr_decode", R"({"frames":[{"index":0,"total":1,"crc32":0,"chunk_hex":"","data":""}]})",
       "unknown member frames[0].data (a frame has index, total, crc32, chunk_hex)"},
      {"qr_decode", R"({"frames":[],"order":"any"})",
       "unknown argument order (qr_decode takes frames)"},
      // The first element refused decides, whatever follows it.
      {"qr_decode", R"({"frames":[)" + frame0 + R"(,1,{"zz":[1]},"x"]})",
       "frames[1] must be an object, not number"},
      {"qr_decode",
       R"({"frames":[{"zz":1,"index":0,"b":[],"total":1,"crc32":0,"chunk_hex":""},7]})",
       "unknown member frames[0].b (a frame has index, total, crc32, chunk_hex)"},
      {"qr_decode", R"({"frames":[{"index":[0],"total":1,"crc32":0,"chunk_hex":""}]})",
       "frames[0].index " + u64},
      {"qr_decode",
       R"({"frames":[)" + frame0 +
           R"(,{"index":1,"total":2,"crc32":0,)"
           R"("chunk_hex":{"a":1}}]})",
       "frames[1].chunk_hex must be a string, not object"},
      {"qr_decode_images", R"({"images":[{"data":[""],"mime_type":"image/png"},5]})",
       "images[0].data must be a string, not array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        answer(call(c.tool, c.arguments)),
        invalid_params("Invalid arguments for tool " + std::string(c.tool) + ": " + c.message))
        << c.tool << " " << c.arguments;
  }
  // No refused call appended a record.
  EXPECT_EQ(engine_.engine().records_appended(), 0u);
}

// Only an id-less message whose method begins with "notifications/" goes
// unanswered; everything else is answered as before, id null included.
TEST_F(McpMethods, OnlyNotificationsGoUnanswered) {
  const std::string method_not_found = R"({"error":{"code":-32601,"message":"Method not found"},)";
  // A message that is not a notification is answered even without a usable id. An id member, even
  // null, or a method not starting with the lowercase prefix followed by a slash, gets Method not
  // found. A method inside params does not count. An id-less ping is answered with id null.
  const struct {
    std::string line;
    std::optional<std::string> answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"notifications/cancelled","params":{"requestId":1}})", std::nullopt},
      {R"({"method":"notifications/"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nope"})", method_not_found + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})",
       method_not_found + R"("id":4,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"notifications/initialized"})",
       method_not_found + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"Notifications/initialized"})",
       method_not_found + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"notifications"})", method_not_found + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"params":{"method":"notifications/initialized"}})",
       method_not_found + R"("id":null,"jsonrpc":"2.0"})"},
      {R"(["notifications/initialized"])", method_not_found + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call takes an object with )"
       R"(the tool's name and arguments"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_line(engine_, c.line), c.answer) << c.line;
  }
}

// ---------------------------------------------------------------- program

// A client's opening exchange and a tool call, one line each way; the
// notification leaves no line in the output.
TEST(McpEndToEnd, ClientSessionThroughTheProgram) {
  ScratchDir tmp;
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"archive_ingest",)"
      R"("arguments":{"payload":"hello"}}})"
      "\r\n"
      R"({"jsonrpc":"2.0","method":"nope"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // The program runs with the scratch directory as its working directory.
  const testing::RunResult result = testing::run_in(tmp.path(), {"mcp"}, input);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = testing::split_lines(result.out);
  // The notification leaves no line, so five messages give five lines: the ready notification
  // first, then one answer for each request. The \r\n ending and the last line without a newline
  // are both read.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[0], READY_NOTIFICATION);
  const json initialized = json::parse(lines[1]);
  EXPECT_EQ(initialized["id"], 0);
  EXPECT_EQ(initialized["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[2], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"hash\":\")" +
                          HELLO_HASH + R"(\",\"record_id\":1}","type":"text"}],)" +
                          R"("structuredContent":{"hash":")" + HELLO_HASH +
                          R"(","record_id":1}}})");
  EXPECT_EQ(lines[3], R"({"error":{"code":-32601,"message":"Method not found"},"id":null,)"
                      R"("jsonrpc":"2.0"})");
  EXPECT_EQ(lines[4], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The session leaves nothing behind in the working directory.
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvenmar
