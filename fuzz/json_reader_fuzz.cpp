// The JSON reader on arbitrary text; whatever it accepts must survive a round
// trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "engine/error.hpp"
#include "engine/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader takes UTF-8 only; the bridge checks every line before parsing.
  if (!talvenmar::is_valid_utf8(text)) return 0;
  nlohmann::json value;
  try {
    value = talvenmar::parse_json(text);
  } catch (const talvenmar::Error&) {
    return 0;
  }
  const std::string written = talvenmar::to_json_text(value);
  const nlohmann::json again = talvenmar::parse_json(written);
  if (again != value || talvenmar::to_json_text(again) != written) std::abort();
  return 0;
}
