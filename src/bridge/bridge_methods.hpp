// The methods the agent bridge answers, looked up by their exact name.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

// A method gets the whole request object and returns its result value; an
// Error it throws becomes a -32000 response with the error's message, a
// MethodError a response with the error's own code and message.
using MethodFunction = nlohmann::json (*)(BridgeContext& context, const nlohmann::json& request);

// A method that writes its result's JSON text itself, for results too large
// to be built as a value first: appends the text to `out`, under the same
// contract otherwise. What it appended before throwing is dropped.
using TextMethodFunction = void (*)(BridgeContext& context, const nlohmann::json& request,
                                    std::string& out);

struct Method {
  std::string_view name;
  MethodFunction call;  // nullptr when `write` answers
  TextMethodFunction write = nullptr;
};

// The method of that exact (case-sensitive) name, or nullptr.
const Method* find_method(std::string_view name);

}  // namespace talvenmar
