#include "bridge/agent_bridge.hpp"

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "bridge/bridge_methods.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/line_reader.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int ENGINE_FAILURE = -32000;

// ---------------------------------------------------------------- white space

// Length in bytes of the Unicode White_Space character at the start of `s`, or
// 0: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. U+FEFF is not white space.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0d)) return 1;
  if (lead < 0xc2) return 0;
  if (lead == 0xc2) return s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
  if (s.size() < 3) return 0;
  const unsigned char second = byte(1), third = byte(2);
  switch (lead) {
    case 0xe1:
      return second == 0x9a && third == 0x80 ? 3 : 0;
    case 0xe2:
      if (second == 0x80) {
        return (third >= 0x80 && third <= 0x8a) || third == 0xa8 || third == 0xa9 || third == 0xaf
                   ? 3
                   : 0;
      }
      return second == 0x81 && third == 0x9f ? 3 : 0;
    case 0xe3:
      return second == 0x80 && third == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// `text` (valid UTF-8) without the white space at both ends.
std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at(text)) text.remove_prefix(n);
  for (;;) {
    std::size_t n = 0;
    // A white-space character is one to three bytes long; in valid UTF-8 its
    // lead byte pins down where it starts.
    for (std::size_t k = 1; k <= 3 && k <= text.size() && n == 0; ++k) {
      if (white_space_at(text.substr(text.size() - k)) == k) n = k;
    }
    if (n == 0) return text;
    text.remove_suffix(n);
  }
}

// ---------------------------------------------------------------- responses

// Answers trimmed, non-empty lines. The two envelopes are built once and
// refilled for every line, so that a short line costs no allocation beyond
// what parsing and the method take. `before_method`, when given, is called
// before any method runs; `copied` goes to the reader (try_parse_json).
class Responder {
 public:
  explicit Responder(BridgeContext context, std::function<void()> before_method = {},
                     CopiedText copied = {})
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
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Appends the response to `text` to `out`, or nothing when `text` is a
  // notification.
  void answer(std::string_view text, std::string& out) {
    if (std::optional<json> request = parse(text, out, [] {})) respond(*request, out);
  }

  // The request in `text`, or nothing after appending the parse error's
  // response to `out`. `parsed` is called once the text has been parsed;
  // `text` is not touched after that.
  template <class Parsed>
  std::optional<json> parse(std::string_view text, std::string& out, Parsed&& parsed) {
    std::optional<json> request = try_parse_json(text, parse_fault_, copied_);
    parsed();
    if (!request) {
      error_message_->assign("Parse error: ").append(parse_fault_);
      write_error(PARSE_ERROR, json(), out);
    }
    return request;
  }

  // The method of `request` when requests to it can be answered together
  // (Method::batch), else nullptr.
  static const Method* batch_method(const json& request) {
    const Method* method = find_method(method_name(request));
    return method != nullptr && method->batch != nullptr ? method : nullptr;
  }

  // Appends the response to `request` to `out`, or nothing when it is a
  // notification. Takes the request's id.
  void respond(json& request, std::string& out) {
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
    json result;
    try {
      result = method->call(context_, request);
    } catch (const MethodError& error) {
      error_message_->assign(error.what());
      write_error(error.code(), take_id(request), out);
      return;
    } catch (const Error& error) {
      error_message_->assign(to_utf8_lossy(error.message()));
      write_error(ENGINE_FAILURE, take_id(request), out);
      return;
    }
    write_success(take_id(request), std::move(result), out);
  }

  // Answers `requests`, all to `method` (one with a batch function), in
  // order: calls `emit` with each response in turn. Several are carried out
  // together, and no response is made before all of them are; when that
  // fails, they are carried out one by one, each answered as it would be
  // alone.
  template <class Emit>
  void respond_together(const Method& method, std::span<json> requests, Emit&& emit) {
    std::vector<json> results;
    if (requests.size() > 1) {
      if (before_method_) before_method_();
      try {
        results = method.batch(context_, requests);
      } catch (const Error&) {
        results.clear();  // nothing was done: each is tried on its own below
      }
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
      together_.clear();
      if (results.size() == requests.size()) {
        write_success(take_id(requests[i]), std::move(results[i]), together_);
      } else {
        respond(requests[i], together_);
      }
      emit(together_);
    }
  }

  // Appends the response to a line that was not kept, with code -32600 and
  // id null.
  void refuse(std::string_view message, std::string& out) {
    error_message_->assign(message);
    write_error(INVALID_REQUEST, json(), out);
  }

 private:
  // The request's "method" when it is an object with a string there, else "".
  static std::string_view method_name(const json& request) {
    const auto member = request.find("method");
    if (member == request.end() || !member->is_string()) return {};
    return member->get_ref<const std::string&>();
  }

  // The request's "id" as read; null when it has none or is not an object.
  static json take_id(json& request) {
    const auto id = request.find("id");
    return id == request.end() ? json() : std::move(*id);
  }

  void write_success(json id, json result, std::string& out) {
    *success_id_ = std::move(id);
    *success_result_ = std::move(result);
    write_json(success_, out);
    *success_id_ = nullptr;
    *success_result_ = nullptr;
  }

