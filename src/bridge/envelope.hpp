// The JSON-RPC 2.0 envelope of every answer the bridge writes, success or
// error, as compact JSON text with its members in ascending order of their
// names: {"id":<id>,"jsonrpc":"2.0","result":<result>} and
// {"error":{"code":<code>,"message":<message>},"id":<id>,"jsonrpc":"2.0"}.
// An id is given as the JSON text an answer holds of it ("null" for none).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenmar {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
// JSON-RPC's code for parameters a method cannot take.
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int ENGINE_FAILURE = -32000;

// The JSON text of a request's id as an answer writes it; null when absent.
std::string id_text(const nlohmann::json& id);

// Appends the start of a success answer, up to where its result's text
// begins; close_result appends its end.
void open_result(std::string_view id, std::string& out);
void close_result(std::string& out);

// Appends a whole success answer.
void write_result(std::string_view id, const nlohmann::json& result, std::string& out);

// Appends an error answer. `message` must be valid UTF-8; otherwise throws
// Error as write_json does.
void write_error(std::string_view id, int code, std::string_view message, std::string& out);

}  // namespace talvenmar
