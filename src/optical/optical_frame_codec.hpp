// Optical air-gap codec: payload to numbered, CRC-32-checked hexadecimal frames and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenmar {

inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 128;

// One frame of the optical link. A frame refers to its text without owning
// it: the text of an encoded frame belongs to the FrameList that holds the
// frame, and frames handed to decode_frames refer to text their caller keeps.
struct OpticalFrame {
  std::string_view chunk_hex;  // the chunk in hex (lower case when encoded), twice its byte count
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::uint32_t crc32 = 0;  // CRC-32 of the chunk's raw bytes
  bool operator==(const OpticalFrame&) const = default;
};

// The frames of one payload in index order, and the text they refer to: the
// digits of all chunks in one block of twice the payload's size, so that a
// whole encoding costs two allocations instead of one per frame. Moving the
// list keeps its frames valid; a frame copied out of it is valid as long as
// the list lives.
class FrameList {
 public:
  std::size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  const OpticalFrame& operator[](std::size_t i) const { return frames_[i]; }
  const OpticalFrame* begin() const { return frames_.data(); }
  const OpticalFrame* end() const { return frames_.data() + frames_.size(); }
  const OpticalFrame* data() const { return frames_.data(); }

 private:
  friend FrameList encode_frames(std::string_view payload, std::uint64_t chunk_size);
  std::unique_ptr<char[]> text_;
  std::vector<OpticalFrame> frames_;
};

// Number of frames for `payload_size` bytes at `chunk_size` (0 means
// DEFAULT_CHUNK_SIZE); a ceiling division that cannot wrap.
std::uint64_t frame_count(std::uint64_t payload_size, std::uint64_t chunk_size);

// Cuts `payload` into chunks of `chunk_size` bytes (0 means DEFAULT_CHUNK_SIZE),
// the last one shorter, in index order. An empty payload gives no frames.
FrameList encode_frames(std::string_view payload, std::uint64_t chunk_size);

// The frames encode_frames would return, handed to `visit` one at a time in
// index order instead of being collected: every chunk's digits are written
// into the same buffer, so that the whole sequence costs one chunk's text. The
// frame passed to `visit`, and its text, are valid only during the call.
void for_each_frame(std::string_view payload, std::uint64_t chunk_size,
                    const std::function<void(const OpticalFrame&)>& visit);

// Reassembles the payload from frames in any order. Checks, first failure wins:
// "No frames provided"; "Missing frames: received {n}, expected {total of the
// first frame}"; after a stable sort by index, per position p: "Frame sequence
// broken at index {p}", the hex errors of decode_hex, "CHECKSUM CORRUPTION on
// frame {p}". Throws Error; never returns part of a payload.
std::string decode_frames(std::span<const OpticalFrame> frames);

}  // namespace talvenmar
