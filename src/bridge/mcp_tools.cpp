#include "bridge/mcp_tools.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/settings.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "bridge/json_writer.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

constexpr char SERVER_NAME[] = "talvenmar-archive";

constexpr char TOOLS_SENTENCE[] =
    "Call archive_ingest to append a document and get its record number and payload hash, "
    "archive_find to learn whether and when a document was archived, archive_verify to check "
    "every link of the chain (it names the first broken record), and archive_dedup_stats for the "
    "deduplication figures of every document the chronicle holds. zk_prove builds and checks "
    "a solvency proof for a reserve figure; qr_encode cuts a payload into CRC-32-checked optical "
    "frames and qr_decode puts such frames, in any order, back together.";

// What tools/list shows, in the order shown; the defaults that the command
// line shares are filled in by tool_descriptions().
constexpr char TOOL_DESCRIPTIONS[] = R"([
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
      "required": ["payload"],
      "additionalProperties": false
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
          "description": "Number of the new record; the first document of a new chronicle is 1."
        }
      },
      "required": ["hash", "record_id"]
    }
  },
  {
    "name": "archive_find",
    "title": "Find a document's records",
    "description": "Tells whether and when a document was archived: lists every record whose payload hash is that of the given text (the first 16 bytes of its SHA-256), oldest first, with its record number, Unix time stamp and action code, and whether the whole chain is intact. An empty list means the document is not in the chronicle.",
    "inputSchema": {
      "type": "object",
      "properties": {
        "payload": {
          "type": "string",
          "description": "The document's text, exactly as it was ingested."
        }
      },
      "required": ["payload"],
      "additionalProperties": false
    },
    "outputSchema": {
      "type": "object",
      "properties": {
        "records": {
          "type": "array",
          "description": "The document's records in log order; empty when it was never ingested.",
          "items": {
            "type": "object",
            "properties": {
              "record_id": {"type": "integer", "minimum": 0, "description": "The record's number in the log."},
              "timestamp": {"type": "integer", "minimum": 0, "description": "When the record was written, in seconds since 1970-01-01 UTC."},
              "action_code": {"type": "integer", "minimum": 0, "maximum": 65535, "description": "The record's action code; 1 for an ingested document."}
            },
            "required": ["record_id", "timestamp", "action_code"]
          }
        },
        "intact": {
          "type": "boolean",
          "description": "True when every link of the whole chain holds, from the same pass over the log."
        }
      },
      "required": ["records", "intact"]
    }
  },
  {
    "name": "archive_verify",
    "title": "Verify the chronicle",
    "description": "Re-walks the whole chronicle and reports whether every record's link to its predecessor still holds and, when one does not, the number of the first broken record. A broken chain is the answer intact: false, not an error.",
    "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
    "outputSchema": {
      "type": "object",
      "properties": {
        "intact": {
          "type": "boolean",
          "description": "True when every link of the chain holds."
        },
        "first_broken_record": {
          "type": ["integer", "null"],
          "minimum": 0,
          "description": "The number of the first record whose link does not hold; null when the chain is intact."
        }
      },
      "required": ["intact", "first_broken_record"]
    }
  },
  {
    "name": "archive_dedup_stats",
    "title": "Deduplication figures",
    "description": "Reports the content-hash deduplication figures of the documents in the chronicle (this session's, or every one ever ingested into an archive directory): how many distinct documents there are, the bytes they take once, the bytes their repeats saved, and the ratio of all bytes to the stored ones.",
    "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
    "outputSchema": {
      "type": "object",
      "properties": {
        "unique_blocks": {"type": "integer", "minimum": 0, "description": "Distinct documents ingested."},
        "dedup_ratio": {"type": "number", "description": "(stored_bytes + saved_bytes) / stored_bytes as a 32-bit figure; 1 when nothing was stored or saved."},
        "stored_bytes": {"type": "integer", "minimum": 0, "description": "Bytes of the distinct documents."},
        "saved_bytes": {"type": "integer", "minimum": 0, "description": "Bytes of the repeated documents, which took no space."}
      },
      "required": ["unique_blocks", "dedup_ratio", "stored_bytes", "saved_bytes"]
    }
  },
  {
    "name": "zk_prove",
    "title": "Prove solvency",
    "description": "Builds a solvency proof: a hash commitment to the reserve figure under the server's secret blinding value, placed as a leaf of a Merkle tree, with the audit statement attached; then verifies it. Returns the commitment, the Merkle root, the statement, the audit epoch and the verdict, never the blinding value; the same arguments give the same proof as the zk-prove command.",
    "inputSchema": {
      "type": "object",
      "properties": {
        "reserve": {
          "type": "integer",
          "minimum": 0,
          "maximum": 18446744073709551615,
          "description": "The reserve figure to commit to; it is hidden in the commitment."
        },
        "statement": {
          "type": "string",
          "description": "The audit statement attached to the proof unchanged; it enters no digest."
        }
      },
      "additionalProperties": false
    },
    "outputSchema": {
      "type": "object",
      "properties": {
        "commitment": {"type": "string", "pattern": "^[0-9a-f]{64}$", "description": "SHA-256 commitment to the reserve and the blinding value, in hexadecimal."},
        "merkle_root": {"type": "string", "pattern": "^[0-9a-f]{64}$", "description": "Root of the Merkle tree whose leaf is the commitment, in hexadecimal."},
        "statement": {"type": "string", "description": "The audit statement."},
        "audit_epoch": {"type": "integer", "minimum": 0, "description": "The audit epoch every proof carries."},
        "verified": {"type": "boolean", "description": "True when the root recomputed from the commitment matches merkle_root."}
      },
      "required": ["commitment", "merkle_root", "statement", "audit_epoch", "verified"]
    }
  },
  {
    "name": "qr_encode",
    "title": "Encode optical frames",
    "description": "Cuts a text into numbered optical frames for carrying across an air gap: each frame holds one chunk of the text's UTF-8 bytes in hexadecimal, its position, the number of frames and the CRC-32 of the chunk. Give the frames to qr_decode, in any order, to get the text back. An empty text has no frames.",
    "inputSchema": {
      "type": "object",
      "properties": {
        "payload": {
          "type": "string",
          "description": "The text to frame; its UTF-8 bytes are cut into chunks."
        },
        "chunk_size": {
          "type": "integer",
          "minimum": 0,
          "maximum": 18446744073709551615
        }
      },
      "required": ["payload"],
      "additionalProperties": false
    },
    "outputSchema": {
      "type": "object",
      "properties": {
        "frames": {"type": "array", "description": "Every frame, in index order."}
      },
      "required": ["frames"]
    }
  },
  {
    "name": "qr_decode",
    "title": "Decode optical frames",
    "description": "Reassembles a payload from optical frames as qr_encode gives them, in any order, after checking that none is missing, duplicated or damaged. Returns the bytes as text (null when they are not UTF-8) and in hexadecimal. Frames that fail a check give an error result whose text says which check, and at which frame.",
    "inputSchema": {
      "type": "object",
      "properties": {
        "frames": {"type": "array", "description": "The frames, in any order."}
      },
      "required": ["frames"],
      "additionalProperties": false
    },
    "outputSchema": {
      "type": "object",
      "properties": {
        "payload": {"type": ["string", "null"], "description": "The decoded bytes as text; null when they are not valid UTF-8."},
        "payload_hex": {"type": "string", "pattern": "^([0-9a-f]{2})*$", "description": "The decoded bytes in lower-case hexadecimal."}
      },
      "required": ["payload", "payload_hex"]
    }
  }
])";

