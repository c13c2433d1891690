#include "app/agent_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include <nlohmann/json.hpp>

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/mcp_tools.hpp"
#include "engine/error.hpp"
#include "engine/utf8.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

constexpr int PARSE_ERROR = -32700;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int ENGINE_FAILURE = -32000;

// ---------------------------------------------------------------- methods

// A method gets the whole request object and returns its result value; an
// Error it throws becomes an ENGINE_FAILURE response with the error's message,
// a MethodError a response with the error's own code and message.
using MethodFunction = json (*)(ArchiveEngine& engine, const json& request);

// params.payload when params is an object and payload a string, else empty.
json archive_ingest(ArchiveEngine& engine, const json& request) {
  std::string_view payload;
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto member = params->find("payload");
    if (member != params->end() && member->is_string()) {
      payload = member->get_ref<const std::string&>();
    }
  }
  return ingest_result(engine, payload);
}

json archive_verify(ArchiveEngine& engine, const json&) { return verify_result(engine); }

struct Method {
  std::string_view name;
  MethodFunction call;
};

constexpr Method METHODS[] = {
    {"archive/ingest", archive_ingest},
    {"archive/verify", archive_verify},
    // The handshake and tools of the Model Context Protocol (mcp_tools.hpp).
    {"initialize", mcp_initialize},
    {"ping", mcp_ping},
    {"tools/list", mcp_tools_list},
    {"tools/call", mcp_tools_call},
};

// Exact, case-sensitive lookup.
const Method* find_method(std::string_view name) {
  for (const Method& method : METHODS) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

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
  explicit Responder(ArchiveEngine& engine, std::function<void()> before_method = {},
                     CopiedText copied = {})
      : engine_(engine), before_method_(std::move(before_method)), copied_(std::move(copied)) {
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
  // notification. `parsed` is called once the text has been parsed; `text`
  // is not touched after that. The parsed request is kept until
  // release_request() or the next answer, so that the memory of a long one
  // can be given back after its response has been written.
  template <class Parsed>
  void answer(std::string_view text, std::string& out, Parsed&& parsed) {
    std::optional<json> parsed_request = try_parse_json(text, parse_fault_, copied_);
    parsed();
    if (!parsed_request) {
      error_message_->assign("Parse error: ").append(parse_fault_);
      write_error(PARSE_ERROR, json(), out);
      return;
    }
    request_ = std::move(*parsed_request);
    json& request = request_;

    std::string_view name;
    const auto method_member = request.find("method");
    if (method_member != request.end() && method_member->is_string()) {
      name = method_member->get_ref<const std::string&>();
    }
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
      result = method->call(engine_, request);
    } catch (const MethodError& error) {
      error_message_->assign(error.what());
      write_error(error.code(), take_id(request), out);
      return;
    } catch (const Error& error) {
      error_message_->assign(error.message());
      write_error(ENGINE_FAILURE, take_id(request), out);
      return;
    }
    *success_id_ = take_id(request);
    *success_result_ = std::move(result);
    write_json(success_, out);
    *success_id_ = nullptr;
    *success_result_ = nullptr;
  }

  // Gives back the last parsed request.
  void release_request() { request_ = json(); }

 private:
  // The request's "id" as read; null when it has none or is not an object.
  static json take_id(json& request) {
    const auto id = request.find("id");
    return id == request.end() ? json() : std::move(*id);
  }

  void write_error(int code, json id, std::string& out) {
    *error_code_ = code;
    *error_id_ = std::move(id);
    write_json(error_, out);
    *error_id_ = nullptr;
  }

  ArchiveEngine& engine_;
  std::function<void()> before_method_;
  CopiedText copied_;
  std::string parse_fault_;
  json request_;
  json error_;
  json* error_code_;
  std::string* error_message_;
  json* error_id_;
  json success_;
  json* success_id_;
  json* success_result_;
};

// ---------------------------------------------------------------- input

constexpr std::size_t READ_BLOCK = 64 * 1024;
// A buffer above this size is given back once its long line has been parsed.
constexpr std::size_t LONG_LINE_BUFFER = 1024 * 1024;
constexpr std::size_t PAGE = 4096;
constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
constexpr int PIPE_BUFFER = 1024 * 1024;

