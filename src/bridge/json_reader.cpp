#include "bridge/json_reader.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bridge/json_scan.hpp"
#include "bridge/json_writer.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// Faults the reader reports; the order follows DESCRIPTIONS.
enum class Fault : std::uint8_t {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacter,
  kKeyMustBeString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
};

constexpr std::string_view DESCRIPTIONS[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// The 128th nested opening bracket or brace is a fault.
constexpr int MAX_DEPTH = 127;

struct ByteTables {
  std::array<bool, 256> whitespace{};
  std::array<char, 256> escape{};      // single-character escapes; 0 = none
  std::array<std::int8_t, 256> hex{};  // value of a hex digit; -1 = none
};

constexpr ByteTables make_tables() {
  ByteTables t;
  for (char c : {' ', '\t', '\n', '\r'}) t.whitespace[static_cast<unsigned char>(c)] = true;
  constexpr std::pair<char, char> escapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                               {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
  for (auto [from, to] : escapes) t.escape[static_cast<unsigned char>(from)] = to;
  for (auto& h : t.hex) h = -1;
  for (int c = 0; c < 10; ++c) t.hex['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t.hex['a' + c] = t.hex['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}

constexpr ByteTables TABLES = make_tables();

inline unsigned char byte(char c) { return static_cast<unsigned char>(c); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Linux 5.14 and 6.1; older kernels refuse them, which is harmless.
#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif
#if !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25
#endif

constexpr std::size_t PAGE_SIZE = 4096;
constexpr std::size_t HUGE_PAGE_SIZE = 2 * 1024 * 1024;
// The most bytes one escape sequence decodes to.
constexpr std::size_t MAX_ESCAPE_BYTES = 4;

// Backs a long string's buffer with huge pages, block by block, just before
// its bytes are written: filling a 2 MiB huge page takes one page fault where
// 4 KiB pages take 512, which is most of the cost of copying a long string.
// Only whole 2 MiB blocks inside the string's own buffer are touched, so no
// other allocation shares them; each is faulted in at one page and collapsed
// into a huge page, and the mapping keeps no lasting huge-page advice. All of
// it is a hint: a kernel that refuses it leaves the copy as correct as before.
class HugeBlocks {
 public:
  // For `out`, whose buffer must not move while this is in use.
  explicit HugeBlocks(const std::string& out) {
    const auto data = reinterpret_cast<std::uintptr_t>(out.data());
    next_ = (data + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    end_ = (data + out.capacity()) & ~(HUGE_PAGE_SIZE - 1);
  }

  // Prepares the blocks that start before `to`, the end of the bytes about to
  // be written.
  void prepare(const char* to) {
    const auto until = std::min(reinterpret_cast<std::uintptr_t>(to), end_);
    if (next_ >= until) return;
    const std::uintptr_t first = next_;
    for (; next_ < until; next_ += HUGE_PAGE_SIZE) {
      if (::madvise(reinterpret_cast<void*>(next_), PAGE_SIZE, MADV_POPULATE_WRITE) != 0) {
        next_ = end_;  // not supported here: stop trying
        return;
      }
    }
    ::madvise(reinterpret_cast<void*>(first), next_ - first, MADV_COLLAPSE);
  }

 private:
  std::uintptr_t next_;  // the first block not yet prepared
  std::uintptr_t end_;   // the end of the last whole block
};

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A recursive-descent reader over one text. Every step returns false after
// recording the first fault; nothing is thrown, and the message is built
// only once parsing has stopped. Where a fault is reported:
//  - fail_at_consumed: the position of the last byte consumed (a byte read and
//    found wrong, or the end of the text after running out inside a token);
//  - fail_at_next: the position of the next unread byte, or of the last byte
//    when the text has ended.
class Reader {
 public:
  Reader(std::string_view text, const CopiedText& copied)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), copied_(copied) {}

  bool parse_document(json& out) {
    if (!parse_value<true>(out, 0)) return false;
    return at_end();
  }

  // Reads the text as parse_document does, with the same faults, but builds
  // nothing; when it is an object, `member` hears of each member's name and
  // value text in turn.
  bool check_document(const MemberText& member) {
    json none;
    skip_whitespace();
    if (member && p_ < end_ && *p_ == '{') {
      ++p_;
      if (!parse_object<false>(none, 1, &member)) return false;
    } else if (!parse_value<false>(none, 0)) {
      return false;
    }
    return at_end();
  }

  // For text already checked: the value that starts at the current position.
  json build() {
    json out;
    parse_value<true>(out, 0);
    return out;
  }

  // For text already checked: steps over the value that starts at the current
  // position and returns its text.
  std::string_view skip() {
    skip_whitespace();
    const char* const start = p_;
    json none;
    parse_value<false>(none, 0);
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

  // For text already checked: appends what write_json writes of the value
  // that starts at the current position. Scalars are built one at a time;
  // arrays are written as they are read, and an object holds only a small
  // entry per member while its members are put in order of their names.
  void write(std::string& out);

  // For text already checked that holds an object: calls `visit` with each
  // member's name and value in turn; a value it neither builds nor takes the
  // text of is skipped.
  void visit_members(const MemberVisitor& visit);

  // The same for the elements of an array, until `visit` returns false.
  void visit_elements(const ElementVisitor& visit);

  // "<description> at line L column C"; the column counts bytes since the
  // last LF before the reported position.
  std::string message() const {
    const std::string_view before(begin_, fault_index_);
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i) line += before[i] == '\n';
    std::string text(DESCRIPTIONS[static_cast<int>(fault_)]);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(fault_index_ - line_start);
    return text;
  }

 private:
  bool fail_at_consumed(Fault fault) {
    fault_ = fault;
    fault_index_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  bool fail_at_next(Fault fault) {
    fault_ = fault;
    fault_index_ = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
  }

  void skip_whitespace() {
    while (p_ < end_ && TABLES.whitespace[byte(*p_)]) ++p_;
  }

  bool at_end() {
    skip_whitespace();
    return p_ == end_ || fail_at_next(Fault::kTrailingCharacters);
  }

  // With kBuild, each parse_* step sets `out` to the value read; without it,
  // the same step reads the same text with the same faults and touches
  // nothing.
  template <bool kBuild>
  bool parse_value(json& out, int depth) {
    skip_whitespace();
    if (p_ == end_) return fail_at_next(Fault::kEofValue);
    switch (*p_) {
      case 'n':
        if constexpr (kBuild) out = nullptr;
        return parse_literal("null");
      case 't':
        if constexpr (kBuild) out = true;
        return parse_literal("true");
      case 'f':
        if constexpr (kBuild) out = false;
        return parse_literal("false");
      case '"': {
        ++p_;
        if constexpr (kBuild) {
          std::string text;
          if (!parse_string<true>(text)) return false;
          out = std::move(text);
          return true;
        } else {
          std::string none;
          return parse_string<false>(none);
        }
      }
      case '[':
        if (depth == MAX_DEPTH) return fail_at_next(Fault::kRecursionLimit);
        ++p_;
        return parse_array<kBuild>(out, depth + 1);
      case '{':
        if (depth == MAX_DEPTH) return fail_at_next(Fault::kRecursionLimit);
        ++p_;
        return parse_object<kBuild>(out, depth + 1);
      case '-':
        ++p_;
        return parse_number<kBuild>(out, true);
      default:
        if (is_digit(*p_)) return parse_number<kBuild>(out, false);
        return fail_at_next(Fault::kExpectedValue);
    }
  }

  bool parse_literal(std::string_view word) {
    ++p_;  // the first letter chose the literal
    for (char expected : word.substr(1)) {
      if (p_ == end_) return fail_at_consumed(Fault::kEofValue);
      if (*p_++ != expected) return fail_at_consumed(Fault::kExpectedIdent);
    }
    return true;
  }

  template <bool kBuild>
  bool parse_array(json& out, int depth) {
    if constexpr (kBuild) out = json::array();
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (p_ == end_) return fail_at_next(Fault::kEofList);
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (!first) {
        if (*p_ != ',') return fail_at_next(Fault::kExpectedListCommaOrEnd);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_next(Fault::kEofValue);
        if (*p_ == ']') return fail_at_next(Fault::kTrailingComma);
      }
      if constexpr (kBuild) {
        if (!parse_value<true>(out.get_ref<json::array_t&>().emplace_back(), depth)) return false;
      } else if (!parse_value<false>(out, depth)) {
        return false;
      }
    }
  }

  // `member`, when given, hears of each member's name and value text.
  template <bool kBuild>
  bool parse_object(json& out, int depth, const MemberText* member = nullptr) {
    if constexpr (kBuild) out = json::object();
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (p_ == end_) return fail_at_next(Fault::kEofObject);
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (!first) {
        if (*p_ != ',') return fail_at_next(Fault::kExpectedObjectCommaOrEnd);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_next(Fault::kEofValue);
        if (*p_ == '}') return fail_at_next(Fault::kTrailingComma);
      }
      if (*p_ != '"') return fail_at_next(Fault::kKeyMustBeString);
      ++p_;
      std::string name;
      if (kBuild || member != nullptr ? !parse_string<true>(name) : !parse_string<false>(name)) {
        return false;
      }
      skip_whitespace();
      if (p_ == end_) return fail_at_next(Fault::kEofObject);
      if (*p_ != ':') return fail_at_next(Fault::kExpectedColon);
      ++p_;
      if constexpr (kBuild) {
        // A name given twice keeps the later value: the slot is simply overwritten.
        auto& members = out.get_ref<json::object_t&>();
        if (!parse_value<true>(members[std::move(name)], depth)) return false;
      } else {
        skip_whitespace();
        const char* const value = p_;
        if (!parse_value<false>(out, depth)) return false;
        if (member != nullptr) {
          (*member)(name, std::string_view(value, static_cast<std::size_t>(p_ - value)));
        }
      }
    }
  }

  // Called after the opening quotation mark; leaves p_ after the closing one.
  // Without kBuild, `out` is left alone.
  template <bool kBuild>
  bool parse_string(std::string& out) {
    const char* const start = p_;
    const char* stop = find_string_stop(p_, end_);
    if (!kBuild && stop < end_ && *stop == '"') {
      p_ = stop + 1;
      return true;
    }
    if (stop < end_ && *stop == '"') {  // no escapes: one exact copy
      const auto size = static_cast<std::size_t>(stop - start);
      out.reserve(size);
      if (size < HUGE_PAGE_SIZE) {
        out.assign(start, stop);
      } else if (!copied_) {
        HugeBlocks(out).prepare(out.data() + size);
        out.assign(start, stop);
      } else {
        // In pieces that end on 2 MiB boundaries of the text, each reported
        // once copied. The string's memory is prepared piece by piece too, so
        // that the caller can give back the text's pages as fast as the
        // string takes new ones.
        HugeBlocks blocks(out);
        for (const char* piece = start; piece < stop;) {
          const std::size_t to_boundary =
              HUGE_PAGE_SIZE - reinterpret_cast<std::uintptr_t>(piece) % HUGE_PAGE_SIZE;
          const char* piece_end =
              piece + std::min(to_boundary, static_cast<std::size_t>(stop - piece));
          blocks.prepare(out.data() + out.size() + (piece_end - piece));
          out.append(piece, piece_end);
          copied_(piece, piece_end);
          piece = piece_end;
        }
      }
      p_ = stop + 1;
      return true;
    }
    if (kBuild && stop < end_ && *stop == '\\') {
      out.reserve(static_cast<std::size_t>(escaped_extent(stop) - start));
    }
    // The decoded string may be much shorter than its reserve: blocks are
    // prepared only as the bytes reach them.
    std::optional<HugeBlocks> blocks;
    if (kBuild && out.capacity() >= HUGE_PAGE_SIZE) blocks.emplace(out);
    for (;;) {
      if (stop == end_) {
        p_ = end_;
        return fail_at_consumed(Fault::kEofString);
      }
      if (*stop != '"' && *stop != '\\') {
        p_ = stop + 1;
        return fail_at_consumed(Fault::kControlCharacter);
      }
      if constexpr (kBuild) {
        if (blocks) blocks->prepare(out.data() + out.size() + (stop - p_) + MAX_ESCAPE_BYTES);
        out.append(p_, stop);
      }
      p_ = stop + 1;
      if (*stop == '"') return true;
      if (!parse_escape<kBuild>(out)) return false;
      stop = find_string_stop(p_, end_);
    }
  }

  // Where the string holding the backslash at `stop` ends (its closing
  // quotation mark, a control character or the end of the text): an upper
  // bound of its decoded length, since escapes only shrink.
  const char* escaped_extent(const char* stop) const {
    while (stop < end_ && *stop == '\\') {
      if (end_ - stop < 2) return end_;
      stop = find_string_stop(stop + 2, end_);
    }
    return stop;
  }

  // Called after a backslash.
  template <bool kBuild>
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_at_consumed(Fault::kEofString);
    const char c = *p_++;
    if (c == 'u') return parse_unicode_escape<kBuild>(out);
    const char decoded = TABLES.escape[byte(c)];
    if (decoded == 0) return fail_at_consumed(Fault::kInvalidEscape);
    if constexpr (kBuild) out.push_back(decoded);
    return true;
  }

  // Called after "\u". A leading surrogate must be followed by "\u" and a
  // trailing one; a trailing surrogate on its own is refused as well.
  template <bool kBuild>
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at_consumed(Fault::kLoneLeadingSurrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (p_ == end_) return fail_at_consumed(Fault::kEofString);
        if (*p_++ != expected) return fail_at_consumed(Fault::kUnexpectedEndOfHexEscape);
      }
      std::uint32_t trail = 0;
      if (!parse_hex4(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) {
        return fail_at_consumed(Fault::kLoneLeadingSurrogate);
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    if constexpr (kBuild) append_utf8(unit, out);
    return true;
  }

  bool parse_hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_at_consumed(Fault::kEofString);
    }
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = TABLES.hex[byte(*p_++)];
      valid = valid && digit >= 0;
      unit = unit << 4 | static_cast<std::uint32_t>(digit & 0xF);
    }
    return valid || fail_at_consumed(Fault::kInvalidEscape);
  }

  // Called at the first digit (after the minus sign of a negative number).
  // Integers become unsigned (non-negative) or signed (negative) 64-bit
  // values when they fit; everything else, -0 included, becomes the nearest
  // double.
  template <bool kBuild>
  bool parse_number(json& out, bool negative) {
    const char* const start = negative ? p_ - 1 : p_;
    if (p_ == end_) return fail_at_consumed(Fault::kEofValue);
    const char first = *p_++;
    if (!is_digit(first)) return fail_at_consumed(Fault::kInvalidNumber);

    std::uint64_t magnitude = static_cast<std::uint64_t>(first - '0');
    bool fits_u64 = true;
    std::int64_t integer_digits = 1;
    if (first == '0') {
      if (p_ < end_ && is_digit(*p_)) return fail_at_next(Fault::kInvalidNumber);
    } else {
      constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
      for (; p_ < end_ && is_digit(*p_); ++p_, ++integer_digits) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        fits_u64 =
            fits_u64 && (magnitude < MAX / 10 || (magnitude == MAX / 10 && digit <= MAX % 10));
        if (fits_u64) magnitude = magnitude * 10 + digit;
      }
    }
    bool nonzero = first != '0';
    // Decimal exponent of the first significant digit plus one, before the
    // exponent part: tells an overflow from an underflow.
    std::int64_t scale = nonzero ? integer_digits : 0;
    bool integral = fits_u64;

    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* const digits = p_;
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        if (!nonzero && *p_ == '0') --scale;
        nonzero = nonzero || *p_ != '0';
      }
      if (p_ == digits) {
        return fail_at_next(p_ == end_ ? Fault::kEofValue : Fault::kInvalidNumber);
      }
      integral = false;
    }

    std::int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative_exponent = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (p_ == end_) return fail_at_consumed(Fault::kEofValue);
      if (!is_digit(*p_++)) return fail_at_consumed(Fault::kInvalidNumber);
      exponent = p_[-1] - '0';
      while (p_ < end_ && is_digit(*p_)) {
        exponent = exponent * 10 + (*p_++ - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: too large unless the value is zero or
          // the exponent negative, and then the value is zero.
          if (nonzero && !negative_exponent) return fail_at_consumed(Fault::kNumberOutOfRange);
          while (p_ < end_ && is_digit(*p_)) ++p_;
          if constexpr (kBuild) out = negative ? -0.0 : 0.0;
          return true;
        }
      }
      if (negative_exponent) exponent = -exponent;
      integral = false;
    }

    if (integral) {
      constexpr auto MIN_MAGNITUDE = std::uint64_t{1} << 63;  // of INT64_MIN
      if constexpr (!kBuild) return true;
      if (!negative) {
        out = magnitude;
        return true;
      }
      if (magnitude != 0 && magnitude <= MIN_MAGNITUDE) {
        out = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }

    double value = 0;
    if (std::from_chars(start, p_, value).ec == std::errc::result_out_of_range) {
      if (scale + exponent > 0) return fail_at_consumed(Fault::kNumberOutOfRange);
      value = negative ? -0.0 : 0.0;  // below the smallest subnormal
    }
    if constexpr (kBuild) out = value;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const CopiedText& copied_;
  Fault fault_ = Fault::kExpectedValue;
  std::size_t fault_index_ = 0;
};

