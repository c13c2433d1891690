// Standard base64 with padding (RFC 4648 section 4), through OpenSSL libcrypto.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenmar {

std::string to_base64(std::string_view bytes);
std::string to_base64(const void* bytes, std::size_t size);

// The bytes of a text in standard base64 with padding: nothing for any other
// text (a character outside the alphabet, a line break, missing or extra
// padding, bits left over after the last byte).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace talvenmar
