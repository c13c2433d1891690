// The response envelope of the bridge: the JSON-RPC 2.0 answer to one request,
// success or error, written as one line of compact JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "bridge/bridge_methods.hpp"
#include "bridge/envelope.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/json_reader.hpp"

namespace talvenmar {

// Answers trimmed, non-empty messages, writing every answer through the one
// envelope (envelope.hpp). `before_method`, when given, is called before any
// method runs; `copied` goes to the reader (try_parse_json).
class Responder {
 public:
  using json = nlohmann::json;

  explicit Responder(BridgeContext context, std::function<void()> before_method = {},
                     CopiedText copied = {});
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The request in `text`, or nothing after appending the parse error's
  // response to `out`. `parsed` is called once the text has been parsed;
  // `text` is not touched after that.
  template <class Parsed>
  std::optional<json> parse(std::string_view text, std::string& out, Parsed&& parsed) {
    std::optional<json> request = read(text, parse_fault_, copied_);
    parsed();
    if (!request) write_error("null", PARSE_ERROR, "Parse error: " + parse_fault_, out);
    return request;
  }

  // The request in `text` as the bridge reads it, or nothing after setting
  // `error` to the parse error's description. The whole text is checked as
  // JSON, but only what is answered from is built: of an object, its "id"
  // and "method" (when a string) and what its method reads of "params"
  // (Method::params); anything that is not an object is read as null, which
  // is answered the same way. An "id" that is an array or object is held as
  // the text an answer writes of it, a binary value (write_json).
  static std::optional<json> read(std::string_view text, std::string& error,
                                  const CopiedText& copied);

  // Whether `request` is an "archive/ingest" request, one that can be
  // answered together with others (IngestBatch).
  static bool is_ingest(const json& request);

  // Appends the response to `request` to `out`, or nothing when it is a
  // notification (which may change the session's state). A request that
  // appends a document (Method::ingest) is queued in `ingests` instead and
  // answered when they are committed: then returns true. Its payload is
  // `borrowed` from `request` when so asked (the request must then outlive
  // the next commit), else copied. Takes the request's id.
  bool respond(json& request, std::string& out, IngestBatch& ingests, bool borrowed);

  // Appends the response to a line that was not kept, with code -32600 and
  // id null.
  void refuse(std::string_view message, std::string& out);

 private:
  // The request's "method" when it is an object with a string there, else "".
  static std::string_view method_name(const json& request);

  // The JSON text of the request's "id"; null when it has none or is not an
  // object.
  static std::string take_id(json& request);

  BridgeContext context_;
  std::function<void()> before_method_;
  CopiedText copied_;
  std::string parse_fault_;
};

}  // namespace talvenmar
