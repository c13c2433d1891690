// The agent tools: the engines' operations that clients speaking the Model
// Context Protocol list and call. Adding a tool is one entry in the table of
// mcp_tools.cpp, its schema (mcp_tool_schemas.hpp) and its function
// (mcp_tool_functions.hpp). tools/list and tools/call follow the bridge's
// method contract: each gets the engine and the whole request object and
// returns the result value; an engine Error it lets through is answered with
// -32000, a MethodError with its own code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "bridge/bridge_results.hpp"
#include "bridge/json_reader.hpp"

namespace talvenmar {

// The most text the frames of one qr_encode result may take (their compact
// JSON, every CRC-32 counted at its widest, ten digits): 16 MiB. A payload
// whose frames would take more is refused with an isError result.
inline constexpr std::uint64_t MAX_FRAMES_TEXT_BYTES = std::uint64_t{16} << 20;

// "tools/list": {"tools": [...]}, each with its name, title, description,
// annotations, inputSchema and outputSchema, in the order of the tools below. Cursors are
// ignored; the list always comes in one page.
nlohmann::json mcp_tools_list(BridgeContext& context, const nlohmann::json& request);

// "tools/call" with params {"name", "arguments"}. The tools, their arguments
// and their results (the builders of bridge_results.hpp):
//   archive_ingest {payload | content_base64}: appends the text, or the
//     decoded bytes, with action code 1, as "archive/ingest" does;
//     ingest_result. Run by the commit path (mcp_tools_ingest).
//   archive_find {payload, after_record_id?, limit?}: find_result, a page of
//     limit records (1 to ARCHIVE_FIND_MAX_LIMIT, default
//     ARCHIVE_FIND_DEFAULT_LIMIT) numbered above after_record_id (default 0).
//   archive_verify {}: audit_result with the first broken record.
//   archive_dedup_stats {}: dedup_stats_result.
//   zk_prove {reserve?, statement?}: the proof the zk-prove command builds for
//     the same arguments (defaults as its options) with the settings'
//     blinding value; solvency_result.
//   qr_encode {payload, chunk_size?, images?}: the frames of payload's bytes at
//     chunk_size (default as qr-encode's option, 0 meaning DEFAULT_CHUNK_SIZE);
//     {"frames": [{"chunk_hex", "crc32", "index", "total"}, ...]}. With images true the content
//     also holds every frame's QR symbol as a PNG image item, drawn by the optical helper with the
//     settings' module size and level, all within MAX_FRAMES_TEXT_BYTES.
//   qr_decode {frames: [{index, total, crc32, chunk_hex}, ...]}: the frames
//     reassembled by decode_frames; decoded_result.
//   qr_decode_images {images: [{data, mime_type}, ...]}: the frames found by
//     the optical helper in base64 PNG, JPEG or PGM pictures, gathered by
//     FrameGathering; decoded_result with received, total and missing ([]).
//   archive_checkpoint {}: {checkpoint, tree_size, root_hash, verifier_key} of
//     the engine's current checkpoint.
//   archive_prove {record_id}: {record_id, tree_size, record, inclusion,
//     checkpoint, proof} under the current checkpoint; a record beyond it is an
//     Error naming the log's size.
//   archive_consistency {old_size}: {old_size, tree_size, consistency,
//     checkpoint, witness_body} up to the current checkpoint; an old size
//     beyond it is an Error.
//   evidence_verify {proof, record, verifier_key}: {valid, reason, record_id,
//     tree_size} of evidence_verify; a record that is not base64 is invalid.
// The arguments are those the tables of mcp_tool_schemas.hpp declare: strings
// are strings, integers are JSON numbers with no fractional part from 0 to
// 2^64 - 1 (or their decimal digits as a string; crc32: 2^32 - 1, numbers
// only); everything else is required only where no default is named. The result is {"content":
// [{"type": "text", "text": the compact JSON text of the tool's result}], "structuredContent": the
// result}. An engine Error (a decoder failure, a chronicle that cannot be read, frames over
// MAX_FRAMES_TEXT_BYTES) becomes a result with "isError": true and the error's message as its only
// text. Throws MethodError INVALID_PARAMS, with a message that names what is wrong, when params is
// not an object, the name is missing or not a tool, or the arguments (absent counts as empty) are
// not an object, hold an unknown argument (or a frame an unknown member), lack a required one, or
// hold one of the wrong type or out of range; in a session that agreed on
// TOOL_INPUT_ERRORS_AS_RESULTS_SINCE or later, the arguments' complaints (ArgumentError) are
// results with "isError": true instead. The result's text is appended to `out` (a
// TextMethodFunction): qr_encode writes its frames straight into it. A tool that appends
// (archive_ingest) is not run here but queued for the commit path (mcp_tools_ingest).
void mcp_tools_call(BridgeContext& context, const nlohmann::json& request, std::string& out);

// When the tools/call `request` names a tool that appends a document
// (archive_ingest): the document, once the arguments pass the checks
// mcp_tools_call makes (throwing the same MethodError when they do not), to be
// queued for the commit path (IngestBatch, answered as TOOL_RESULT); a view
// into `request`. Nothing for every other request.
// With content_base64 the document is its decoded bytes, put in `decoded`.
// Under a revision whose clients take input errors as results
// (tool_input_errors_are_results), arguments that do not pass give nothing
// here: mcp_tools_call answers them.
std::optional<std::string_view> mcp_tools_ingest(BridgeContext& context,
                                                 const nlohmann::json& request,
                                                 std::string& decoded);

// The protocol revision from which arguments that do not fit a tool's input
// schema are answered with a result marked "isError" (its text the message
// -32602 would carry), so that the model sees it; earlier revisions get the
// error -32602.
inline constexpr std::string_view TOOL_INPUT_ERRORS_AS_RESULTS_SINCE = "2025-11-25";
bool tool_input_errors_are_results(const BridgeContext& context);

// Appends a tools/call result whose structured content has the JSON text
// `text`: that text escaped as the content's one text item, and as it is as
// the structured content.
void write_tool_result(std::string_view text, std::string& out);
// Appends a tools/call result with "isError": true and the message of
// `error` as its only text.
void write_tool_failure(const Error& error, std::string& out);

// What tools/call reads of its params (a ParamsReader): "name" when a string,
// and, when it names a tool, the tool's own arguments as they stand; of the
// other arguments only the one that comes first in the order of names, as
// null, which is the one an answer names.
nlohmann::json mcp_tools_call_params(std::string_view params, const CopiedText& copied);

}  // namespace talvenmar
