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
#include "bridge/json_reader.hpp"

namespace talvenmar {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int ENGINE_FAILURE = -32000;

// Answers trimmed, non-empty lines. The two envelopes are built once and
// refilled for every line, so that a short line costs no allocation beyond
// what parsing and the method take. `before_method`, when given, is called
// before any method runs; `copied` goes to the reader (try_parse_json).
class Responder {
 public:
  using json = nlohmann::json;

  explicit Responder(BridgeContext context, std::function<void()> before_method = {},
                     CopiedText copied = {});
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Appends the response to `text` to `out`, or nothing when `text` is a
  // notification.
  void answer(std::string_view text, std::string& out);

  // The request in `text`, or nothing after appending the parse error's
  // response to `out`. `parsed` is called once the text has been parsed;
  // `text` is not touched after that.
  template <class Parsed>
  std::optional<json> parse(std::string_view text, std::string& out, Parsed&& parsed) {
    std::optional<json> request = read(text, parse_fault_, copied_);
    parsed();
    if (!request) {
      error_message_->assign("Parse error: ").append(parse_fault_);
      write_error(PARSE_ERROR, json(), out);
    }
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
  // notification. Takes the request's id.
  void respond(json& request, std::string& out);

  // Appends the response to a line that was not kept, with code -32600 and
  // id null.
  void refuse(std::string_view message, std::string& out);

 private:
  // The request's "method" when it is an object with a string there, else "".
  static std::string_view method_name(const json& request);

  // The request's "id" as read; null when it has none or is not an object.
  static json take_id(json& request);

  void write_success(json id, json result, std::string& out);

  void write_error(int code, json id, std::string& out);

  // The answer -32000 with the engine's message. Takes the request's id.
  void write_engine_failure(const Error& error, json& request, std::string& out);

  BridgeContext context_;
  std::function<void()> before_method_;
  CopiedText copied_;
  std::string parse_fault_;
  json error_;
  json* error_code_;
  std::string* error_message_;
  json* error_id_;
  json success_;
  json* success_id_;
  json* success_result_;
};

}  // namespace talvenmar
