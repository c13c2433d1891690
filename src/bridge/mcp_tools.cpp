#include "bridge/mcp_tools.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"
#include "bridge/mcp_tool_schemas.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// One agent tool: its name, the names of the arguments it takes (in the order
// a complaint lists them), what tools/list shows of it, and the tool itself.
struct Tool {
  std::string_view name;
  std::span<const Argument> arguments;  // in the order complaints name them
  json (*schema)();
  ToolFunction run;  // nullptr when `write` runs the tool, or it appends
  ToolWriter write = nullptr;
  // The array argument whose elements the tool checks one by one before
  // anything else, the members an element may have, and the check.
  std::string_view array = {};
  std::span<const Argument> element_members = {};
  void (*check_element)(std::string_view tool, const json& item, std::size_t index) = nullptr;
  // What the tool keeps of an element that passed the check, when that is
  // smaller than the element's value.
  json (*compact_element)(const json& item) = nullptr;
  // Whether the tool appends to the chronicle, through the commit path
  // (mcp_tools_ingest) rather than `run`.
  bool appends = false;
  // Arguments of which exactly one must be given.
  std::span<const std::string_view> exactly_one = {};
  // What the tool does, as clients are told: whether it leaves the chronicle
  // as it is, whether what it changes it may destroy, whether calling it
  // again with the same arguments changes nothing more, whether it reaches
  // anything outside the server.
  struct {
    bool read_only = true;
    bool destructive = false;
    bool idempotent = true;
    bool open_world = false;
  } annotations = {};
};

// Every tool, in the order of tools/list.
constexpr Tool TOOLS[] = {
    {.name = "archive_ingest",
     .arguments = ARCHIVE_INGEST_ARGUMENTS,
     .schema = archive_ingest_schema,
     .run = nullptr,
     .appends = true,
     .exactly_one = ARCHIVE_INGEST_DOCUMENT,
     // Each call appends a record of its own.
     .annotations = {.read_only = false, .idempotent = false}},
    {"archive_find", ARCHIVE_FIND_ARGUMENTS, archive_find_schema, archive_find_tool},
    {"archive_verify", {}, archive_verify_schema, archive_verify_tool},
    {"archive_dedup_stats", {}, archive_dedup_stats_schema, archive_dedup_stats_tool},
    {"zk_prove", ZK_PROVE_ARGUMENTS, zk_prove_schema, zk_prove_tool},
    {"qr_encode", QR_ENCODE_ARGUMENTS, qr_encode_schema, nullptr, qr_encode_tool},
    {"qr_decode", QR_DECODE_ARGUMENTS, qr_decode_schema, qr_decode_tool, nullptr, "frames",
     FRAME_FIELDS, check_frame, compact_frame},
    {"qr_decode_images", QR_DECODE_IMAGES_ARGUMENTS, qr_decode_images_schema, qr_decode_images_tool,
     nullptr, "images", PICTURE_FIELDS, check_picture, compact_picture},
    {"archive_checkpoint", {}, archive_checkpoint_schema, archive_checkpoint_tool},
    {"archive_prove", ARCHIVE_PROVE_ARGUMENTS, archive_prove_schema, archive_prove_tool},
    {"archive_consistency", ARCHIVE_CONSISTENCY_ARGUMENTS, archive_consistency_schema,
     archive_consistency_tool},
    {"evidence_verify", EVIDENCE_VERIFY_ARGUMENTS, evidence_verify_schema, evidence_verify_tool},
};

