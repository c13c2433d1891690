#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "archive/settings.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"
#include "bridge/mcp_tool_schemas.hpp"
#include "bridge/mcp_tools.hpp"
#include "optical/frame_pictures.hpp"
#include "optical/optical_companion.hpp"
#include "optical/symbol_text.hpp"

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

// The text an image item adds to a result besides its base64 data.
constexpr std::string_view IMAGE_ITEM = R"({"data":"","mimeType":"image/png","type":"image"},)";

// The formats of PICTURE_MIME_TYPES, in their order.
constexpr PictureFormat PICTURE_FORMATS[] = {PictureFormat::Png, PictureFormat::Jpeg,
                                             PictureFormat::Pgm};
static_assert(std::size(PICTURE_FORMATS) == std::size(PICTURE_MIME_TYPES));

// Draws every frame as a PNG image item into `content`, counting the pictures'
// text with `text_bound` against the size cap of a result.
void add_frame_pictures(const Settings& settings, const std::string& payload,
                        std::uint64_t chunk_size, std::uint64_t text_bound,
                        std::vector<json>& content) {
  const QrDrawOptions options = qr_draw_options(settings);
  OpticalCompanion companion;
  const FramePainter painter(companion, payload, chunk_size, options);
  std::uint64_t size = text_bound;
  for_each_frame(payload, chunk_size, [&](const OpticalFrame& frame) {
    const std::string png = painter.draw(frame);
    size += IMAGE_ITEM.size() + (png.size() + 2) / 3 * 4;
    if (size > MAX_FRAMES_TEXT_BYTES) {
      throw Error("Too many frames for one result: the frames of " +
                  std::to_string(payload.size()) + " bytes at chunk_size " +
                  std::to_string(chunk_size) + " with their pictures would take more than " +
                  std::to_string(MAX_FRAMES_TEXT_BYTES) +
                  " bytes of text; use a larger chunk_size, a shorter payload or smaller "
                  "pictures (TALVENMAR_QR_MODULE_PIXELS)");
    }
    json item = json::object();
    item["type"] = "image";
    item["mimeType"] = "image/png";
    item["data"] = to_base64(png);
    content.push_back(std::move(item));
  });
}

// Appends the frames' result, {"frames": [{"chunk_hex", "crc32", "index",
// "total"}, ...]}, as compact JSON text, or, when `quoted`, as the inside of
// a JSON string holding that text (its quotation marks escaped, the only
// characters that need it), frame by frame as they are encoded.
void append_frames_text(std::string_view payload, std::uint64_t chunk_size, bool quoted,
                        std::string& out) {
  const std::string_view q = quoted ? "\\\"" : "\"";
  const auto name = [&](std::string_view text) {
    out.append(q).append(text).append(q).push_back(':');
  };
  out.push_back('{');
  name("frames");
  out.push_back('[');
  bool first = true;
  for_each_frame(payload, chunk_size, [&](const OpticalFrame& frame) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    name("chunk_hex");
    out.append(q).append(frame.chunk_hex).append(q).push_back(',');
    name("crc32");
    out.append(std::to_string(frame.crc32)).push_back(',');
    name("index");
    out.append(std::to_string(frame.index)).push_back(',');
    name("total");
    out.append(std::to_string(frame.total)).push_back('}');
  });
  out.append("]}");
}

}  // namespace

using nlohmann::json;

// The result's text is written straight, frame by frame, twice (inside the
// text item and as the structured content): the answer costs its own text and
// no value per frame.
void qr_encode_tool(BridgeContext& context, std::string_view, const json& arguments,
                    std::string& out) {
  const std::string& payload = arguments["payload"].get_ref<const std::string&>();
  std::uint64_t chunk_size = QR_ENCODE_DEFAULT_CHUNK_SIZE;
  if (const json* value = member(arguments, "chunk_size")) chunk_size = integer_of(*value);
  bool images = false;
  if (const json* value = member(arguments, "images")) images = value->get<bool>();
  const std::uint64_t text_bound = frames_text_bound(payload.size(), chunk_size);
  if (text_bound > MAX_FRAMES_TEXT_BYTES) {
    throw Error("Too many frames for one result: the frames of " + std::to_string(payload.size()) +
                " bytes at chunk_size " + std::to_string(chunk_size) + " would take more than " +
                std::to_string(MAX_FRAMES_TEXT_BYTES) +
                " bytes of text; use a larger chunk_size or a shorter payload");
  }
  // The pictures are drawn first: a refusal of theirs is the whole answer.
  std::vector<json> pictures;
  if (images && !payload.empty()) {
    add_frame_pictures(context.settings, payload, chunk_size, text_bound, pictures);
  }
  // Room for both copies of the frames, each quotation mark of the first
  // escaped (eight per frame); pages the text does not reach are never used.
  out.reserve(out.size() + 2 * text_bound + 8 * frame_count(payload.size(), chunk_size) + 64);
  out.append(R"({"content":[{"text":")");
  append_frames_text(payload, chunk_size, true, out);
  out.append(R"(","type":"text"})");
  for (const json& picture : pictures) {
    out.push_back(',');
    write_json(picture, out);
  }
  out.append(R"(],"structuredContent":)");
  append_frames_text(payload, chunk_size, false, out);
  out.push_back('}');
}