// Cuts the bytes of a descriptor into lines. Reads blocks of at least
// READ_BLOCK bytes into one buffer; short lines are handed out in place, and
// the buffer grows only while one line is longer than what it holds.
//
// The buffer is mapped memory: growing moves its pages (mremap) instead of
// copying them, and from HUGE_PAGE on it asks for transparent huge pages, so
// that filling a long line takes one page fault per 2 MiB instead of one per
// 4 KiB, which is most of the cost of reading it.
class LineReader {
 public:
  // When `fd` is a pipe, its buffer is raised to 1 MiB (a hint; other inputs
  // ignore it): a long line then arrives in 1 MiB reads instead of 64 KiB
  // ones, with a sixteenth of the wake-ups of the two processes.
  explicit LineReader(int fd) : fd_(fd) { ::fcntl(fd, F_SETPIPE_SZ, PIPE_BUFFER); }
  ~LineReader() { unmap(data_, capacity_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF, or nothing when the input has ended or
  // cannot be read, or when the next line is not valid UTF-8 (which ends the
  // input too). A read error drops the unfinished line. The view is valid
  // until the next call of next() or release_long_line(). `before_read` is
  // called whenever the line is not yet all in the buffer, just before the
  // reader may block on the input.
  //
  // A line is checked as UTF-8 as it arrives, block by block, while its bytes
  // are fresh in the cache and the writer is still busy; a line found invalid
  // ends the input without waiting for the rest of it.
  template <class BeforeRead>
  std::optional<std::string_view> next(BeforeRead&& before_read) {
    for (;;) {
      const std::size_t unscanned = end_ - begin_ - scanned_;
      if (unscanned > 0) {
        const char* from = data_ + begin_ + scanned_;
        if (const void* lf = std::memchr(from, '\n', unscanned)) {
          const std::size_t length = static_cast<const char*>(lf) - (data_ + begin_);
          if (!checked_up_to(data_ + begin_ + length)) return std::nullopt;
          return take(length, length + 1);
        }
        scanned_ += unscanned;
        if (!checked_up_to(whole_characters_end(data_ + begin_ + checked_, data_ + end_))) {
          return std::nullopt;
        }
      }
      if (ended_) {
        if (begin_ == end_ || !checked_up_to(data_ + end_)) return std::nullopt;
        return take(end_ - begin_, end_ - begin_);
      }
      before_read();
      if (!fill()) return std::nullopt;
    }
  }

  // Gives back the memory of the whole pages in [from, to) of the current line,
  // bytes the caller has copied and will not read again; they read as zeros
  // afterwards. A long payload is then held once, not twice: its copy takes
  // the pages its line gives up.
  void give_back(const char* from, const char* to) {
    const auto first = (reinterpret_cast<std::uintptr_t>(from) + PAGE - 1) / PAGE * PAGE;
    const auto last = reinterpret_cast<std::uintptr_t>(to) / PAGE * PAGE;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }

  // Gives back the memory of a buffer that grew for a long line, keeping the
  // bytes read after that line.
  void release_long_line() {
    const std::size_t kept = end_ - begin_;
    if (capacity_ <= LONG_LINE_BUFFER || kept > capacity_ / 4) return;
    const std::size_t capacity = round_up(kept + READ_BLOCK);
    char* fresh = map(capacity);
    if (fresh == nullptr) return;  // keep the large buffer
    std::memcpy(fresh, data_ + begin_, kept);
    unmap(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
    begin_ = 0;
    end_ = kept;
  }

 private:
  static std::size_t round_up(std::size_t size) {
    return (size + READ_BLOCK - 1) / READ_BLOCK * READ_BLOCK;
  }

  static void advise(char* data, std::size_t size) {
    if (size >= HUGE_PAGE) ::madvise(data, size, MADV_HUGEPAGE);  // a hint only
  }

  // Fresh zeroed memory, or nullptr.
  static char* map(std::size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    advise(static_cast<char*>(data), size);
    return static_cast<char*>(data);
  }

  // `data` grown to `size` bytes, moved if need be, or nullptr.
  static char* remap(char* data, std::size_t old_size, std::size_t size) {
    void* moved = ::mremap(data, old_size, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return nullptr;
    advise(static_cast<char*>(moved), size);
    return static_cast<char*>(moved);
  }

  static void unmap(char* data, std::size_t size) {
    if (data != nullptr) ::munmap(data, size);
  }

  // Hands out `length` bytes from begin_ and moves past `consumed` bytes.
  std::string_view take(std::size_t length, std::size_t consumed) {
    const std::string_view line(data_ + begin_, length);
    begin_ += consumed;
    scanned_ = 0;
    checked_ = 0;
    return line;
  }

  // Checks the current line's bytes from checked_ up to `to` as UTF-8; false
  // when they are not.
  bool checked_up_to(const char* to) {
    const char* from = data_ + begin_ + checked_;
    if (!is_valid_utf8(std::string_view(from, static_cast<std::size_t>(to - from)))) return false;
    checked_ = static_cast<std::size_t>(to - (data_ + begin_));
    return true;
  }

  // The end of the whole characters in [from, to): `to`, or the start of a
  // last character whose other bytes have not arrived yet.
  static const char* whole_characters_end(const char* from, const char* to) {
    const char* start = to;  // steps back over up to three continuation bytes
    while (start > from && to - start < 3 &&
           (static_cast<unsigned char>(start[-1]) & 0xc0) == 0x80) {
      --start;
    }
    if (start == from) return to;
    const auto lead = static_cast<unsigned char>(start[-1]);
    const std::ptrdiff_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return to - (start - 1) < length ? start - 1 : to;
  }

  // Makes room for a block: first by moving the unfinished line to the
  // front, then by doubling the buffer.
  void make_room() {
    if (capacity_ - end_ >= READ_BLOCK) return;
    if (begin_ > 0) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (capacity_ - end_ >= READ_BLOCK) return;
    }
    const std::size_t capacity = std::max(2 * capacity_, 2 * READ_BLOCK);
    char* grown = data_ == nullptr ? map(capacity) : remap(data_, capacity_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }

  // Reads one more block; false on a read error. Sets ended_ at end of input.
  bool fill() {
    make_room();
    for (;;) {
      const ssize_t n = ::read(fd_, data_ + end_, capacity_ - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        ended_ = true;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
  }

  int fd_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no LF
  std::size_t checked_ = 0;  // bytes after begin_ known to be valid UTF-8
  bool ended_ = false;
};

// ---------------------------------------------------------------- output

// Responses that collect while more input is already buffered are written
// once they reach this size, or before the next method runs once the oldest
// of them has waited OUTPUT_DELAY.
constexpr std::size_t OUTPUT_BATCH = 64 * 1024;
constexpr auto OUTPUT_DELAY = std::chrono::milliseconds(10);

// Writes all of `bytes`, retrying after interruptions and partial writes.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) throw Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    throw os_error(errno);
  }
}

}  // namespace

json ingest_result(ArchiveEngine& engine, std::string_view payload) {
  IngestReceipt receipt = engine.ingest(payload, INGEST_ACTION_CODE);
  json result = json::object();
  result["hash"] = std::move(receipt.hash);
  result["record_id"] = receipt.record_id;
  return result;
}

json verify_result(ArchiveEngine& engine) {
  json result = json::object();
  result["intact"] = engine.chronicle.verify_chain();
  return result;
}

std::optional<std::string> handle_line(ArchiveEngine& engine, std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return std::nullopt;
  std::string out;
  Responder(engine).answer(text, out, [] {});
  if (out.empty()) return std::nullopt;  // a notification
  return out;
}

void run_agent_bridge(ArchiveEngine& engine, int in_fd, int out_fd) {
  std::string out = READY_NOTIFICATION;
  out.push_back('\n');
  write_all(out_fd, out);
  out.clear();

  // Responses collect in `out` and leave in one write when the bridge is
  // about to wait for input, once OUTPUT_BATCH bytes have collected, before a
  // method runs once the oldest of them has waited OUTPUT_DELAY, and at the
  // end. Lines that arrive together are then answered with a few writes
  // instead of one each: a write that wakes the client can cost as much as a
  // flush of the log to a fast disk.
  using Clock = std::chrono::steady_clock;
  Clock::time_point oldest_unwritten;
  const auto flush = [&] {
    write_all(out_fd, out);
    out.clear();
    if (out.capacity() > LONG_LINE_BUFFER) std::string().swap(out);
  };
  const auto before_method = [&] {
    if (!out.empty() && Clock::now() - oldest_unwritten >= OUTPUT_DELAY) flush();
  };
  LineReader reader(in_fd);
  Responder responder(engine, before_method,
                      [&reader](const char* from, const char* to) { reader.give_back(from, to); });
  std::string response;
  try {
    while (const auto line = reader.next(flush)) {
      // The CR of a CR LF ending is white space, so trimming drops it.
      const std::string_view text = trim_white_space(*line);
      if (text.empty()) continue;
      response.clear();
      responder.answer(text, response, [&reader] { reader.release_long_line(); });
      if (!response.empty()) {  // else a notification
        if (out.empty()) oldest_unwritten = Clock::now();
        out.append(response).push_back('\n');
        if (response.capacity() > LONG_LINE_BUFFER) std::string().swap(response);
        // The answer to a long line leaves at once, before the memory of its
        // request (a long payload, say) is given back.
        if (out.size() >= OUTPUT_BATCH || text.size() > LONG_LINE_BUFFER) flush();
      }
      responder.release_request();
    }
  } catch (const Error&) {
    throw;  // the output failed: nothing more can be written
  } catch (...) {
    // Anything else ends the run as well, but the answers made before it
    // still go out, as they would have one by one.
    try {
      write_all(out_fd, out);
    } catch (const Error&) {
    }
    throw;
  }
  flush();
}

}  // namespace talvenmar
