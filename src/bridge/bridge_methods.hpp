// The methods the agent bridge answers, looked up by their exact name.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_results.hpp"

namespace talvenmar {

// A method gets the whole request object and returns its result value; an
// Error it throws becomes a -32000 response with the error's message, a
// MethodError a response with the error's own code and message.
using MethodFunction = nlohmann::json (*)(BridgeContext& context, const nlohmann::json& request);

// Answers several requests of one method at once, in a single engine
// operation: the results that calling the method on each in turn would give,
// in order. Throws Error when that operation fails; nothing has then changed,
// and each request can still be answered on its own.
using BatchFunction = std::vector<nlohmann::json> (*)(BridgeContext& context,
                                                      std::span<const nlohmann::json> requests);

struct Method {
  std::string_view name;
  MethodFunction call;
  BatchFunction batch = nullptr;  // for methods whose requests can be answered together
};

// The method of that exact (case-sensitive) name, or nullptr.
const Method* find_method(std::string_view name);

}  // namespace talvenmar
