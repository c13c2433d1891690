// UTF-8 validation, for command-line arguments, environment values and bridge lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenmar {

// How many bytes the UTF-8 sequence that begins with `lead` takes, as its high
// bits tell: 1 for ASCII, 2 from 0xC0, 3 from 0xE0, 4 from 0xF0. A
// continuation byte (0x80..0xBF) begins no sequence and counts 1. Says nothing
// of whether the sequence is well formed (is_valid_utf8 does).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

// Whether `byte` continues a sequence (0x80..0xBF) rather than begins one.
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The code point of the sequence at `at` of valid UTF-8 `text`, and moves
// `at` past it (never past the end of `text`).
char32_t next_code_point(std::string_view text, std::size_t& at);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

}  // namespace talvenmar

namespace talvenmar {

// `bytes` read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace talvenmar