  void write_error(int code, json id, std::string& out) {
    *error_code_ = code;
    *error_id_ = std::move(id);
    write_json(error_, out);
    *error_id_ = nullptr;
  }

  BridgeContext context_;
  std::function<void()> before_method_;
  CopiedText copied_;
  std::string parse_fault_;
  std::string together_;  // one response of respond_together at a time
  json error_;
  json* error_code_;
  std::string* error_message_;
  json* error_id_;
  json success_;
  json* success_id_;
  json* success_result_;
};

// ---------------------------------------------------------------- output

// Responses that collect while more input is already buffered are written
// once they reach this size, or before the next method runs once the oldest
// of them has waited OUTPUT_DELAY.
constexpr std::size_t OUTPUT_BATCH = 64 * 1024;
constexpr auto OUTPUT_DELAY = std::chrono::milliseconds(10);

// Writes all of `bytes`, or throws the operating system's error.
void send(int fd, std::string_view bytes) {
  if (const int err = write_all(fd, bytes)) throw os_error(err);
}

}  // namespace

std::optional<std::string> handle_line(ArchiveEngine& engine, std::string_view line,
                                       const Settings& settings) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return std::nullopt;
  std::string out;
  Responder(BridgeContext{engine, settings}).answer(text, out);
  if (out.empty()) return std::nullopt;  // a notification
  return out;
}

void run_agent_bridge(ArchiveEngine& engine, int in_fd, int out_fd, const Settings& settings) {
  std::string out = READY_NOTIFICATION;
  out.push_back('\n');
  send(out_fd, out);
  out.clear();

  // Responses collect in `out` and leave in one write when the bridge is
  // about to wait for input, once OUTPUT_BATCH bytes have collected, before a
  // method runs once the oldest of them has waited OUTPUT_DELAY, and at the
  // end. Lines that arrive together are then answered with a few writes
  // instead of one each: a write that wakes the client can cost as much as a
  // flush of the log to a fast disk.
  using Clock = std::chrono::steady_clock;
  Clock::time_point oldest_unwritten;
  bool output_failed = false;
  const auto flush = [&] {
    output_failed = true;  // until the write is done
    send(out_fd, out);
    output_failed = false;
    out.clear();
    if (out.capacity() > LONG_LINE_BUFFER) std::string().swap(out);
  };
  const auto before_method = [&] {
    if (!out.empty() && Clock::now() - oldest_unwritten >= OUTPUT_DELAY) flush();
  };
  LineReader reader(in_fd, settings.max_line_bytes);
  const std::string too_long =
      "Invalid Request: line longer than " + std::to_string(settings.max_line_bytes) + " bytes";
  Responder responder(BridgeContext{engine, settings}, before_method,
                      [&reader](const char* from, const char* to) { reader.give_back(from, to); });
  std::string response;
  const auto emit = [&](std::string& text, bool long_line) {
    if (text.empty()) return;  // a notification
    if (out.empty()) oldest_unwritten = Clock::now();
    out.append(text).push_back('\n');
    if (text.capacity() > LONG_LINE_BUFFER) std::string().swap(text);
    // The answer to a long line leaves at once, before the memory of its
    // request (a long payload, say) is given back.
    if (out.size() >= OUTPUT_BATCH || long_line) flush();
  };

  // Requests to one method with a batch function (archive/ingest) that
  // follow one another in the lines already read are answered together:
  // their records go to the log with one flush, and their answers are made
  // only after it. Any other line ends the batch first, so it finds the
  // chronicle as if each of them had been answered alone.
  std::vector<json> batch;
  const Method* batch_method = nullptr;
  const auto commit = [&] {
    if (batch.empty()) return;
    std::vector<json> requests = std::move(batch);
    batch.clear();
    responder.respond_together(*batch_method, requests,
                               [&](std::string& text) { emit(text, false); });
  };

  try {
    for (;;) {
      // A batch never waits for more input.
      if (!batch.empty() && !reader.buffered_line()) commit();
      const auto line = reader.next(flush);
      if (!line) break;
      // The CR of a CR LF ending is white space, so trimming drops it.
      const std::string_view text = trim_white_space(line->text);
      if (text.empty() && !line->too_long) continue;
      response.clear();
      if (line->too_long) {
        commit();
        responder.refuse(too_long, response);
        emit(response, false);
        continue;
      }
      const bool long_line = text.size() > LONG_LINE_BUFFER;
      std::optional<json> request =
          responder.parse(text, response, [&reader] { reader.release_long_line(); });
      if (!request) {
        commit();
        emit(response, long_line);
        continue;
      }
      if (const Method* method = Responder::batch_method(*request); method && !long_line) {
        if (method != batch_method) commit();
        batch_method = method;
        batch.push_back(std::move(*request));
        continue;
      }
      commit();
      responder.respond(*request, response);
      emit(response, long_line);
    }
    commit();
  } catch (...) {
    // A failure other than the output's (memory exhausted, an answer that
    // cannot be written as JSON) ends the run as well, but the requests read
    // before it are still answered and the answers go out, as they would have
    // one by one. After a failed write nothing more can be written.
    if (!output_failed) {
      try {
        commit();
      } catch (...) {
        // the first failure is the one reported
      }
      write_all(out_fd, out);
    }
    throw;
  }
  flush();
}

}  // namespace talvenmar