// The schema of one optical frame, as qr_encode gives them and qr_decode takes them.
constexpr char FRAME_SCHEMA[] = R"({
  "type": "object",
  "properties": {
    "index": {"type": "integer", "minimum": 0, "maximum": 18446744073709551615, "description": "Position of the frame, from 0."},
    "total": {"type": "integer", "minimum": 0, "maximum": 18446744073709551615, "description": "Number of frames in the sequence."},
    "crc32": {"type": "integer", "minimum": 0, "maximum": 4294967295, "description": "CRC-32 of the chunk's bytes."},
    "chunk_hex": {"type": "string", "description": "The chunk's bytes in hexadecimal."}
  },
  "required": ["index", "total", "crc32", "chunk_hex"],
  "additionalProperties": false
})";

json& tool_entry(json& tools, std::string_view name) {
  for (json& tool : tools) {
    if (tool["name"] == name) return tool;
  }
  throw std::logic_error("undeclared tool");
}

const json& tool_descriptions() {
  static const json tools = [] {
    json list = json::parse(TOOL_DESCRIPTIONS);
    json& zk = tool_entry(list, "zk_prove")["inputSchema"]["properties"];
    zk["reserve"]["default"] = ZK_PROVE_DEFAULT_RESERVE;
    zk["statement"]["default"] = ZK_PROVE_DEFAULT_STATEMENT;
    json& encode = tool_entry(list, "qr_encode");
    json& chunk_size = encode["inputSchema"]["properties"]["chunk_size"];
    chunk_size["default"] = QR_ENCODE_DEFAULT_CHUNK_SIZE;
    chunk_size["description"] =
        "Bytes per frame; 0 means " + std::to_string(DEFAULT_CHUNK_SIZE) + ".";
    const json frame = json::parse(FRAME_SCHEMA);
    encode["outputSchema"]["properties"]["frames"]["items"] = frame;
    tool_entry(list, "qr_decode")["inputSchema"]["properties"]["frames"]["items"] = frame;
    return list;
  }();
  return tools;
}

