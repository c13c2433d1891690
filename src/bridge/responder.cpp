/*
 * Turns one line of JSON-RPC text into a request and answers it. read() keeps only the id, method
 * and params members, and params are parsed by the called method's own reader. respond()
 * dispatches through find_method: notifications get no answer, and methods with an ingest step may
 * be queued into an IngestBatch for the commit path. Every other method is answered into `out`,
 * either written in place by its write function or built as a json value by its call function.
 * before_method_ runs before a method answered here, and before an ingest error is written.
 */
#include "bridge/responder.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "bridge/json_writer.hpp"

namespace talvenmar {

using nlohmann::json;

Responder::Responder(BridgeContext context, std::function<void()> before_method, CopiedText copied)
    : context_(context), before_method_(std::move(before_method)), copied_(std::move(copied)) {}

std::optional<json> Responder::read(std::string_view text, std::string& error,
                                    const CopiedText& copied) {
  std::optional<std::string_view> id;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  // A name given twice counts with its later value.
  const auto member = [&](const std::string& name, std::string_view value) {
    if (name == "id") {
      id = value;
    } else if (name == "method") {
      method = value;
    } else if (name == "params") {
      params = value;
    }
  };
  // Malformed JSON leaves its message in `error` and gives nothing; valid JSON that is not an
  // object gives a null request instead.
  if (!check_json(text, error, member)) return std::nullopt;
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  if (text[start] != '{') return json();
  json request = json::object();
  if (id) {
    // An id is only ever written back: an array or object is kept as the
    // text an answer holds, which takes far less than its value would.
    const char first = (*id)[id->find_first_not_of(" \t\n\r")];
    // The binary value holds the id's written text, so an answer can put it back as it was.
    if (first == '[' || first == '{') {
      std::string written;
      write_json_text(*id, written);
      request["id"] = json::binary(std::vector<std::uint8_t>(written.begin(), written.end()));
    } else {
      request["id"] = build_json(*id, copied);
    }
  }
  if (method) {
    // Only a method that is a string is built in full; any other kind stays as build_kind gives
    // it, which method_name treats as no name.
    json& name = request["method"] = build_kind(*method);
    if (name.is_string()) name = build_json(*method, copied);
  }
  if (params) {
    const std::string_view name = method_name(request);
    const Method* called = name.empty() ? nullptr : find_method(name);
    // Params of an unknown method, or of one without a reader, are dropped unparsed.
    if (called != nullptr && called->params != nullptr) {
      request["params"] = called->params(*params, copied);
    }
  }
  return request;
}

bool Responder::is_ingest(const json& request) { return method_name(request) == "archive/ingest"; }

// Returns true only when the request was queued into `ingests`; otherwise its answer, if any, is
// already in `out`.
bool Responder::respond(json& request, std::string& out, IngestBatch& ingests, bool borrowed) {
  const std::string_view name = method_name(request);
  // JSON-RPC notifications get no response; of the id-less requests only
  // these count as such, so that every other one is still answered.
  if (name.starts_with("notifications/") && !request.contains("id")) {
    if (name == "notifications/initialized" && context_.session != nullptr) {
      context_.session->initialized = true;
    }
    return false;
  }
  const Method* method = find_method(name);
  if (method == nullptr) {
    write_error(take_id(request), METHOD_NOT_FOUND, "Method not found", out);
    return false;
  }
  if (method->ingest != nullptr) {
    std::optional<std::string_view> payload;
    std::string decoded;
    try {
      // A null optional means the method is answered below like any other, for instance when input
      // errors are results in this session.
      payload = method->ingest(context_, request, decoded);
    } catch (const MethodError& error) {
      if (before_method_) before_method_();
      write_error(take_id(request), error.code(), error.what(), out);
      return false;
    }
    if (payload) {
      // Decoded bytes are copied: they do not outlive this call.
      ingests.add(take_id(request), *payload, method->answer, borrowed && decoded.empty());
      return true;
    }
  }
  if (before_method_) before_method_();
  const std::string id = take_id(request);
  if (method->write != nullptr) {
    // The answer's start is recorded so that a failure can cut off a partly written result and put
    // the error in its place.
    const std::size_t start = out.size();
    try {
      open_result(id, out);
      method->write(context_, request, out);
      close_result(out);
    } catch (const MethodError& error) {
      out.resize(start);
      write_error(id, error.code(), error.what(), out);
    } catch (const Error& error) {
      out.resize(start);
      write_error(id, ENGINE_FAILURE, to_utf8_lossy(error.message()), out);
    }
    return false;
  }
  json result;
  try {
    result = method->call(context_, request);
  } catch (const MethodError& error) {
    write_error(id, error.code(), error.what(), out);
    return false;
  } catch (const Error& error) {
    write_error(id, ENGINE_FAILURE, to_utf8_lossy(error.message()), out);
    return false;
  }
  write_result(id, result, out);
  return false;
}

void Responder::refuse(std::string_view message, std::string& out) {
  // A refused line has no request to take an id from, so the answer's id is null.
  write_error("null", INVALID_REQUEST, message, out);
}

std::string_view Responder::method_name(const json& request) {
  const auto member = request.find("method");
  if (member == request.end() || !member->is_string()) return {};
  return member->get_ref<const std::string&>();
}

std::string Responder::take_id(json& request) {
  const auto id = request.find("id");
  // A request without an id is answered with id null.
  return id == request.end() ? std::string("null") : id_text(*id);
}

}  // namespace talvenmar
