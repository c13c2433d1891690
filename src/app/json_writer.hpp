// Compact JSON output: members in ascending name order, minimal escapes,
// non-ASCII as is, doubles in their shortest round-trip form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvenmar {

// Appends the compact text of `value` to `out`.
void write_json(const nlohmann::json& value, std::string& out);
std::string to_json_text(const nlohmann::json& value);

}  // namespace talvenmar
