#include <string>
#include <vector>

#include "archive/settings.hpp"
#include "base/error.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"
#include "bridge/mcp_tools.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

std::uint64_t decimal_digits(std::uint64_t n) {
  std::uint64_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// At least the length of the frames' compact JSON text (each frame's members
// and separator, its index and total at the width of the count, its CRC-32 at
// ten digits, and two digits per payload byte), for the size guard.
std::uint64_t frames_text_bound(std::uint64_t payload_size, std::uint64_t chunk_size) {
  constexpr std::string_view frame = R"({"chunk_hex":"","crc32":,"index":,"total":},)";
  const std::uint64_t count = frame_count(payload_size, chunk_size);
  return 2 + count * (frame.size() + 10 + 2 * decimal_digits(count)) + 2 * payload_size;
}

constexpr std::string_view FRAME_MEMBERS[] = {"index", "total", "crc32", "chunk_hex"};

}  // namespace

using nlohmann::json;

json qr_encode_tool(BridgeContext&, std::string_view tool, const json& arguments) {
  const std::string& payload = required_string(tool, arguments, "payload");
  std::uint64_t chunk_size = QR_ENCODE_DEFAULT_CHUNK_SIZE;
  if (const json* value = member(arguments, "chunk_size")) {
    chunk_size = integer_value(tool, *value, "chunk_size", UINT64_MAX);
  }
  if (frames_text_bound(payload.size(), chunk_size) > MAX_FRAMES_TEXT_BYTES) {
    throw Error("Too many frames for one result: the frames of " + std::to_string(payload.size()) +
                " bytes at chunk_size " + std::to_string(chunk_size) + " would take more than " +
                std::to_string(MAX_FRAMES_TEXT_BYTES) +
                " bytes of text; use a larger chunk_size or a shorter payload");
  }
  const FrameList frames = encode_frames(payload, chunk_size);
  return frames_result({frames.data(), frames.size()});
}

json qr_decode_tool(BridgeContext&, std::string_view tool, const json& arguments) {
  const json* list = member(arguments, "frames");
  if (list == nullptr) reject_argument(tool, "frames is required");
  if (!list->is_array()) {
    reject_argument(tool, std::string("frames must be an array, not ") + list->type_name());
  }
  // The frames refer to the texts of `arguments`, which outlive the decoding.
  std::vector<OpticalFrame> frames;
  frames.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    const std::string path = "frames[" + std::to_string(i) + "]";
    if (!item.is_object())
      reject_argument(tool, path + " must be an object, not " + item.type_name());
    check_members(tool, item, FRAME_MEMBERS, "member", path + ".",
                  "a frame has " + name_list(FRAME_MEMBERS));
    const auto field = [&](std::string_view name) -> const json& {
      const json* value = member(item, name);
      if (value == nullptr) reject_argument(tool, path + "." + std::string(name) + " is required");
      return *value;
    };
    OpticalFrame frame;
    frame.index = integer_value(tool, field("index"), path + ".index", UINT64_MAX);
    frame.total = integer_value(tool, field("total"), path + ".total", UINT64_MAX);
    frame.crc32 = static_cast<std::uint32_t>(
        integer_value(tool, field("crc32"), path + ".crc32", UINT32_MAX));
    frame.chunk_hex = string_value(tool, field("chunk_hex"), path + ".chunk_hex");
    frames.push_back(frame);
  }
  return decoded_result(decode_frames(frames));
}

}  // namespace talvenmar
