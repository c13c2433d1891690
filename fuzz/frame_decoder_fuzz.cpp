// The optical frame decoder on arbitrary frame lists. Each frame is read from
// the input as: index (1 byte), total (1 byte), crc32 (4 bytes), length (1
// byte), then that many bytes of chunk text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "optical/optical_frame_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<talvenmar::OpticalFrame> frames;
  std::size_t pos = 0;
  while (pos + 7 <= size) {
    talvenmar::OpticalFrame frame;
    frame.index = data[pos];
    frame.total = data[pos + 1];
    std::memcpy(&frame.crc32, data + pos + 2, 4);
    const std::size_t length = std::min<std::size_t>(data[pos + 6], size - pos - 7);
    frame.chunk_hex = std::string_view(reinterpret_cast<const char*>(data + pos + 7), length);
    frames.push_back(frame);
    pos += 7 + length;
  }
  try {
    const std::string payload = talvenmar::decode_frames(frames);
    // A successful decode re-encodes to frames that decode to the same bytes.
    if (!payload.empty() &&
        talvenmar::decode_frames(talvenmar::encode_frames(payload, 7)) != payload) {
      std::abort();
    }
  } catch (const talvenmar::Error&) {
  }
  return 0;
}
