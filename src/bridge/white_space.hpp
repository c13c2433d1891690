// Unicode White_Space, which the bridge trims from both ends of every line.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvenmar {

// Length in bytes of the Unicode White_Space character at the start of `s`, or
// 0: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. U+FEFF is not white space.
std::size_t white_space_at(std::string_view s);

// `text` (valid UTF-8) without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace talvenmar
