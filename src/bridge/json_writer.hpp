// Compact JSON output: members in ascending name order, minimal escapes,
// non-ASCII as is, doubles in their shortest round-trip form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenmar {

// Appends the compact text of `value` to `out`: no white space, members in
// ascending byte order of their names; in strings only `"`, `\` and characters
// below U+0020 are escaped (\b \t \n \f \r, else \u00xx). Doubles take the
// shortest digits that read back the same, as plain decimals for
// 1e-5 <= |v| < 1e16 ("100.0", "0.00001", "-0.0") and in exponent form
// otherwise ("1e+20", "1.5e-7"); NaN and infinities are written as null.
// Strings and member names must be valid UTF-8; otherwise throws Error
// "cannot write a JSON string that is not valid UTF-8", and `out` may then
// end in part of the text. A binary value stands for JSON text written
// already (write_json_text) and is appended as it is.
void write_json(const nlohmann::json& value, std::string& out);
// Appends `text` as a JSON string, escaped as write_json escapes strings.
void write_json_string(std::string_view text, std::string& out);
std::string to_json_text(const nlohmann::json& value);

}  // namespace talvenmar
