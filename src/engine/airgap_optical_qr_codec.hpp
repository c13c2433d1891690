// Optical air-gap codec: payload to numbered, CRC-32-checked hexadecimal frames and back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenmar {

inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 128;

struct OpticalFrame {
  std::string chunk_hex;  // the chunk in lower-case hex, twice its byte count
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::uint32_t crc32 = 0;  // CRC-32 of the chunk's raw bytes
  bool operator==(const OpticalFrame&) const = default;
};

// Number of frames for `payload_size` bytes at `chunk_size` (0 means
// DEFAULT_CHUNK_SIZE); a ceiling division that cannot wrap.
std::uint64_t frame_count(std::uint64_t payload_size, std::uint64_t chunk_size);

// Cuts `payload` into chunks of `chunk_size` bytes (0 means DEFAULT_CHUNK_SIZE),
// the last one shorter, in index order. An empty payload gives no frames.
std::vector<OpticalFrame> encode_frames(std::string_view payload, std::uint64_t chunk_size);

// The frames encode_frames would return, handed to `visit` one at a time in
// index order instead of being collected: one frame is filled again for each
// chunk, so that the whole sequence costs one frame's memory. The frame passed
// to `visit` is valid only during the call.
void for_each_frame(std::string_view payload, std::uint64_t chunk_size,
                    const std::function<void(const OpticalFrame&)>& visit);

// Reassembles the payload from frames in any order. Checks, first failure wins:
// "No frames provided"; "Missing frames: received {n}, expected {total of the
// first frame}"; after a stable sort by index, per position p: "Frame sequence
// broken at index {p}", the hex errors of decode_hex, "CHECKSUM CORRUPTION on
// frame {p}". Throws Error; never returns part of a payload.
std::string decode_frames(const std::vector<OpticalFrame>& frames);

}  // namespace talvenmar
