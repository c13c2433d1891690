// The JSON reader of the agent bridge: RFC 8259 into nlohmann::json values,
// with exact fault descriptions and columns.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenmar {

// Parses exactly one JSON value; only JSON white space may follow it. Numbers
// become unsigned 64-bit, signed 64-bit or double, whichever the text fits;
// a member name given twice keeps the later value; at most 127 levels of
// nesting. Throws Error whose message is the fault's description followed by
// " at line {line} column {column}".
nlohmann::json parse_json(std::string_view text);

}  // namespace talvenmar