class ReaderMember final : public JsonMember {
 public:
  ReaderMember(Reader& reader, char first) : reader_(reader), first_(first) {}
  char first() override { return first_; }
  json build() override {
    used_ = true;
    return reader_.build();
  }
  std::string_view text() override {
    used_ = true;
    return reader_.skip();
  }
  bool used() const { return used_; }

 private:
  Reader& reader_;
  char first_;
  bool used_ = false;
};

// One member of an object being written by Reader::write: its name, decoded
// into a buffer of the object's names, and where its value starts.
struct NameEntry {
  std::size_t name_at;
  std::size_t name_size;
  const char* value;
};

void Reader::write(std::string& out) {
  skip_whitespace();
  if (*p_ == '[') {
    ++p_;
    out += '[';
    skip_whitespace();
    if (*p_ != ']') {
      for (;;) {
        write(out);
        skip_whitespace();
        if (*p_ == ']') break;
        ++p_;  // the comma
        out += ',';
      }
    }
    ++p_;
    out += ']';
    return;
  }
  if (*p_ != '{') {
    write_json(build(), out);
    return;
  }
  // Counted first, so that the entries and names take exactly what they need.
  const char* const object = p_;
  std::size_t count = 0;
  std::size_t names_size = 0;
  visit_members([&](const std::string& name, JsonMember&) {
    ++count;
    names_size += name.size();
  });
  p_ = object;
  std::vector<NameEntry> members;
  members.reserve(count);
  std::string names;
  names.reserve(names_size);
  visit_members([&](const std::string& name, JsonMember& value) {
    members.push_back({names.size(), name.size(), p_});
    names += name;
    value.text();
  });
  ++p_;  // the closing brace
  const auto name_of = [&names](const NameEntry& entry) {
    return std::string_view(names).substr(entry.name_at, entry.name_size);
  };
  // In order of names, and of the text among equal names: the last of them
  // is the one that counts.
  std::sort(members.begin(), members.end(), [&](const NameEntry& a, const NameEntry& b) {
    const int order = name_of(a).compare(name_of(b));
    return order != 0 ? order < 0 : a.value < b.value;
  });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = name_of(members[i]);
    if (i + 1 < members.size() && name_of(members[i + 1]) == name) continue;
    if (!first) out += ',';
    first = false;
    write_json(json(std::string(name)), out);
    out += ':';
    const char* const value = members[i].value;
    Reader reader(std::string_view(value, static_cast<std::size_t>(end_ - value)), copied_);
    reader.write(out);
  }
  out += '}';
}

