#include "bridge/ingest_request.hpp"

#include <charconv>

#include "bridge/envelope.hpp"
#include "bridge/json_scan.hpp"

namespace talvenmar {
namespace {

// The longest id read here: every integer of up to 19 digits fits 64 bits.
constexpr std::size_t MAX_ID_DIGITS = 19;

// Steps over the tokens of one text; every step returns false, without
// saying why, at anything outside the shape it looks for.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // The next token, when it is the character `c`.
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The next token, when it is a string without escapes: `content` gets its
  // bytes, `token` the string with its quotation marks.
  bool plain_string(std::string_view& content, std::string_view& token) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return false;
    const char* const start = p_;
    const char* const stop = find_string_stop(start + 1, end_);
    if (stop == end_ || *stop != '"') return false;
    content = std::string_view(start + 1, static_cast<std::size_t>(stop - start - 1));
    p_ = stop + 1;
    token = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  bool plain_string(std::string_view& content) {
    std::string_view token;
    return plain_string(content, token);
  }

  // The next token as an id: a string without escapes, null, or the digits
  // of a non-negative integer of at most MAX_ID_DIGITS digits without a
  // leading zero. What follows the digits is left to the caller: a fraction
  // or an exponent is not a ',' or '}'.
  bool id(std::string_view& text) {
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == '"') {
      std::string_view content;
      return plain_string(content, text);
    }
    if (*p_ == 'n') {
      if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
      text = std::string_view(p_, 4);
      p_ += 4;
      return true;
    }
    const char* const start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || digits > MAX_ID_DIGITS || (*start == '0' && digits > 1)) return false;
    text = std::string_view(start, digits);
    return true;
  }

 private:
  void skip_space() {
    while (p_ < end_ && is_json_space(*p_)) ++p_;
  }

  const char* p_;
  const char* const end_;
};

// params: an object with the one member "payload", a string.
bool read_params(Scanner& scanner, std::string_view& payload) {
  std::string_view name;
  return scanner.take('{') && scanner.plain_string(name) && name == "payload" &&
         scanner.take(':') && scanner.plain_string(payload) && scanner.take('}');
}

}  // namespace

bool read_ingest_request(std::string_view text, IngestRequest& request) {
  enum : unsigned { JSONRPC = 1, ID = 2, METHOD = 4, PARAMS = 8 };
  Scanner scanner(text);
  if (!scanner.take('{')) return false;
  unsigned seen = 0;
  std::string_view id = "null";
  std::string_view payload;
  do {
    std::string_view name;
    if (!scanner.plain_string(name) || !scanner.take(':')) return false;
    unsigned member = 0;
    if (name == "jsonrpc") {
      std::string_view version;
      if (!scanner.plain_string(version)) return false;
      member = JSONRPC;
    } else if (name == "id") {
      if (!scanner.id(id)) return false;
      member = ID;
    } else if (name == "method") {
      std::string_view method;
      if (!scanner.plain_string(method) || method != "archive/ingest") return false;
      member = METHOD;
    } else if (name == "params") {
      if (!read_params(scanner, payload)) return false;
      member = PARAMS;
    } else {
      return false;
    }
    if ((seen & member) != 0) return false;  // given twice: the later one would count
    seen |= member;
  } while (scanner.take(','));
  if (!scanner.take('}') || !scanner.at_end()) return false;
  if ((seen & (METHOD | PARAMS)) != (METHOD | PARAMS)) return false;
  request.id = id;
  request.payload = payload;
  return true;
}

void write_ingest_answer(std::string_view id, std::string_view hash, std::uint64_t record_id,
                         std::string& out) {
  char digits[24];
  const char* const digits_end = std::to_chars(digits, digits + sizeof digits, record_id).ptr;
  open_result(id, out);
  out.append(R"({"hash":")")
      .append(hash)
      .append(R"(","record_id":)")
      .append(digits, static_cast<std::size_t>(digits_end - digits))
      .push_back('}');
  close_result(out);
}

}  // namespace talvenmar
