// Checks of an agent tool's arguments against what its input schema allows.
// Every complaint is a MethodError INVALID_PARAMS whose message names the tool
// and the argument: "Invalid arguments for tool {tool}: {what}".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenmar {

// Throws the complaint about `what`.
[[noreturn]] void reject_argument(std::string_view tool, const std::string& what);

// "a, b, c" of the names.
std::string name_list(std::span<const std::string_view> names);

// The members of `object` must be among `names`; the first that is not is
// rejected as "unknown {kind} {prefix}{member} ({hint})".
void check_members(std::string_view tool, const nlohmann::json& object,
                   std::span<const std::string_view> names, std::string_view kind,
                   std::string_view prefix, std::string_view hint);

// A member of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// `value` as a string; `path` names it in the complaint when it is not one.
const std::string& string_value(std::string_view tool, const nlohmann::json& value,
                                const std::string& path);

// A JSON number without a fractional part from 0 to `max`, as JSON Schema's
// "integer" takes it (so 3.0 is 3).
std::uint64_t integer_value(std::string_view tool, const nlohmann::json& value,
                            const std::string& path, std::uint64_t max);
// The same from `min` to `max`.
std::uint64_t integer_value(std::string_view tool, const nlohmann::json& value,
                            const std::string& path, std::uint64_t min, std::uint64_t max);

// The string member `name` of `arguments`, which must be there.
const std::string& required_string(std::string_view tool, const nlohmann::json& arguments,
                                   const std::string& name);

}  // namespace talvenmar
