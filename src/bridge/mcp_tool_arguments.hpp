// An agent tool's arguments, declared once each (Argument): the tool's input
// schema, the checks of what it is given and their messages all derive from
// the declaration. Every complaint is a MethodError INVALID_PARAMS whose
// message names the tool and the argument: "Invalid arguments for tool
// {tool}: {what}".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

enum class ArgumentType { STRING, INTEGER, BOOLEAN, ARRAY };

// A complaint about a tool's arguments: what does not fit its input schema.
class ArgumentError : public MethodError {
 public:
  using MethodError::MethodError;
};

// One argument of a tool, or one member of the objects an array argument
// holds.
struct Argument {
  std::string_view name;
  ArgumentType type;
  bool required = false;
  std::string_view description = {};
  // An integer's range: a JSON number without a fractional part within it,
  // as JSON Schema's "integer" takes it (so 3.0 is 3). One whose maximum is
  // 2^64 - 1 also takes a string of its decimal digits ("0", or no leading
  // zero), for clients whose numbers are doubles.
  std::uint64_t minimum = 0;
  std::uint64_t maximum = UINT64_MAX;
  // The only texts a string may be, when it is limited to some.
  std::span<const std::string_view> one_of = {};
  // A string that must be standard base64 with padding.
  bool base64 = false;
  // The value the tool takes when the argument is absent, as the schema
  // shows it; nullptr to show none.
  nlohmann::json (*default_value)() = nullptr;
  // The schema of an array's elements; nullptr to show none.
  nlohmann::json (*items)() = nullptr;
};

// The JSON Schema of an object with the members `members` declare and no
// others: "type", "properties", "required" (when any is) and
// "additionalProperties". An integer that also takes its decimal digits is
// of type ["integer", "string"] with the digits' "pattern".
nlohmann::json object_schema(std::span<const Argument> members);

// Checks the members of `object` that `members` declare, in their order: a
// required one must be there ("{prefix}{name} is required"), and each must be
// of its type ("... must be a string, not number", "... must be an integer
// from 0 to 10", "... must be a boolean, not string", "... must be an array,
// not object", "... must be a, b or c", "... must be standard base64 with
// padding"). `prefix` goes before each name.
void check_declared(std::string_view tool, const nlohmann::json& object,
                    std::span<const Argument> members, const std::string& prefix = "");

// Whether `members` declare `name`.
bool declares(std::span<const Argument> members, std::string_view name);

// A checked integer argument's value.
std::uint64_t integer_of(const nlohmann::json& value);

// Throws the complaint about `what`, an ArgumentError.
[[noreturn]] void reject_argument(std::string_view tool, const std::string& what);

// "a, b, c" of the names.
std::string name_list(std::span<const Argument> members);

// The members of `object` must be among `members`; the first that is not is
// rejected as "unknown {kind} {prefix}{member} ({hint})".
void check_members(std::string_view tool, const nlohmann::json& object,
                   std::span<const Argument> members, std::string_view kind,
                   std::string_view prefix, std::string_view hint);

// A member of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

}  // namespace talvenmar
