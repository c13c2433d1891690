#include "bridge/mcp_tool_arguments.hpp"

#include <cmath>
#include <optional>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

using nlohmann::json;

namespace {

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

// "a, b or c".
std::string alternatives(std::span<const std::string_view> texts) {
  std::string list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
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
      if (!declared.one_of.empty()) {
        const std::string& text = value.get_ref<const std::string&>();
        bool known = false;
        for (const std::string_view allowed : declared.one_of) known = known || text == allowed;
        if (!known) reject_argument(tool, path + " must be " + alternatives(declared.one_of));
      }
      return;
    case ArgumentType::INTEGER: {
      const std::optional<std::uint64_t> number = integer(value);
      if (!number || *number < declared.minimum || *number > declared.maximum) {
        reject_argument(tool, path + " must be an integer from " +
                                  std::to_string(declared.minimum) + " to " +
                                  std::to_string(declared.maximum));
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
    if (!declared.description.empty()) property["description"] = declared.description;
    if (declared.type == ArgumentType::INTEGER) {
      property["minimum"] = declared.minimum;
      property["maximum"] = declared.maximum;
    }
    if (!declared.one_of.empty()) {
      json& texts = property["enum"] = json::array();
      for (const std::string_view text : declared.one_of) texts.push_back(text);
    }
    if (declared.default_value != nullptr) property["default"] = declared.default_value();
    if (declared.items != nullptr) property["items"] = declared.items();
    if (declared.required) required.push_back(declared.name);
  }
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

void check_declared(std::string_view tool, const json& object, std::span<const Argument> members,
                    const std::string& prefix) {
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

std::uint64_t integer_of(const json& value) { return integer(value).value_or(0); }

void reject_argument(std::string_view tool, const std::string& what) {
  throw MethodError(INVALID_PARAMS,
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

void check_members(std::string_view tool, const json& object, std::span<const Argument> members,
                   std::string_view kind, std::string_view prefix, std::string_view hint) {
  for (const auto& [name, value] : object.items()) {
    if (!declares(members, name)) {
      reject_argument(tool, std::string("unknown ") + std::string(kind) + " " +
                                std::string(prefix) + name + " (" + std::string(hint) + ")");
    }
  }
}

const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace talvenmar
