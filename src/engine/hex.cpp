/*
 * Converts bytes to lowercase hexadecimal text and back, and renders single bytes and whole
 * strings as quoted, escaped text for error messages. `decode_hex` uses `quote_byte` to name the
 * offending character and its index in the text.
 */
#include "engine/hex.hpp"

#include <cctype>
#include <cstdio>

#include "engine/error.hpp"

namespace talvenmar {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";

// Value of a hexadecimal digit, or -1.
int digit_value(unsigned char c) {
  // Both letter cases are accepted on input, though `hex_into` only ever writes lowercase.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Writes exactly 2*size characters and no terminator, so `out` needs that much room; byte 0xAB
// becomes "ab".
void hex_into(char* out, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kLowerDigits[p[i] >> 4];
    out[2 * i + 1] = kLowerDigits[p[i] & 0x0f];
  }
}

std::string to_hex(const void* bytes, std::size_t size) {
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
  // An odd length is rejected before any digit is checked, so "0G1" reports the odd count rather
  // than the bad character.
  if (text.size() % 2 != 0) throw Error("Odd number of digits");
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(static_cast<unsigned char>(text[i]));
    if (high < 0) {
      // The position is the index in the text, not in the output: "0G" reports position 1.
      throw Error("Invalid character " + quote_byte(static_cast<unsigned char>(text[i])) +
                  " at position " + std::to_string(i));
    }
    const int low = digit_value(static_cast<unsigned char>(text[i + 1]));
    if (low < 0) {
      throw Error("Invalid character " + quote_byte(static_cast<unsigned char>(text[i + 1])) +
                  " at position " + std::to_string(i + 1));
    }
    // For "7f", high 7 and low 15 give 0x7f.
    bytes[i / 2] = static_cast<char>(high << 4 | low);
  }
  return bytes;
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
  // The byte is written as its two-byte UTF-8 form: 0xE9 gives 0xC3 0xA9, because 0xE9>>6 is 3 and
  // 0xE9&0x3f is 0x29.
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
        // Bytes from 0x80 up pass through unchanged, so non-ASCII UTF-8 stays readable.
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