void Reader::visit_elements(const ElementVisitor& visit) {
  skip_whitespace();
  ++p_;  // the opening bracket
  for (;;) {
    skip_whitespace();
    if (*p_ == ']') return;
    if (*p_ == ',') {
      ++p_;
      skip_whitespace();
    }
    ReaderMember element(*this, *p_);
    const bool more = visit(element);
    if (!element.used()) skip();
    if (!more) return;
  }
}

void Reader::visit_members(const MemberVisitor& visit) {
  skip_whitespace();
  ++p_;  // the opening brace
  for (;;) {
    skip_whitespace();
    if (*p_ == '}') return;
    if (*p_ == ',') {
      ++p_;
      skip_whitespace();
    }
    ++p_;  // the name's quotation mark
    std::string name;
    parse_string<true>(name);
    skip_whitespace();
    ++p_;  // the colon
    skip_whitespace();
    ReaderMember value(*this, *p_);
    visit(name, value);
    if (!value.used()) skip();
  }
}

}  // namespace

bool check_json(std::string_view text, std::string& error, const MemberText& member) {
  const CopiedText none;
  Reader reader(text, none);
  if (reader.check_document(member)) return true;
  error = reader.message();
  return false;
}

nlohmann::json build_json(std::string_view text, const CopiedText& copied) {
  Reader reader(text, copied);
  return reader.build();
}