// ------------------------------------------------------------- arguments

// Every complaint about a tool's arguments is -32602, naming the tool and,
// in `what`, the argument.
[[noreturn]] void reject(std::string_view tool, const std::string& what) {
  throw MethodError(INVALID_PARAMS,
                    "Invalid arguments for tool " + std::string(tool) + ": " + what);
}

// "a, b, c" of the names.
std::string name_list(std::span<const std::string_view> names) {
  std::string list;
  for (const std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// The members of `object` must be among `names`; the first that is not is
// rejected as "unknown {kind} {prefix}{member} ({hint})".
void check_members(std::string_view tool, const json& object,
                   std::span<const std::string_view> names, std::string_view kind,
                   std::string_view prefix, std::string_view hint) {
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (const std::string_view known_name : names) known = known || name == known_name;
    if (!known) {
      reject(tool, std::string("unknown ") + std::string(kind) + " " + std::string(prefix) + name +
                       " (" + std::string(hint) + ")");
    }
  }
}

// A member of an object, or nullptr.
const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string& string_value(std::string_view tool, const json& value, const std::string& path) {
  if (!value.is_string()) {
    reject(tool, path + " must be a string, not " + value.type_name());
  }
  return value.get_ref<const std::string&>();
}

// A JSON number without a fractional part from 0 to `max`, as JSON Schema's
// "integer" takes it (so 3.0 is 3).
std::uint64_t integer_value(std::string_view tool, const json& value, const std::string& path,
                            std::uint64_t max) {
  std::optional<std::uint64_t> number;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0)
      number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 as a double; every integral double below it converts exactly.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      number = static_cast<std::uint64_t>(d);
    }
  }
  if (!number || *number > max) {
    reject(tool, path + " must be an integer from 0 to " + std::to_string(max));
  }
  return *number;
}

const std::string& required_string(std::string_view tool, const json& arguments,
                                   const std::string& name) {
  const json* value = member(arguments, name);
  if (value == nullptr) reject(tool, name + " is required");
  return string_value(tool, *value, name);
}

// ----------------------------------------------------------------- tools

// A tool gets arguments whose members are all among its argument names; it
// checks their values, throwing MethodError when they do not fit its input
// schema, then runs the engine operation and returns the structured result;
// engine failures are thrown as Error.
using ToolFunction = json (*)(BridgeContext& context, std::string_view tool, const json& arguments);

json ingest_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  return ingest_result(context.engine, required_string(tool, arguments, "payload"));
}

json archive_find_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  return find_result(context.engine, required_string(tool, arguments, "payload"));
}

json verify_tool(BridgeContext& context, std::string_view, const json&) {
  return audit_result(context.engine);
}

json dedup_stats_tool(BridgeContext& context, std::string_view, const json&) {
  return dedup_stats_result(context.engine.dedup_stats());
}

json zk_prove_tool(BridgeContext& context, std::string_view tool, const json& arguments) {
  std::uint64_t reserve = ZK_PROVE_DEFAULT_RESERVE;
  std::string statement(ZK_PROVE_DEFAULT_STATEMENT);
  if (const json* value = member(arguments, "reserve")) {
    reserve = integer_value(tool, *value, "reserve", UINT64_MAX);
  }
  if (const json* value = member(arguments, "statement")) {
    statement = string_value(tool, *value, "statement");
  }
  const SolvencyProof proof = prove_solvency(reserve, context.settings.zk_prove_blinding,
                                             ZK_PROVE_SIBLING, std::move(statement));
  return solvency_result(proof, verify_solvency(proof));
}

