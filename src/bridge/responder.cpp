#include "bridge/responder.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "bridge/json_writer.hpp"

namespace talvenmar {

using nlohmann::json;

Responder::Responder(BridgeContext context, std::function<void()> before_method, CopiedText copied)
    : context_(context), before_method_(std::move(before_method)), copied_(std::move(copied)) {
  error_["error"]["code"] = 0;
  error_["error"]["message"] = "";
  error_["id"] = nullptr;
  error_["jsonrpc"] = "2.0";
  error_code_ = &error_["error"]["code"];
  error_message_ = &error_["error"]["message"].get_ref<std::string&>();
  error_id_ = &error_["id"];

  success_["id"] = nullptr;
  success_["jsonrpc"] = "2.0";
  success_["result"] = nullptr;
  success_id_ = &success_["id"];
  success_result_ = &success_["result"];
}

void Responder::answer(std::string_view text, std::string& out) {
  if (std::optional<json> request = parse(text, out, [] {})) respond(*request, out);
}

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
  if (!check_json(text, error, member)) return std::nullopt;
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  if (text[start] != '{') return json();
  json request = json::object();
  if (id) {
    // An id is only ever written back: an array or object is kept as the
    // text an answer holds, which takes far less than its value would.
    const char first = (*id)[id->find_first_not_of(" \t\n\r")];
    if (first == '[' || first == '{') {
      std::string written;
      write_json_text(*id, written);
      request["id"] = json::binary(std::vector<std::uint8_t>(written.begin(), written.end()));
    } else {
      request["id"] = build_json(*id, copied);
    }
  }
  if (method) {
    json& name = request["method"] = build_kind(*method);
    if (name.is_string()) name = build_json(*method, copied);
  }
  if (params) {
    const std::string_view name = method_name(request);
    const Method* called = name.empty() ? nullptr : find_method(name);
    if (called != nullptr && called->params != nullptr) {
      request["params"] = called->params(*params, copied);
    }
  }
  return request;
}

bool Responder::is_ingest(const json& request) { return method_name(request) == "archive/ingest"; }

void Responder::respond(json& request, std::string& out) {
  const std::string_view name = method_name(request);
  // JSON-RPC notifications get no response; of the id-less requests only
  // these count as such, so that every other one is still answered.
  if (name.starts_with("notifications/") && !request.contains("id")) return;
  const Method* method = find_method(name);
  if (method == nullptr) {
    error_message_->assign("Method not found");
    write_error(METHOD_NOT_FOUND, take_id(request), out);
    return;
  }
  if (before_method_) before_method_();
  if (method->write != nullptr) {
    json id = take_id(request);
    const std::size_t start = out.size();
    try {
      out += R"({"id":)";
      write_json(id, out);
      out += R"(,"jsonrpc":"2.0","result":)";
      method->write(context_, request, out);
      out += '}';
    } catch (const MethodError& error) {
      out.resize(start);
      error_message_->assign(error.what());
      write_error(error.code(), std::move(id), out);
    } catch (const Error& error) {
      out.resize(start);
      error_message_->assign(to_utf8_lossy(error.message()));
      write_error(ENGINE_FAILURE, std::move(id), out);
    }
    return;
  }
  json result;
  try {
    result = method->call(context_, request);
  } catch (const MethodError& error) {
    error_message_->assign(error.what());
    write_error(error.code(), take_id(request), out);
    return;
  } catch (const Error& error) {
    write_engine_failure(error, request, out);
    return;
  }
  write_success(take_id(request), std::move(result), out);
}

void Responder::write_engine_failure(const Error& error, json& request, std::string& out) {
  error_message_->assign(to_utf8_lossy(error.message()));
  write_error(ENGINE_FAILURE, take_id(request), out);
}

void Responder::refuse(std::string_view message, std::string& out) {
  error_message_->assign(message);
  write_error(INVALID_REQUEST, json(), out);
}

std::string_view Responder::method_name(const json& request) {
  const auto member = request.find("method");
  if (member == request.end() || !member->is_string()) return {};
  return member->get_ref<const std::string&>();
}

nlohmann::json Responder::take_id(json& request) {
  const auto id = request.find("id");
  return id == request.end() ? json() : std::move(*id);
}

void Responder::write_success(json id, json result, std::string& out) {
  *success_id_ = std::move(id);
  *success_result_ = std::move(result);
  write_json(success_, out);
  *success_id_ = nullptr;
  *success_result_ = nullptr;
}

void Responder::write_error(int code, json id, std::string& out) {
  *error_code_ = code;
  *error_id_ = std::move(id);
  write_json(error_, out);
  *error_id_ = nullptr;
}

}  // namespace talvenmar