void visit_elements(std::string_view text, const ElementVisitor& visit, const CopiedText& copied) {
  Reader reader(text, copied);
  reader.visit_elements(visit);
}

void visit_members(std::string_view text, const MemberVisitor& visit, const CopiedText& copied) {
  Reader reader(text, copied);
  reader.visit_members(visit);
}

nlohmann::json build_kind(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  switch (text[start]) {
    case '"':
      return "";
    case '[':
      return json::array();
    case '{':
      return json::object();
    default:
      return build_json(text);
  }
}

nlohmann::json build_string_members(std::string_view text, std::span<const std::string_view> names,
                                    const CopiedText& copied) {
  if (text[text.find_first_not_of(" \t\n\r")] != '{') return build_kind(text);
  json members = json::object();
  visit_members(
      text,
      [&](const std::string& name, JsonMember& value) {
        if (std::find(names.begin(), names.end(), name) == names.end()) return;
        members[name] = value.first() == '"' ? value.build() : build_kind(value.text());
      },
      copied);
  return members;
}

void write_json_text(std::string_view text, std::string& out) {
  const CopiedText none;
  Reader reader(text, none);
  reader.write(out);
}

std::optional<nlohmann::json> try_parse_json(std::string_view text, std::string& error,
                                             const CopiedText& copied) {
  Reader reader(text, copied);
  std::optional<json> value(std::in_place);
  if (reader.parse_document(*value)) return value;
  error = reader.message();
  return std::nullopt;
}

nlohmann::json parse_json(std::string_view text) {
  std::string error;
  auto value = try_parse_json(text, error);
  if (!value) throw Error(std::move(error));
  return std::move(*value);
}

}  // namespace talvenmar
