/*
 * Checks tool arguments against their Argument declarations, and derives from the same
 * declarations the JSON Schema advertised for them. object_schema turns a list of declarations
 * into an object schema. check_members rejects undeclared members, and check_declared checks each
 * declared one's presence, then its type and range through check_value. Every failure throws
 * through reject_argument with INVALID_PARAMS. Integers declared up to UINT64_MAX also accept a
 * string of decimal digits, both in the schema and in checking, and integer_of reads either form.
 */
#include "bridge/mcp_tool_arguments.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "base/base64.hpp"
#include "bridge/bridge_results.hpp"

namespace talvenmar {

using nlohmann::json;

namespace {

// Maps each ArgumentType to its JSON Schema type name; the empty string after the switch is
// reached only by a value outside the enum.
const char* type_name(ArgumentType type) {
  switch (type) {
    case ArgumentType::STRING:
      return "string";
    case ArgumentType::INTEGER:
      return "integer";
    case ArgumentType::BOOLEAN:
      return "boolean";
    case ArgumentType::ARRAY:
      return "array";
  }
  return "";
}

// `value` as JSON Schema's "integer" reads it, when it is one from 0 to
// 2^64 - 1.
std::optional<std::uint64_t> integer(const json& value) {
  // Unsigned JSON numbers pass as they are, and signed ones only when not negative. Floats pass
  // only when integral and below 2^64. So 3.0 gives 3, while 3.5, -1 and 1e20 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 as a double; every integral double below it converts exactly.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

// Matches "0" or digits without a leading zero; decimal applies the same rule by hand.
constexpr char DECIMAL_PATTERN[] = "^(0|[1-9][0-9]*)$";

// A string of decimal digits as DECIMAL_PATTERN has them, when its value
// fits 64 bits.
std::optional<std::uint64_t> decimal(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Rejects empty text and leading zeros as the pattern does: "0" passes, "07" does not.
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t number = 0;
  // from_chars takes no sign for an unsigned type and reports overflow, and the end check catches
  // trailing characters. So "18446744073709551616" and "12a" both give nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Only integers declared with the full range up to 2^64 - 1 take digit strings as well as numbers.
bool takes_digits(const Argument& declared) {
  return declared.type == ArgumentType::INTEGER && declared.maximum == UINT64_MAX;
}

// "a, b or c".
std::string alternatives(std::span<const std::string_view> texts) {
  std::string list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator before item i is ", ", except " or " before the last one. Three items give "a,
    // b or c"; one item gives just itself.
    if (i > 0) list += i + 1 == texts.size() ? " or " : ", ";
    list += texts[i];
  }
  return list;
}

void check_value(std::string_view tool, const json& value, const Argument& declared,
                 const std::string& path) {
  switch (declared.type) {
    case ArgumentType::STRING:
      if (!value.is_string()) {
        reject_argument(tool, path + " must be a string, not " + value.type_name());
      }
      // An empty one_of allows any string.
      if (!declared.one_of.empty()) {
        const std::string& text = value.get_ref<const std::string&>();
        bool known = false;
        for (const std::string_view allowed : declared.one_of) known = known || text == allowed;
        if (!known) reject_argument(tool, path + " must be " + alternatives(declared.one_of));
      }
      // Base64 is checked by decoding the whole string and discarding the result.
      if (declared.base64 && !decode_base64(value.get_ref<const std::string&>())) {
        reject_argument(tool, path + " must be standard base64 with padding");
      }
      return;
    case ArgumentType::INTEGER: {
      std::optional<std::uint64_t> number = integer(value);
      // A number is tried first, and a digit string only for full-range integers. The range check
      // applies either way, so "5" passes against minimum 1.
      if (!number && takes_digits(declared)) number = decimal(value);
      if (!number || *number < declared.minimum || *number > declared.maximum) {
        reject_argument(
            tool,
            path + " must be an integer from " + std::to_string(declared.minimum) + " to " +
                std::to_string(declared.maximum) +
                (takes_digits(declared) ? ", as a number or a string of its decimal digits" : ""));
      }
      return;
    }
    case ArgumentType::BOOLEAN:
      if (!value.is_boolean()) {
        reject_argument(tool, path + " must be a boolean, not " + value.type_name());
      }
      return;
    case ArgumentType::ARRAY:
      if (!value.is_array()) {
        reject_argument(tool, path + " must be an array, not " + value.type_name());
      }
      return;
  }
}

}  // namespace

json object_schema(std::span<const Argument> members) {
  json schema = json::object();
  schema["type"] = "object";
  json& properties = schema["properties"] = json::object();
  json required = json::array();
  for (const Argument& declared : members) {
    json& property = properties[std::string(declared.name)] = json::object();
    property["type"] = type_name(declared.type);
    // Full-range integers are advertised as integer or string under DECIMAL_PATTERN, matching what
    // check_value accepts.
    if (takes_digits(declared)) {
      property["type"] = json::array({"integer", "string"});
      property["pattern"] = DECIMAL_PATTERN;
    }
    if (!declared.description.empty()) property["description"] = declared.description;
    // Bounds go out for every integer, the digit-string form included.
    if (declared.type == ArgumentType::INTEGER) {
      property["minimum"] = declared.minimum;
      property["maximum"] = declared.maximum;
    }
    if (!declared.one_of.empty()) {
      json& texts = property["enum"] = json::array();
      for (const std::string_view text : declared.one_of) texts.push_back(text);
    }
    // default_value and items are callables, called each time the schema is built and skipped when
    // null.
    if (declared.default_value != nullptr) property["default"] = declared.default_value();
    if (declared.items != nullptr) property["items"] = declared.items();
    if (declared.required) required.push_back(declared.name);
  }
  // required is left out entirely when no member is required.
  if (!required.empty()) schema["required"] = std::move(required);
  // additionalProperties false matches check_members, which rejects any member not declared.
  schema["additionalProperties"] = false;
  return schema;
}

void check_declared(std::string_view tool, const json& object, std::span<const Argument> members,
                    const std::string& prefix) {
  // An absent member is an error only when it is required; a present one is checked by type,
  // allowed texts, base64 and range.
  for (const Argument& declared : members) {
    const std::string path = prefix + std::string(declared.name);
    const json* value = member(object, declared.name);
    if (value == nullptr) {
      if (declared.required) reject_argument(tool, path + " is required");
      continue;
    }
    check_value(tool, *value, declared, path);
  }
}

bool declares(std::span<const Argument> members, std::string_view name) {
  for (const Argument& declared : members) {
    if (declared.name == name) return true;
  }
  return false;
}

std::uint64_t integer_of(const json& value) {
  // Falls back to the digit-string reading, then to 0. A value that check_value accepted yields
  // its number; anything else yields 0 rather than an error.
  return integer(value).value_or(decimal(value).value_or(0));
}

// Always throws an ArgumentError with INVALID_PARAMS, its message prefixed with the tool's name.
void reject_argument(std::string_view tool, const std::string& what) {
  throw ArgumentError(INVALID_PARAMS,
                      "Invalid arguments for tool " + std::string(tool) + ": " + what);
}

std::string name_list(std::span<const Argument> members) {
  std::string list;
  for (const Argument& declared : members) {
    if (!list.empty()) list += ", ";
    list += declared.name;
  }
  return list;
}

// Only names are checked here, against members; their values are left to check_declared.
void check_members(std::string_view tool, const json& object, std::span<const Argument> members,
                   std::string_view kind, std::string_view prefix, std::string_view hint) {
  for (const auto& [name, value] : object.items()) {
    if (!declares(members, name)) {
      reject_argument(tool, std::string("unknown ") + std::string(kind) + " " +
                                std::string(prefix) + name + " (" + std::string(hint) + ")");
    }
  }
}

// Gives null when the object has no member by that name; nlohmann's find on a non-object returns
// end, so a non-object gives null too.
const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace talvenmar
