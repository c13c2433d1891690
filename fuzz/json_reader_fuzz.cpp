// The JSON reader on arbitrary text; whatever it accepts must survive a round
// trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "engine/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
