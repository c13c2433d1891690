// The methods the agent bridge answers, looked up by their exact name.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_results.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/json_reader.hpp"

namespace talvenmar {

// A method gets the whole request object and returns its result value; an
// Error it throws becomes a -32000 response with the error's message, a
// MethodError a response with the error's own code and message.
using MethodFunction = nlohmann::json (*)(BridgeContext& context, const nlohmann::json& request);

// A method that writes its result's JSON text itself, for results too large
// to be built as a value first: appends the text to `out`, under the same
// contract otherwise. What it appended before throwing is dropped.
using TextMethodFunction = void (*)(BridgeContext& context, const nlohmann::json& request,
                                    std::string& out);

// Builds what a method reads of its request's "params" from the member's
// text (one that check_json has accepted); a long string built from it hears
// of `copied` as try_parse_json's do. The method sees the value returned as
// "params", which may leave out whatever the method never looks at, so that
// a large params value costs only what the method needs of it.
using ParamsReader = nlohmann::json (*)(std::string_view params, const CopiedText& copied);

// Of a request that appends a document: the document (a view into the
// request, or into `decoded` when it had to be decoded), to be queued for the
// commit path (IngestBatch) instead of being answered at once; nothing when
// the request is to be answered as usual. A MethodError it throws is the
// answer.
using IngestReader = std::optional<std::string_view> (*)(BridgeContext& context,
                                                         const nlohmann::json& request,
                                                         std::string& decoded);

struct Method {
  std::string_view name;
  MethodFunction call;  // nullptr when `write` answers
  TextMethodFunction write = nullptr;
  // nullptr for a method that never reads "params": it sees none.
  ParamsReader params = nullptr;
  // nullptr for a method that never appends; else how its answer is made
  // once the document is appended.
  IngestReader ingest = nullptr;
  IngestAnswer answer = IngestAnswer::METHOD_RESULT;
};

// The method of that exact (case-sensitive) name, or nullptr.
const Method* find_method(std::string_view name);

}  // namespace talvenmar
