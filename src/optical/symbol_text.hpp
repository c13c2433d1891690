// The text of a frame's QR symbol, "TV1/<index>/<total>/<crc32>/<chunk>", and
// the gathering of frames read back from pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "optical/optical_frame_codec.hpp"
#include "optical/qr_options.hpp"

namespace talvenmar {

// index and total in decimal, the CRC-32 as 8 upper-case hexadecimal digits,
// the chunk in upper-case hexadecimal: every character is in the QR
// alphanumeric set.
std::string symbol_text(const OpticalFrame& frame);

// The longest symbol text among the frames of `payload_size` bytes at
// `chunk_size`, which decides the version of every symbol of the sequence:
// the last frame's, or the one before it (a full chunk with an index of at
// most as many digits). Empty when there are no frames.
std::string longest_symbol_text(std::string_view payload, std::uint64_t chunk_size);

// The most characters one alphanumeric segment holds in a symbol of
// `version` (1 to 40) at `level`.
std::size_t qr_alphanumeric_capacity(int version, QrLevel level);

// The largest chunk size at which every frame of a payload of `payload_size`
// bytes has a symbol text that fits a symbol of `version` at `level`, found
// from the text's length: 15 characters, the digits of the index and of the
// total, and two per byte of the chunk. For a payload that fits one frame,
// its size. 0 when not even a chunk of one byte fits; the payload must not
// be empty.
std::uint64_t largest_chunk_size(std::uint64_t payload_size, int version, QrLevel level);

// A frame read from a symbol, its chunk text owned.
struct SymbolFrame {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::uint32_t crc32 = 0;
  std::string chunk_hex;
};

// Nothing when `text` does not start with "TV1/" (either case); the frame
// when it does and parses; Error saying so when it does not parse. Letters
// are accepted in either case.
std::optional<SymbolFrame> parse_symbol_text(std::string_view text);

// The frames read from pictures, in any order, seen once each.
class FrameGathering {
 public:
  // Takes one symbol's text: texts of other symbols are ignored; a frame seen
  // before is counted once. Answers whether the text was a frame's. Throws
  // Error for a frame text that does not parse, a frame of another sequence
  // than the ones before, or a second, different chunk for an index.
  bool add(std::string_view text);
  // The payload when every frame is there, checked by decode_frames (whose
  // message a damaged frame gives). Throws Error "k of N frames received;
  // missing (numbered from 1, as the page shows them): ..." naming the first
  // 20 missing frames and how many more, or saying that no frame was found.
  std::string payload() const;
  std::uint64_t received() const { return frames_.size(); }
  std::uint64_t total() const { return total_; }
  // 1-based numbers of the missing frames, at most `limit`.
  std::vector<std::uint64_t> missing(std::size_t limit) const;
  // The missing frames as runs of consecutive 1-based numbers, first and
  // last, in order: at most `limit` runs.
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> missing_runs(std::size_t limit) const;

 private:
  std::uint64_t total_ = 0;
  std::vector<SymbolFrame> frames_;  // sorted by index
};

}  // namespace talvenmar
