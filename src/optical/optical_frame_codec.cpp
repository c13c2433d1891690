#include "optical/optical_frame_codec.hpp"

#include <algorithm>
#include <cstddef>

#include "base/crc32.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

std::uint64_t effective_chunk_size(std::uint64_t chunk_size) {
  return chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size;
}

// Frame i of `total`, the chunk cut at i * chunk; its digits are written to
// `text`, which has room for twice the chunk's length.
OpticalFrame make_frame(char* text, std::string_view payload, std::uint64_t chunk, std::uint64_t i,
                        std::uint64_t total) {
  // start < payload.size() for every i < total, so neither line can overflow.
  const std::size_t start = static_cast<std::size_t>(i * chunk);
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payload.size() - start));
  const char* bytes = payload.data() + start;
  hex_into(text, bytes, length);
  return OpticalFrame{std::string_view(text, 2 * length), i, total, crc32(bytes, length)};
}

}  // namespace

std::uint64_t frame_count(std::uint64_t payload_size, std::uint64_t chunk_size) {
  const std::uint64_t chunk = effective_chunk_size(chunk_size);
  // Quotient plus one for a remainder: no intermediate sum that could wrap.
  return payload_size / chunk + (payload_size % chunk != 0 ? 1 : 0);
}

FrameList encode_frames(std::string_view payload, std::uint64_t chunk_size) {
  const std::uint64_t chunk = effective_chunk_size(chunk_size);
  const std::uint64_t total = frame_count(payload.size(), chunk);
  FrameList list;
  // Chunk i's digits start at twice its offset: the chunks' texts follow one
  // another in the block.
  list.text_ = std::make_unique_for_overwrite<char[]>(2 * payload.size());
  list.frames_.reserve(static_cast<std::size_t>(total));
  for (std::uint64_t i = 0; i < total; ++i) {
    char* text = list.text_.get() + 2 * static_cast<std::size_t>(i * chunk);
    list.frames_.push_back(make_frame(text, payload, chunk, i, total));
  }
  return list;
}

void for_each_frame(std::string_view payload, std::uint64_t chunk_size,
                    const std::function<void(const OpticalFrame&)>& visit) {
  const std::uint64_t chunk = effective_chunk_size(chunk_size);
  const std::uint64_t total = frame_count(payload.size(), chunk);
  const auto text = std::make_unique_for_overwrite<char[]>(
      2 * static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payload.size())));
  for (std::uint64_t i = 0; i < total; ++i) visit(make_frame(text.get(), payload, chunk, i, total));
}

std::string decode_frames(std::span<const OpticalFrame> frames) {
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

  // Each chunk is decoded straight onto the end of the payload.
  std::string payload;
  payload.reserve(hex_length / 2);
  for (std::size_t p = 0; p < sorted.size(); ++p) {
    const OpticalFrame& frame = *sorted[p];
    if (frame.index != p) throw Error("Frame sequence broken at index " + std::to_string(p));
    const std::size_t start = payload.size();
    decode_hex_append(frame.chunk_hex, payload);
    if (crc32(payload.data() + start, payload.size() - start) != frame.crc32) {
      throw Error("CHECKSUM CORRUPTION on frame " + std::to_string(p));
    }
  }
  return payload;
}

}  // namespace talvenmar
