// Standard base64 with padding (RFC 4648 section 4), through OpenSSL libcrypto.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenmar {

std::string to_base64(std::string_view bytes);
std::string to_base64(const void* bytes, std::size_t size);

// What decoding does with the bits of the last character that fall beyond the
// last byte: Strict refuses a text where they are not zero; Lenient ignores
// them, as Go's base64.StdEncoding does (signed notes and verifier keys are
// read that way by Go's sumdb/note, which the evidence must agree with).
enum class Base64Bits { Strict, Lenient };

// The bytes of a text in standard base64 with padding: nothing for any other
// text (a character outside the alphabet, a line break, missing or extra
// padding, and with Strict bits left over after the last byte).
std::optional<std::string> decode_base64(std::string_view text,
                                         Base64Bits bits = Base64Bits::Strict);

}  // namespace talvenmar
