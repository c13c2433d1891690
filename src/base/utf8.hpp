// UTF-8 validation, for command-line arguments, environment values and bridge lines.
#pragma once

#include <string>
#include <string_view>

namespace talvenmar {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view bytes);

}  // namespace talvenmar

namespace talvenmar {

// `bytes` read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace talvenmar