namespace {

// Checks that element `i` of the list argument `list` is an object with the
// members `members` declare (`what` names such an element).
void check_element(std::string_view tool, const json& item, std::string_view list, std::size_t i,
                   std::span<const Argument> members, std::string_view what) {
  const std::string path = std::string(list) + "[" + std::to_string(i) + "]";
  if (!item.is_object())
    reject_argument(tool, path + " must be an object, not " + item.type_name());
  check_members(tool, item, members, "member", path + ".",
                std::string(what) + " has " + name_list(members));
  check_declared(tool, item, members, path + ".");
}

// Frame `i` of qr_decode's frames; it refers to the texts of `item`.
OpticalFrame read_frame(std::string_view tool, const json& item, std::size_t i) {
  check_element(tool, item, "frames", i, FRAME_FIELDS, "a frame");
  OpticalFrame frame;
  frame.index = integer_of(item["index"]);
  frame.total = integer_of(item["total"]);
  frame.crc32 = static_cast<std::uint32_t>(integer_of(item["crc32"]));
  frame.chunk_hex = item["chunk_hex"].get_ref<const std::string&>();
  return frame;
}

// A picture of qr_decode_images's images, whose data is a text of the item.
struct Picture {
  std::string_view data;
  PictureFormat format;
};

// Picture `i` of qr_decode_images's images.
Picture read_picture(std::string_view tool, const json& item, std::size_t i) {
  check_element(tool, item, "images", i, PICTURE_FIELDS, "a picture");
  const std::string& mime_type = item["mime_type"].get_ref<const std::string&>();
  std::size_t type = 0;
  while (PICTURE_MIME_TYPES[type] != mime_type) ++type;  // one of them: checked
  return Picture{item["data"].get_ref<const std::string&>(), PICTURE_FORMATS[type]};
}

}  // namespace

void check_frame(std::string_view tool, const json& item, std::size_t index) {
  read_frame(tool, item, index);
}

namespace {

// A compact frame: index and total (8 bytes each), crc32 (4 bytes), all in
// the machine's order, then the chunk's hex digits.
constexpr std::size_t COMPACT_FRAME_DIGITS = 20;

OpticalFrame frame_from_compact(const json::binary_t& bytes) {
  OpticalFrame frame;
  std::memcpy(&frame.index, bytes.data(), 8);
  std::memcpy(&frame.total, bytes.data() + 8, 8);
  std::memcpy(&frame.crc32, bytes.data() + 16, 4);
  frame.chunk_hex =
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + COMPACT_FRAME_DIGITS,
                       bytes.size() - COMPACT_FRAME_DIGITS);
  return frame;
}

}  // namespace

json compact_frame(const json& item) {
  const OpticalFrame frame = read_frame("qr_decode", item, 0);
  std::vector<std::uint8_t> bytes(COMPACT_FRAME_DIGITS + frame.chunk_hex.size());
  std::memcpy(bytes.data(), &frame.index, 8);
  std::memcpy(bytes.data() + 8, &frame.total, 8);
  std::memcpy(bytes.data() + 16, &frame.crc32, 4);
  std::memcpy(bytes.data() + COMPACT_FRAME_DIGITS, frame.chunk_hex.data(), frame.chunk_hex.size());
  return json::binary(std::move(bytes));
}

void check_picture(std::string_view tool, const json& item, std::size_t index) {
  read_picture(tool, item, index);
}

json compact_picture(const json& item) {
  const Picture picture = read_picture("qr_decode_images", item, 0);
  std::vector<std::uint8_t> bytes(1 + picture.data.size());
  for (std::size_t type = 0; type < std::size(PICTURE_FORMATS); ++type) {
    if (PICTURE_FORMATS[type] == picture.format) bytes[0] = static_cast<std::uint8_t>(type);
  }
  std::memcpy(bytes.data() + 1, picture.data.data(), picture.data.size());
  return json::binary(std::move(bytes));
}

json qr_decode_tool(BridgeContext&, std::string_view tool, const json& arguments) {
  const json* list = &arguments["frames"];
  // The frames refer to the texts of `arguments`, which outlive the decoding.
  std::vector<OpticalFrame> frames;
  frames.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    frames.push_back(item.is_binary() ? frame_from_compact(item.get_binary())
                                      : read_frame(tool, item, i));
  }
  return decoded_result(decode_frames(frames));
}

json qr_decode_images_tool(BridgeContext&, std::string_view tool, const json& arguments) {
  const json* list = &arguments["images"];
  // Every argument is checked before the first picture is read.
  std::vector<Picture> pictures;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    if (!item.is_binary()) {
      pictures.push_back(read_picture(tool, item, i));
      continue;
    }
    const json::binary_t& bytes = item.get_binary();
    pictures.push_back(
        {std::string_view(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1),
         PICTURE_FORMATS[bytes[0]]});
  }
  FrameGathering gathering;
  if (!pictures.empty()) {
    OpticalCompanion companion;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const std::string name = "picture " + std::to_string(i + 1) + " of " +
                               std::to_string(pictures.size()) + " (images[" + std::to_string(i) +
                               "])";
      const std::optional<std::string> bytes = decode_base64(pictures[i].data);
      if (!bytes) throw Error(name + " cannot be read: its data is not base64");
      std::vector<std::string> texts;
      try {
        texts = companion.read_symbols(*bytes, pictures[i].format);
      } catch (const Error& error) {
        throw Error(name + " cannot be read: " + error.message(), error.causes());
      }
      for (const std::string& text : texts) gathering.add(text);
    }
  }
  json result = decoded_result(gathering.payload());
  result["received"] = gathering.received();
  result["total"] = gathering.total();
  result["missing"] = json::array();
  return result;
}

}  // namespace talvenmar