const Tool* tool_named(std::string_view name) {
  for (const Tool& tool : TOOLS) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

const json& tool_descriptions() {
  static const json tools = [] {
    json list = json::array();
    for (const Tool& tool : TOOLS) {
      json description = tool.schema();
      description["name"] = tool.name;
      description["inputSchema"] = object_schema(tool.arguments);
      json& annotations = description["annotations"] = json::object();
      annotations["readOnlyHint"] = tool.annotations.read_only;
      annotations["destructiveHint"] = tool.annotations.destructive;
      annotations["idempotentHint"] = tool.annotations.idempotent;
      annotations["openWorldHint"] = tool.annotations.open_world;
      list.push_back(std::move(description));
    }
    return list;
  }();
  return tools;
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

json mcp_tools_list(BridgeContext&, const json&) {
  json result = json::object();
  result["tools"] = tool_descriptions();
  return result;
}

void write_tool_result(std::string_view text, std::string& out) {
  out.append(R"({"content":[{"text":)");
  write_json_string(text, out);
  out.append(R"(,"type":"text"}],"structuredContent":)");
  out.append(text);
  out.push_back('}');
}

void write_tool_failure(const Error& error, std::string& out) {
  json result = text_result(to_utf8_lossy(error.message()));
  result["isError"] = true;
  write_json(result, out);
}

namespace {

// Of the object in `text` (checked JSON text): the members named in `names`,
// and of the others only the one first in the order of names, as null, which
// is the one a complaint about unknown members names. With `scalars`, an
// array or object among the named members is only an empty value of its
// kind, for readers that take only scalars there. The member named
// `deferred` is only an empty value of its kind too, and its text goes to
// `deferred_text`.
json known_members(std::string_view text, std::span<const Argument> names, bool scalars,
                   const CopiedText& copied, std::string_view deferred = {},
                   std::optional<std::string_view>* deferred_text = nullptr) {
  json known = json::object();
  std::optional<std::string> first_unknown;
  visit_members(
      text,
      [&](const std::string& member, JsonMember& value) {
        if (!declares(names, member)) {
          if (!first_unknown || member < *first_unknown) first_unknown = member;
        } else if (!deferred.empty() && member == deferred) {
          *deferred_text = value.text();
          known[member] = build_kind(**deferred_text);
        } else if (scalars && (value.first() == '[' || value.first() == '{')) {
          known[member] = build_kind(value.text());
        } else {
          known[member] = value.build();
        }
      },
      copied);
  if (first_unknown) known[*first_unknown] = nullptr;
  return known;
}

// The elements of the tool's array argument in `text` up to the first that
// the tool refuses: whatever follows it cannot change the answer.
json checked_elements(const Tool& tool, std::string_view text, const CopiedText& copied) {
  json elements = json::array();
  std::size_t index = 0;
  visit_elements(
      text,
      [&](JsonMember& element) {
        json& item = elements.emplace_back(
            element.first() == '{'
                ? known_members(element.text(), tool.element_members, true, copied)
                : build_kind(element.text()));
        try {
          tool.check_element(tool.name, item, index++);
        } catch (const MethodError&) {
          return false;
        }
        if (tool.compact_element != nullptr) item = tool.compact_element(item);
        return true;
      },
      copied);
  return elements;
}

}  // namespace

json mcp_tools_call_params(std::string_view params, const CopiedText& copied) {
  json read = build_kind(params);
  if (!read.is_object()) return read;
  std::optional<std::string_view> arguments;
  visit_members(
      params,
      [&](const std::string& member, JsonMember& value) {
        if (member == "name") {
          read["name"] = value.first() == '"' ? value.build() : build_kind(value.text());
        } else if (member == "arguments") {
          arguments = value.text();
        }
      },
      copied);
  const auto name = read.find("name");
  if (name == read.end() || !name->is_string()) return read;
  const Tool* tool = tool_named(name->get_ref<const std::string&>());
  if (tool == nullptr || !arguments) return read;
  json& given = read["arguments"] = build_kind(*arguments);
  if (!given.is_object()) return read;
  // The array the tool checks element by element is read element by element.
  std::optional<std::string_view> array;
  given = known_members(*arguments, tool->arguments, false, copied, tool->array, &array);
  if (array && given[tool->array].is_array()) {
    given[tool->array] = checked_elements(*tool, *array, copied);
  }
  return read;
}

namespace {

// The tool that tools/call names in `request`, and its arguments (an empty
// object when absent), once they pass the checks every tool's arguments
// pass; throws MethodError INVALID_PARAMS otherwise.
std::pair<const Tool*, const json*> called_tool(const json& request) {
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) {
    throw MethodError(INVALID_PARAMS,
                      "Invalid params: tools/call takes an object with the tool's name and "
                      "arguments");
  }
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) {
    throw MethodError(INVALID_PARAMS, "Invalid params: name must be a string naming the tool");
  }
  const Tool* tool = tool_named(name->get_ref<const std::string&>());
  if (tool == nullptr) {
    std::string message = "Unknown tool: " + name->get_ref<const std::string&>();
    const char* separator = "; the tools are ";
    for (const Tool& known : TOOLS)
      message.append(std::exchange(separator, ", ")).append(known.name);
    throw MethodError(INVALID_PARAMS, message);
  }
  static const json no_arguments = json::object();
  const auto arguments = params->find("arguments");
  if (arguments != params->end() && !arguments->is_object()) {
    reject_argument(tool->name,
                    std::string("arguments must be an object, not ") + arguments->type_name());
  }
  const json& given = arguments == params->end() ? no_arguments : *arguments;
  check_members(tool->name, given, tool->arguments, "argument", "",
                std::string(tool->name) + " takes " +
                    (tool->arguments.empty() ? "none" : name_list(tool->arguments)));
  check_declared(tool->name, given, tool->arguments);
  if (!tool->exactly_one.empty()) {
    std::size_t present = 0;
    for (const std::string_view name : tool->exactly_one) present += given.contains(name) ? 1 : 0;
    std::string names;
    for (std::size_t i = 0; i < tool->exactly_one.size(); ++i) {
      if (i > 0)
        names += i + 1 == tool->exactly_one.size() ? (present == 0 ? " or " : " and ") : ", ";
      names += tool->exactly_one[i];
    }
    if (present == 0) reject_argument(tool->name, names + " is required");
    if (present > 1) reject_argument(tool->name, "give only one of " + names);
  }
  return {tool, &given};
}

// params.name when params is an object with a string there, else empty.
std::string_view tool_name(const json& request) {
  const auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return {};
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return {};
  return name->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string_view> mcp_tools_ingest(BridgeContext& context, const json& request,
                                                 std::string& decoded) {
  const Tool* named = tool_named(tool_name(request));
  if (named == nullptr || !named->appends) return std::nullopt;
  const json* given = nullptr;
  try {
    given = called_tool(request).second;
  } catch (const ArgumentError&) {
    // Answered by mcp_tools_call as a result, then.
    if (tool_input_errors_are_results(context)) return std::nullopt;
    throw;
  }
  if (const json* text = member(*given, ARCHIVE_INGEST_DOCUMENT[0])) {
    return text->get_ref<const std::string&>();
  }
  // Checked as base64 already.
  decoded =
      decode_base64((*given)[std::string(ARCHIVE_INGEST_DOCUMENT[1])].get_ref<const std::string&>())
          .value_or("");
  return std::string_view(decoded);
}

bool tool_input_errors_are_results(const BridgeContext& context) {
  return context.session != nullptr && !context.session->protocol_version.empty() &&
         context.session->protocol_version >= TOOL_INPUT_ERRORS_AS_RESULTS_SINCE;
}

void mcp_tools_call(BridgeContext& context, const json& request, std::string& out) {
  const std::size_t start = out.size();
  try {
    const auto [tool, given] = called_tool(request);
    try {
      if (tool->write != nullptr) {
        tool->write(context, tool->name, *given, out);
      } else {
        write_tool_result(to_json_text(tool->run(context, tool->name, *given)), out);
      }
    } catch (const Error& error) {
      out.resize(start);
      write_tool_failure(error, out);
    }
  } catch (const ArgumentError& error) {
    if (!tool_input_errors_are_results(context)) throw;
    out.resize(start);
    write_tool_failure(Error(error.what()), out);
  }
}

}  // namespace talvenmar
