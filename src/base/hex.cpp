/*
 * Converts between bytes and lower-case hexadecimal text, and formats single bytes and strings for
 * error messages. hex_into does the encoding: it handles sixteen bytes per step with SSE2 when the
 * compiler targets it and finishes the remainder from the DIGIT_PAIRS table, while to_hex sizes a
 * string and fills it through hex_into. Decoding looks each character up in DIGIT_VALUES and
 * reports the first bad one through quote_byte. quote_byte and debug_quote escape quote marks,
 * backslashes and control characters.
 */
#include "base/hex.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.hpp"

namespace talvenmar {
namespace {

// The two lower-case digits of every byte value, side by side: one table
// look-up and one two-byte copy per byte.
constexpr std::array<char, 512> DIGIT_PAIRS = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    // For example, b = 0xa7 sets pairs[334] to 'a' and pairs[335] to '7'.
    pairs[2 * b] = digits[b >> 4];
    pairs[2 * b + 1] = digits[b & 0x0f];
  }
  return pairs;
}();

// The value of every hexadecimal digit of either case; 0xff for other bytes.
constexpr std::array<std::uint8_t, 256> DIGIT_VALUES = [] {
  std::array<std::uint8_t, 256> values{};
  // 0xff marks a non-digit; every real digit value is at most 0x0f, which the decoder's single
  // range test relies on.
  values.fill(0xff);
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values['a' + c] = values['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return values;
}();

[[noreturn]] void throw_invalid_character(std::string_view text, std::size_t i) {
  // i is the byte index into text, counted from zero.
  throw Error("Invalid character " + quote_byte(static_cast<unsigned char>(text[i])) +
              " at position " + std::to_string(i));
}

}  // namespace

void hex_into(char* out, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: split each into its two nibbles, interleave them
  // high first, and turn each nibble d into '0' + d, plus 39 more when d > 9
  // ('a' - '0' - 10).
  const __m128i low_nibbles = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  const auto to_digits = [&](__m128i nibbles) {
    // A signed compare is enough because nibbles are 0 to 15. For nibble 11: 11 + '0' gives 59,
    // and adding 39 gives 98, which is 'b'.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), letters);
  };
  // size - i cannot wrap because i never exceeds size. A 40-byte input runs two vector steps for
  // bytes 0 to 31 and leaves 8 bytes for the table loop.
  for (; size - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The shift works on 16-bit lanes, so bits from the neighbouring byte slide in; the mask keeps
    // only the four bits that were this byte's high nibble.
    const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), low_nibbles);
    const __m128i low = _mm_and_si128(x, low_nibbles);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                     to_digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                     to_digits(_mm_unpackhi_epi8(high, low)));
  }
#endif
  // The tail after the vector loop, or the whole input when SSE2 is absent.
  for (; i < size; ++i) std::memcpy(out + 2 * i, &DIGIT_PAIRS[2 * p[i]], 2);
}

std::string to_hex(const void* bytes, std::size_t size) {
  // std::string keeps its own terminator, so hex_into writes exactly 2 * size characters.
  std::string text(2 * size, '\0');
  hex_into(text.data(), bytes, size);
  return text;
}

std::string to_hex(std::string_view bytes) { return to_hex(bytes.data(), bytes.size()); }

std::string to_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string decode_hex(std::string_view text) {
  std::string bytes;
  decode_hex_append(text, bytes);
  return bytes;
}

void decode_hex_append(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) throw Error("Odd number of digits");
  const std::size_t start = out.size();
  // After a throw, out keeps this new length: the pairs decoded so far, then zero bytes.
  out.resize(start + text.size() / 2);
  char* bytes = out.data() + start;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t high = DIGIT_VALUES[static_cast<unsigned char>(text[i])];
    const std::uint8_t low = DIGIT_VALUES[static_cast<unsigned char>(text[i + 1])];
    // The OR exceeds 0x0f only when either value is 0xff, and the high digit is blamed first: "0g"
    // reports position 1 and "g0" reports position 0.
    if ((high | low) > 0x0f) throw_invalid_character(text, high == 0xff ? i : i + 1);
    bytes[i / 2] = static_cast<char>(high << 4 | low);
  }
}

std::string quote_byte(std::uint8_t byte) {
  switch (byte) {
    case '\0':
      return "'\\0'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  // Printable: ASCII graphic characters and space, and the Latin-1 range from
  // U+00A1 on except the soft hyphen, written as UTF-8.
  if (byte >= 0x20 && byte < 0x7f) return std::string{'\'', static_cast<char>(byte), '\''};
  // For example, 0xe9 becomes 0xc3 0xa9, the two-byte UTF-8 encoding of U+00E9.
  if (byte >= 0xa1 && byte != 0xad) {
    return std::string{'\'', static_cast<char>(0xc0 | byte >> 6),
                       static_cast<char>(0x80 | (byte & 0x3f)), '\''};
  }
  char text[16];
  std::snprintf(text, sizeof text, "'\\u{%x}'", byte);
  return text;
}

std::string debug_quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\0':
        quoted += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned char>(c));
          quoted += escaped;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

}  // namespace talvenmar
