#include "bridge/mcp_tool_arguments.hpp"

#include <cmath>
#include <optional>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

using nlohmann::json;

void reject_argument(std::string_view tool, const std::string& what) {
  throw MethodError(INVALID_PARAMS,
                    "Invalid arguments for tool " + std::string(tool) + ": " + what);
}

std::string name_list(std::span<const std::string_view> names) {
  std::string list;
  for (const std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

void check_members(std::string_view tool, const json& object,
                   std::span<const std::string_view> names, std::string_view kind,
                   std::string_view prefix, std::string_view hint) {
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (const std::string_view known_name : names) known = known || name == known_name;
    if (!known) {
      reject_argument(tool, std::string("unknown ") + std::string(kind) + " " +
                                std::string(prefix) + name + " (" + std::string(hint) + ")");
    }
  }
}

const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string& string_value(std::string_view tool, const json& value, const std::string& path) {
  if (!value.is_string()) {
    reject_argument(tool, path + " must be a string, not " + value.type_name());
  }
  return value.get_ref<const std::string&>();
}

std::uint64_t integer_value(std::string_view tool, const json& value, const std::string& path,
                            std::uint64_t max) {
  return integer_value(tool, value, path, 0, max);
}

std::uint64_t integer_value(std::string_view tool, const json& value, const std::string& path,
                            std::uint64_t min, std::uint64_t max) {
  std::optional<std::uint64_t> number;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0)
      number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 as a double; every integral double below it converts exactly.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      number = static_cast<std::uint64_t>(d);
    }
  }
  if (!number || *number < min || *number > max) {
    reject_argument(tool, path + " must be an integer from " + std::to_string(min) + " to " +
                              std::to_string(max));
  }
  return *number;
}

const std::string& required_string(std::string_view tool, const json& arguments,
                                   const std::string& name) {
  const json* value = member(arguments, name);
  if (value == nullptr) reject_argument(tool, name + " is required");
  return string_value(tool, *value, name);
}

}  // namespace talvenmar
