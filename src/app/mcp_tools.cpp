/*
 * Serves the Model Context Protocol side of the bridge: the initialize handshake, ping, the list
 * of two tools and tools/call, which looks a tool up by name, checks its arguments and runs the
 * matching archive operation. tool_descriptions holds what tools/list shows, while TOOLS maps each
 * name to its function, so a new tool needs an entry in both. Parameter faults throw MethodError
 * with INVALID_PARAMS, while an Error raised inside a tool comes back as a tool result flagged
 * isError.
 */
#include "app/mcp_tools.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/json_writer.hpp"
#include "engine/error.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

constexpr char SERVER_NAME[] = "talvenmar-archive";

// Sent in the initialize result so the client knows what the tools are for.
constexpr char INSTRUCTIONS[] =
    "This server keeps a hash-chained document chronicle for the length of the session, in a "
    "private temporary directory that is removed when the connection closes. Call "
    "archive_ingest to append a document and get its record number and payload hash, and "
    "archive_verify to check that every link of the chain still holds.";

// What tools/list shows, in the order shown.
const json& tool_descriptions() {
  // Parsed once, on the first call, and kept for the rest of the run; its tool names must match
  // TOOLS.
  static const json tools = json::parse(R"([
    {
      "name": "archive_ingest",
      "title": "Ingest a document",
      "description": "Appends a document to the chronicle as a new record chained to the one before it, and returns the record's number and the document's payload hash (the first 16 bytes of its SHA-256 in lower-case hexadecimal). Identical documents get the same hash and new record numbers.",
      "inputSchema": {
        "type": "object",
        "properties": {
          "payload": {
            "type": "string",
            "description": "The document's text; its UTF-8 bytes are hashed and recorded."
          }
        },
        "required": ["payload"]
      },
      "outputSchema": {
        "type": "object",
        "properties": {
          "hash": {
            "type": "string",
            "pattern": "^[0-9a-f]{32}$",
            "description": "Payload hash: the first 16 bytes of the document's SHA-256 as 32 lower-case hexadecimal digits."
          },
          "record_id": {
            "type": "integer",
            "minimum": 1,
            "description": "Number of the new record; the first document of a session is 1."
          }
        },
        "required": ["hash", "record_id"]
      }
    },
    {
      "name": "archive_verify",
      "title": "Verify the chronicle",
      "description": "Re-walks the whole chronicle and reports whether every record's link to its predecessor still holds. A broken chain is the answer intact: false, not an error.",
      "inputSchema": {"type": "object", "properties": {}},
      "outputSchema": {
        "type": "object",
        "properties": {
          "intact": {
            "type": "boolean",
            "description": "True when every link of the chain holds."
          }
        },
        "required": ["intact"]
      }
    }
  ])");
  return tools;
}

MethodError invalid_params(const std::string& message) {
  return MethodError(INVALID_PARAMS, message);
}

// A tool checks its arguments (an object), throwing MethodError when they do
// not fit its input schema, then runs the engine operation and returns the
// structured result; engine failures are thrown as Error.
using ToolFunction = json (*)(BridgeContext& context, const json& arguments);

json ingest_tool(BridgeContext& context, const json& arguments) {
  const auto payload = arguments.find("payload");
  // A missing payload and a payload of the wrong type get separate messages, the latter naming the
  // JSON type found, such as number.
  if (payload == arguments.end()) {
    throw invalid_params("Invalid arguments for tool archive_ingest: payload is required");
  }
  if (!payload->is_string()) {
    throw invalid_params(
        std::string("Invalid arguments for tool archive_ingest: payload must be a string, not ") +
        payload->type_name());
  }
  return ingest_result(context.engine, payload->get_ref<const std::string&>());
}

json verify_tool(BridgeContext& context, const json&) { return verify_result(context.engine); }

struct Tool {
  std::string_view name;
  ToolFunction run;
};

// The order here sets the order in which an unknown-tool message lists the names.
constexpr Tool TOOLS[] = {
    {"archive_ingest", ingest_tool},
    {"archive_verify", verify_tool},
};

// A linear scan over the two entries; returns null for an unknown name.
const Tool* find_tool(std::string_view name) {
  for (const Tool& tool : TOOLS) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// A tool result whose content is one text item.
json text_result(std::string text) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array({std::move(item)});
  return result;
}

}  // namespace

json mcp_initialize(BridgeContext&, const json& request) {
  // Answers with the first known version unless the client asked for one of PROTOCOL_VERSIONS by
  // exact string; an unknown or non-string request still gets the default rather than an error.
  const char* version = PROTOCOL_VERSIONS[0];
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto requested = params->find("protocolVersion");
    if (requested != params->end() && requested->is_string()) {
      for (const char* known : PROTOCOL_VERSIONS) {
        if (requested->get_ref<const std::string&>() == known) version = known;
      }
    }
  }
  json result = json::object();
  // listChanged is false because the tool set is fixed for the run.
  result["capabilities"]["tools"]["listChanged"] = false;
  result["instructions"] = INSTRUCTIONS;
  result["protocolVersion"] = version;
  result["serverInfo"]["name"] = SERVER_NAME;
  result["serverInfo"]["version"] = TALVENMAR_VERSION;
  return result;
}

json mcp_ping(BridgeContext&, const json&) { return json::object(); }

json mcp_tools_list(BridgeContext&, const json&) {
  json result = json::object();
  result["tools"] = tool_descriptions();
  return result;
}

json mcp_tools_call(BridgeContext& context, const json& request) {
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) {
    throw invalid_params(
        "Invalid params: tools/call takes an object with the tool's name and arguments");
  }
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) {
    throw invalid_params("Invalid params: name must be a string naming the tool");
  }
  const Tool* tool = find_tool(name->get_ref<const std::string&>());
  if (tool == nullptr) {
    // Lists every known tool after the unknown name: for name x the message is Unknown tool: x;
    // the tools are archive_ingest, archive_verify.
    std::string message = "Unknown tool: " + name->get_ref<const std::string&>();
    const char* separator = "; the tools are ";
    for (const Tool& known : TOOLS)
      message.append(std::exchange(separator, ", ")).append(known.name);
    throw invalid_params(message);
  }
  // Static so that the reference passed to the tool stays valid; an absent arguments member counts
  // as an empty object, so archive_verify runs and archive_ingest reports that payload is
  // required.
  static const json no_arguments = json::object();
  const auto arguments = params->find("arguments");
  if (arguments != params->end() && !arguments->is_object()) {
    throw invalid_params("Invalid arguments for tool " + std::string(tool->name) +
                         ": arguments must be an object, not " + arguments->type_name());
  }
  json structured;
  // Only Error becomes a tool result flagged isError, with the error's message as text; a
  // MethodError from the argument checks is not caught here and becomes a JSON-RPC error.
  try {
    structured = tool->run(context, arguments == params->end() ? no_arguments : *arguments);
  } catch (const Error& error) {
    json result = text_result(error.message());
    result["isError"] = true;
    return result;
  }
  // A successful call carries the result twice: as compact JSON text in content, members in name
  // order, and as the object itself in structuredContent.
  json result = text_result(to_json_text(structured));
  result["structuredContent"] = std::move(structured);
  return result;
}

}  // namespace talvenmar
