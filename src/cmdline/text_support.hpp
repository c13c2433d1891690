// Pieces the parser and the styles share: decimal numbers as the command line
// reads them, similar names, the executable's name and two-column listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdline/command_table.hpp"

namespace talvenmar::cmdline {

// Decimal digits after an optional '+' into `out`; otherwise why not. The
// digits are read in order and the first fault met decides the message, so
// "1x" followed by forty digits is an invalid digit while forty digits
// followed by "x" is too large.
constexpr std::optional<std::string_view> parse_unsigned(std::string_view text,
                                                         std::uint64_t& out) {
  constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
  if (text.empty()) return "cannot parse integer from empty string";
  if (text == "+") return INVALID_DIGIT;
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return INVALID_DIGIT;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

// The number a table's default reads as; UINT64_MAX when it reads as none.
constexpr std::uint64_t default_number(const Option& option) {
  std::uint64_t number = 0;
  return option.default_value && !parse_unsigned(*option.default_value, number) ? number
                                                                                : UINT64_MAX;
}

// Jaro similarity of two UTF-8 texts, over code points: 1 for equal texts, 0
// for nothing in common.
double jaro(std::string_view a, std::string_view b);

// The candidates similar to `typed` (Jaro above 0.7), least similar first;
// equally similar ones keep their order.
std::vector<std::string_view> similar(std::string_view typed,
                                      const std::vector<std::string_view>& candidates);

// Length of the UTF-8 character that starts `text` (not empty), or 0 when it
// is malformed.
std::size_t first_char_length(std::string_view text);

// The file name of the executable as invoked: the last component of `argv0`.
// Without one (an empty path, "/", "..", text that is not UTF-8) `declared`
// stands in.
std::string program_name(std::string_view argv0, std::string_view declared);

// Two-column rows: indented by two, the left column padded to the longest
// entry plus two.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows);

// Whether the option takes a value.
constexpr bool takes_value(const Option& option) {
  return option.kind == ValueKind::kText || option.kind == ValueKind::kPath ||
         option.kind == ValueKind::kUnsigned;
}

}  // namespace talvenmar::cmdline