std::uint64_t decimal_digits(std::uint64_t n) {
  std::uint64_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// At least the length of the frames' compact JSON text (each frame's members
// and separator, its index and total at the width of the count, its CRC-32 at
// ten digits, and two digits per payload byte), for the size guard.
std::uint64_t frames_text_bound(std::uint64_t payload_size, std::uint64_t chunk_size) {
  constexpr std::string_view frame = R"({"chunk_hex":"","crc32":,"index":,"total":},)";
  const std::uint64_t count = frame_count(payload_size, chunk_size);
  return 2 + count * (frame.size() + 10 + 2 * decimal_digits(count)) + 2 * payload_size;
}

json qr_encode_tool(BridgeContext&, std::string_view tool, const json& arguments) {
  const std::string& payload = required_string(tool, arguments, "payload");
  std::uint64_t chunk_size = QR_ENCODE_DEFAULT_CHUNK_SIZE;
  if (const json* value = member(arguments, "chunk_size")) {
    chunk_size = integer_value(tool, *value, "chunk_size", UINT64_MAX);
  }
  if (frames_text_bound(payload.size(), chunk_size) > MAX_FRAMES_TEXT_BYTES) {
    throw Error("Too many frames for one result: the frames of " + std::to_string(payload.size()) +
                " bytes at chunk_size " + std::to_string(chunk_size) + " would take more than " +
                std::to_string(MAX_FRAMES_TEXT_BYTES) +
                " bytes of text; use a larger chunk_size or a shorter payload");
  }
  const FrameList frames = encode_frames(payload, chunk_size);
  return frames_result({frames.data(), frames.size()});
}

constexpr std::string_view FRAME_MEMBERS[] = {"index", "total", "crc32", "chunk_hex"};

json qr_decode_tool(BridgeContext&, std::string_view tool, const json& arguments) {
  const json* list = member(arguments, "frames");
  if (list == nullptr) reject(tool, "frames is required");
  if (!list->is_array()) {
    reject(tool, std::string("frames must be an array, not ") + list->type_name());
  }
  // The frames refer to the texts of `arguments`, which outlive the decoding.
  std::vector<OpticalFrame> frames;
  frames.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    const std::string path = "frames[" + std::to_string(i) + "]";
    if (!item.is_object()) reject(tool, path + " must be an object, not " + item.type_name());
    check_members(tool, item, FRAME_MEMBERS, "member", path + ".",
                  "a frame has " + name_list(FRAME_MEMBERS));
    const auto field = [&](std::string_view name) -> const json& {
      const json* value = member(item, name);
      if (value == nullptr) reject(tool, path + "." + std::string(name) + " is required");
      return *value;
    };
    OpticalFrame frame;
    frame.index = integer_value(tool, field("index"), path + ".index", UINT64_MAX);
    frame.total = integer_value(tool, field("total"), path + ".total", UINT64_MAX);
    frame.crc32 = static_cast<std::uint32_t>(
        integer_value(tool, field("crc32"), path + ".crc32", UINT32_MAX));
    frame.chunk_hex = string_value(tool, field("chunk_hex"), path + ".chunk_hex");
    frames.push_back(frame);
  }
  return decoded_result(decode_frames(frames));
}

struct Tool {
  std::string_view name;
  std::span<const std::string_view> arguments;
  ToolFunction run;
};

constexpr std::string_view PAYLOAD_ONLY[] = {"payload"};
constexpr std::string_view ZK_PROVE_ARGUMENTS[] = {"reserve", "statement"};
constexpr std::string_view QR_ENCODE_ARGUMENTS[] = {"payload", "chunk_size"};
constexpr std::string_view QR_DECODE_ARGUMENTS[] = {"frames"};

// In the order of tools/list.
constexpr Tool TOOLS[] = {
    {"archive_ingest", PAYLOAD_ONLY, ingest_tool},
    {"archive_find", PAYLOAD_ONLY, archive_find_tool},
    {"archive_verify", {}, verify_tool},
    {"archive_dedup_stats", {}, dedup_stats_tool},
    {"zk_prove", ZK_PROVE_ARGUMENTS, zk_prove_tool},
    {"qr_encode", QR_ENCODE_ARGUMENTS, qr_encode_tool},
    {"qr_decode", QR_DECODE_ARGUMENTS, qr_decode_tool},
};

const Tool* tool_named(std::string_view name) {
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

std::string mcp_instructions(const std::optional<std::string>& archive_directory) {
  std::string text;
  if (!archive_directory) {
    text =
        "This server keeps a hash-chained document chronicle for the length of the session, in a "
        "private temporary directory that is removed when the connection closes; nothing "
        "ingested persists.";
  } else if (is_valid_utf8(*archive_directory)) {
    text = "This server keeps the hash-chained document chronicle of the archive at " +
           *archive_directory + "; records persist across sessions.";
  } else {
    text =
        "This server keeps the hash-chained document chronicle of the archive directory it was "
        "started with; records persist across sessions.";
  }
  return text + " " + TOOLS_SENTENCE;
}

json mcp_initialize(BridgeContext& context, const json& request) {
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
  result["capabilities"]["tools"]["listChanged"] = false;
  result["instructions"] = mcp_instructions(context.engine.archive_directory());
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
    reject(tool->name, std::string("arguments must be an object, not ") + arguments->type_name());
  }
  const json& given = arguments == params->end() ? no_arguments : *arguments;
  check_members(tool->name, given, tool->arguments, "argument", "",
                std::string(tool->name) + " takes " +
                    (tool->arguments.empty() ? "none" : name_list(tool->arguments)));
  json structured;
  try {
    structured = tool->run(context, tool->name, given);
  } catch (const Error& error) {
    json result = text_result(to_utf8_lossy(error.message()));
    result["isError"] = true;
    return result;
  }
  json result = text_result(to_json_text(structured));
  result["structuredContent"] = std::move(structured);
  return result;
}

}  // namespace talvenmar
