#include "engine/airgap_optical_qr_codec.hpp"

#include <algorithm>
#include <cstddef>

#include "engine/crc32.hpp"
#include "engine/error.hpp"
#include "engine/hex.hpp"

namespace talvenmar {
namespace {

std::uint64_t effective_chunk_size(std::uint64_t chunk_size) {
  return chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size;
}

}  // namespace

std::uint64_t frame_count(std::uint64_t payload_size, std::uint64_t chunk_size) {
  const std::uint64_t chunk = effective_chunk_size(chunk_size);
  // Quotient plus one for a remainder: no intermediate sum that could wrap.
  return payload_size / chunk + (payload_size % chunk != 0 ? 1 : 0);
}

std::vector<OpticalFrame> encode_frames(std::string_view payload, std::uint64_t chunk_size) {
  const std::uint64_t chunk = effective_chunk_size(chunk_size);
  const std::uint64_t total = frame_count(payload.size(), chunk);

  std::vector<OpticalFrame> frames;
  frames.reserve(static_cast<std::size_t>(total));
  for (std::uint64_t i = 0; i < total; ++i) {
    // start < payload.size() for every i < total, so neither line can overflow.
    const std::size_t start = static_cast<std::size_t>(i * chunk);
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payload.size() - start));
    const char* bytes = payload.data() + start;

    OpticalFrame& frame = frames.emplace_back();
    frame.chunk_hex.resize(2 * length);
    hex_into(frame.chunk_hex.data(), bytes, length);
    frame.index = i;
    frame.total = total;
    frame.crc32 = crc32(bytes, length);
  }
  return frames;
}

std::string decode_frames(const std::vector<OpticalFrame>& frames) {
  if (frames.empty()) throw Error("No frames provided");

  // Only the first frame's total counts; the others' are not consulted.
  const std::uint64_t expected = frames.front().total;
  if (frames.size() != expected) {
    throw Error("Missing frames: received " + std::to_string(frames.size()) + ", expected " +
                std::to_string(expected));
  }

  // Order a copy of the list (by reference, so the chunks are not copied);
  // equal indexes keep their given order.
  std::vector<const OpticalFrame*> sorted;
  sorted.reserve(frames.size());
  std::size_t hex_length = 0;
  for (const OpticalFrame& frame : frames) {
    sorted.push_back(&frame);
    hex_length += frame.chunk_hex.size();
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const OpticalFrame* a, const OpticalFrame* b) {
    return a->index < b->index;
  });

  std::string payload;
  payload.reserve(hex_length / 2);
  for (std::size_t p = 0; p < sorted.size(); ++p) {
    const OpticalFrame& frame = *sorted[p];
    if (frame.index != p) throw Error("Frame sequence broken at index " + std::to_string(p));
    const std::string chunk = decode_hex(frame.chunk_hex);
    if (crc32(chunk) != frame.crc32) {
      throw Error("CHECKSUM CORRUPTION on frame " + std::to_string(p));
    }
    payload += chunk;
  }
  return payload;
}

}  // namespace talvenmar
