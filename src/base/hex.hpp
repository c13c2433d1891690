// Hexadecimal text: two characters per byte, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvenmar {

// Writes 2 * size lower-case digits to `out`.
void hex_into(char* out, const void* bytes, std::size_t size);

std::string to_hex(std::string_view bytes);
std::string to_hex(const void* bytes, std::size_t size);
std::string to_upper(std::string text);

// Decodes digits of either case. Throws Error "Odd number of digits" for an odd
// length, or "Invalid character {c} at position {i}" for the first byte that is
// not a digit, with the byte quoted as quote_byte() shows it.
std::string decode_hex(std::string_view text);
// The same, appending the bytes to `out`; after an error `out` may hold part of
// them.
void decode_hex_append(std::string_view text, std::string& out);

// A byte shown as the character with that code point in single quotes: 'g',
// '\n', '\t', '\r', '\0', '\'', '\\', and other non-printable ones as '\u{7f}'.
std::string quote_byte(std::uint8_t byte);

// A text in double quotes with quotation marks, backslashes and control
// characters escaped, as paths are shown in error messages.
std::string debug_quote(std::string_view text);

}  // namespace talvenmar
