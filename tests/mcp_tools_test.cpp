// The methods agent clients call (handshake, ping, tools) through the bridge's
// line handler against a real engine, and one client session through the
// built program's `mcp`.
#include "app/mcp_tools.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/agent_bridge.hpp"
#include "engine/node_identity.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;
using testing::ScratchDir;

const std::string HELLO_HASH = "2cf24dba5fb0a30e26e83b2ac5b9e29e";

std::string request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"" +
         (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

std::string call(const std::string& tool, const std::string& arguments) {
  return request("tools/call", R"({"name":")" + tool + "\"" +
                                   (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}");
}

std::string invalid_params(const std::string& message) {
  return R"({"error":{"code":-32602,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

// The success line of a tool whose structured result is `structured`.
std::string tool_result(const std::string& structured) {
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + json(structured).dump() +
         R"(,"type":"text"}],"structuredContent":)" + structured + "}}";
}

std::string ingested(int record_id) {
  return tool_result(R"({"hash":")" + HELLO_HASH + R"(","record_id":)" + std::to_string(record_id) +
                     "}");
}

class McpMethods : public ::testing::Test {
 protected:
  McpMethods()
      : engine_(mount_archive(std::filesystem::temp_directory_path().string()),
                derive_node_keys(NodeSeeds{}, MachineNames{})) {}

  std::string answer(const std::string& line) {
    return handle_line(engine_, line).value_or("<no answer>");
  }

  // The "result" of a success line.
  json result_of(const std::string& line) {
    const json response = json::parse(answer(line));
    EXPECT_TRUE(response.contains("result")) << response.dump();
    return response.value("result", json());
  }

  ArchiveEngine engine_;
};

TEST_F(McpMethods, InitializeAgreesOnTheClientsVersionWhenItKnowsIt) {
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
    EXPECT_EQ(result.size(), 4u) << result.dump();
  }
}

TEST_F(McpMethods, PingAnswersAnEmptyObject) {
  EXPECT_EQ(answer(request("ping", "")), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer(request("ping", R"({"_meta":{"x":1}})")),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpMethods, ToolsListShowsBothToolsWithTheirSchemas) {
  const json tools = result_of(request("tools/list", R"({"cursor":"x"})"))["tools"];
  ASSERT_EQ(tools.size(), 2u) << tools.dump();
  EXPECT_EQ(tools[0]["name"], "archive_ingest");
  EXPECT_EQ(tools[1]["name"], "archive_verify");
  for (const json& tool : tools) {
    SCOPED_TRACE(tool["name"].dump());
    EXPECT_TRUE(tool["title"].is_string());
    EXPECT_TRUE(tool["description"].is_string());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["outputSchema"]["type"], "object");
  }
  json payload = tools[0]["inputSchema"]["properties"]["payload"];
  EXPECT_EQ(payload["type"], "string");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json::array({"payload"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"].size(), 1u);
  EXPECT_EQ(tools[1]["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
}

// Each listed tool, called, gives structured content with exactly the
// members its output schema declares, of the declared types.
TEST_F(McpMethods, EveryListedToolAnswersAsItsOutputSchemaSays) {
  const json tools = result_of(request("tools/list", ""))["tools"];
  for (const json& tool : tools) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    const json result = result_of(call(name, R"({"payload":"hello"})"));
    ASSERT_TRUE(result.contains("structuredContent")) << result.dump();
    const json& structured = result["structuredContent"];
    const json& schema = tool["outputSchema"];
    EXPECT_EQ(structured.size(), schema["properties"].size());
    EXPECT_EQ(structured.size(), schema["required"].size());
    for (const auto& [member, property] : schema["properties"].items()) {
      ASSERT_TRUE(structured.contains(member)) << member;
      const json& value = structured[member];
      const std::string type = property["type"];
      const bool fits = type == "string"    ? value.is_string()
                        : type == "integer" ? value.is_number_integer()
                        : type == "boolean" ? value.is_boolean()
                                            : false;
      EXPECT_TRUE(fits) << member << " = " << value.dump() << " is not " << type;
    }
    EXPECT_EQ(result["content"], json::array({{{"type", "text"}, {"text", structured.dump()}}}));
  }
}

TEST_F(McpMethods, ToolCallsRunTheArchiveOperations) {
  EXPECT_EQ(answer(call("archive_ingest", R"({"payload":"hello"})")), ingested(1));
  EXPECT_EQ(answer(call("archive_ingest", R"({"payload":"hello","note":[1]})")), ingested(2));
  EXPECT_EQ(engine_.records_appended, 2u);
  EXPECT_EQ(std::filesystem::file_size(*engine_.log_path), 3 * 64u);
  // The archive's own methods see the same chronicle.
  EXPECT_EQ(answer(request("archive/ingest", R"({"payload":"hello"})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"hash":")" + HELLO_HASH + R"(","record_id":3}})");
  for (const char* arguments : {"", "{}", R"({"payload":5})"}) {
    EXPECT_EQ(answer(call("archive_verify", arguments)), tool_result(R"({"intact":true})"))
        << arguments;
  }
  testing::write_file(*engine_.log_path,
                      testing::read_file(*engine_.log_path) + std::string(64, '\xab'));
  EXPECT_EQ(answer(call("archive_verify", "")), tool_result(R"({"intact":false})"));
}

TEST_F(McpMethods, EngineFailureIsAToolResultMarkedAsAnError) {
  std::filesystem::resize_file(*engine_.log_path, 10);
  EXPECT_EQ(answer(call("archive_ingest", R"({"payload":"hello"})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Corrupt chronicle archive",)"
            R"("type":"text"}],"isError":true}})");
  EXPECT_EQ(engine_.records_appended, 0u);
}

TEST_F(McpMethods, CallsThatDoNotFitAToolAreInvalidParams) {
  const struct {
    std::string params;  // "" for none
    const char* message;
  } cases[] = {
      {"", "Invalid params: tools/call takes an object with the tool's name and arguments"},
      {R"(["archive_verify"])",
       "Invalid params: tools/call takes an object with the tool's name and arguments"},
      {"{}", "Invalid params: name must be a string naming the tool"},
      {R"({"name":7})", "Invalid params: name must be a string naming the tool"},
      {R"({"name":"nope"})", "Unknown tool: nope; the tools are archive_ingest, archive_verify"},
      {R"({"name":"Archive_Verify"})",
       "Unknown tool: Archive_Verify; the tools are archive_ingest, archive_verify"},
      {R"({"name":"archive/verify"})",
       "Unknown tool: archive/verify; the tools are archive_ingest, archive_verify"},
      {R"({"name":"archive_verify","arguments":null})",
       "Invalid arguments for tool archive_verify: arguments must be an object, not null"},
      {R"({"name":"archive_ingest","arguments":"hello"})",
       "Invalid arguments for tool archive_ingest: arguments must be an object, not string"},
      {R"({"name":"archive_ingest"})",
       "Invalid arguments for tool archive_ingest: payload is required"},
      {R"({"name":"archive_ingest","arguments":{"Payload":"hello"}})",
       "Invalid arguments for tool archive_ingest: payload is required"},
      {R"({"name":"archive_ingest","arguments":{"payload":42}})",
       "Invalid arguments for tool archive_ingest: payload must be a string, not number"},
      {R"({"name":"archive_ingest","arguments":{"payload":null}})",
       "Invalid arguments for tool archive_ingest: payload must be a string, not null"},
      {R"({"name":"archive_ingest","arguments":{"payload":["hello"]}})",
       "Invalid arguments for tool archive_ingest: payload must be a string, not array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(request("tools/call", c.params)), invalid_params(c.message)) << c.params;
  }
  EXPECT_EQ(engine_.records_appended, 0u);
}

// Only an id-less message whose method begins with "notifications/" goes
// unanswered; everything else is answered as before, id null included.
TEST_F(McpMethods, OnlyNotificationsGoUnanswered) {
  const std::string method_not_found = R"({"error":{"code":-32601,"message":"Method not found"},)";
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
  const testing::RunResult result = testing::run_in(tmp.path(), {"mcp"}, input);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = testing::split_lines(result.out);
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
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvenmar
