/*
 * Writes JSON-RPC answer envelopes by appending fixed text around an id that is already JSON text,
 * a code and a result, so no envelope value is ever built.
 */
#include "bridge/envelope.hpp"

#include <charconv>

#include "bridge/json_writer.hpp"

namespace talvenmar {

std::string id_text(const nlohmann::json& id) { return to_json_text(id); }

// Lets a method stream a large result between this and close_result.
void open_result(std::string_view id, std::string& out) {
  out.append(R"({"id":)").append(id).append(R"(,"jsonrpc":"2.0","result":)");
}

void close_result(std::string& out) { out.push_back('}'); }

void write_result(std::string_view id, const nlohmann::json& result, std::string& out) {
  open_result(id, out);
  write_json(result, out);
  close_result(out);
}

void write_error(std::string_view id, int code, std::string_view message, std::string& out) {
  char digits[16];
  // Sixteen bytes hold any int's digits and sign, at most eleven characters.
  const char* const digits_end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  out.append(R"({"error":{"code":)")
      .append(digits, static_cast<std::size_t>(digits_end - digits))
      .append(R"(,"message":)");
  write_json_string(message, out);
  out.append(R"(},"id":)").append(id).append(R"(,"jsonrpc":"2.0"})");
}

}  // namespace talvenmar
