/*
 * Turns optical frames into the text their QR symbols carry, "TV1/index/total/CRC/chunk", sizes
 * chunks so that every such text fits a chosen version and level, and collects frames read back
 * from pictures until the payload can be rebuilt. symbol_text and longest_symbol_text build the
 * texts, while largest_chunk_size predicts their lengths by arithmetic on the same layout, so the
 * two must change together. parse_symbol_text undoes symbol_text. FrameGathering::add feeds each
 * parsed frame into a vector kept sorted by index, and payload hands the complete set to
 * decode_frames in index order.
 */
#include "optical/symbol_text.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/crc32.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

// Written in upper case because parse_symbol_text upper-cases only the text it reads before
// comparing, so a lower-case letter here would never match.
constexpr std::string_view PREFIX = "TV1/";
// How many missing frame numbers payload's error message names before it says how many more are
// missing.
constexpr std::size_t MAX_NAMED_MISSING = 20;

// Changes ASCII letters only; digits, '/' and other bytes pass unchanged, so it serves both the
// hex chunks and the prefix check.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string eight_hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  // Fills from the last digit backward, one nibble per step, for all 8 nibbles, so leading zeros
  // stay: 0x1A2B gives 00001A2B.
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 15];
  return text;
}

}  // namespace

std::string symbol_text(const OpticalFrame& frame) {
  std::string text(PREFIX);
  text += std::to_string(frame.index);
  text += '/';
  text += std::to_string(frame.total);
  text += '/';
  text += eight_hex(frame.crc32);
  text += '/';
  const std::size_t start = text.size();
  text += frame.chunk_hex;
  // Only the chunk needs upper-casing, because the prefix, the decimals and eight_hex are already
  // digits or capitals, and the QR alphanumeric set has no lower-case letters.
  std::transform(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                 text.begin() + static_cast<std::ptrdiff_t>(start), upper);
  return text;
}

std::string longest_symbol_text(std::string_view payload, std::uint64_t chunk_size) {
  std::string longest;
  const std::uint64_t total = frame_count(payload.size(), chunk_size);
  const std::uint64_t chunk = chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size;
  // Starts at total - 2, or at 0 for a single frame; because the comparison is a strict >, the
  // earlier frame's text wins a tie.
  for (std::uint64_t i = total >= 2 ? total - 2 : 0; i < total; ++i) {
    const std::size_t start = static_cast<std::size_t>(i * chunk);
    const std::string_view bytes = payload.substr(
        start, static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payload.size() - start)));
    const std::string hex = to_hex(bytes);
    // The CRC-32 is taken over the chunk's bytes, not over its hex text.
    std::string text = symbol_text(OpticalFrame{hex, i, total, crc32(bytes)});
    if (text.size() > longest.size()) longest = std::move(text);
  }
  return longest;
}

std::size_t qr_alphanumeric_capacity(int version, QrLevel level) {
  // ISO/IEC 18004, characters of alphanumeric data per version at L, M, Q, H.
  static constexpr std::uint16_t CAPACITY[QR_MAX_VERSION][4] = {
      {25, 20, 16, 10},         {47, 38, 29, 20},         {77, 61, 47, 35},
      {114, 90, 67, 50},        {154, 122, 87, 64},       {195, 154, 108, 84},
      {224, 178, 125, 93},      {279, 221, 157, 122},     {335, 262, 189, 143},
      {395, 311, 221, 174},     {468, 366, 259, 200},     {535, 419, 296, 227},
      {619, 483, 352, 259},     {667, 528, 376, 283},     {758, 600, 426, 321},
      {854, 656, 470, 365},     {938, 734, 531, 408},     {1046, 816, 574, 452},
      {1153, 909, 644, 493},    {1249, 970, 702, 557},    {1352, 1035, 742, 587},
      {1460, 1134, 823, 640},   {1588, 1248, 890, 672},   {1704, 1326, 963, 744},
      {1853, 1451, 1041, 779},  {1990, 1542, 1094, 864},  {2132, 1637, 1172, 910},
      {2223, 1732, 1263, 958},  {2369, 1839, 1322, 1016}, {2520, 1994, 1429, 1080},
      {2677, 2113, 1499, 1150}, {2840, 2238, 1618, 1226}, {3009, 2369, 1700, 1307},
      {3183, 2506, 1787, 1394}, {3351, 2632, 1867, 1431}, {3537, 2780, 1966, 1530},
      {3729, 2894, 2071, 1591}, {3927, 3054, 2181, 1658}, {4087, 3220, 2298, 1774},
      {4296, 3391, 2420, 1852},
  };
  // An out-of-range version gives 0, which largest_chunk_size treats as no room.
  if (version < QR_MIN_VERSION || version > QR_MAX_VERSION) return 0;
  // The integer value of level picks the column, so QrLevel must count L, M, Q, H as 0 to 3.
  return CAPACITY[version - 1][static_cast<int>(level)];
}

std::uint64_t largest_chunk_size(std::uint64_t payload_size, int version, QrLevel level) {
  const std::uint64_t capacity = qr_alphanumeric_capacity(version, level);
  // "TV1/", three slashes and the CRC-32's 8 digits.
  constexpr std::uint64_t FIXED = 15;
  const auto digits = [](std::uint64_t n) { return std::to_string(n).size(); };
  // The longest text at `chunk`: the last frame's or the one before it.
  const auto longest = [&](std::uint64_t chunk) {
    // total rounds up, and last, the size of the final chunk, lies between 1 and chunk.
    const std::uint64_t total = payload_size / chunk + (payload_size % chunk != 0 ? 1 : 0);
    const std::uint64_t last = payload_size - (total - 1) * chunk;
    std::uint64_t text = digits(total - 1) + 2 * last;
    if (total >= 2) text = std::max<std::uint64_t>(text, digits(total - 2) + 2 * chunk);
    return FIXED + digits(total) + text;
  };
  // No chunk above this fits even with one-digit numbers; below it the
  // numbers grow by a few digits, so the search ends within a few steps.
  if (capacity < FIXED + 2) return 0;
  // The starting value assumes a one-digit index and total. Example: 100 bytes at a capacity of 77
  // start at (77 - 17) / 2 = 30, giving 4 frames. Frame 2's text is 15 + 1 + 1 + 60 = 77
  // characters and the last frame's is 15 + 1 + 1 + 20 = 37, so 30 fits at once.
  std::uint64_t chunk = std::min(payload_size, (capacity - FIXED - 2) / 2);
  while (chunk > 0 && longest(chunk) > capacity) --chunk;
  return chunk;
}

std::optional<SymbolFrame> parse_symbol_text(std::string_view text) {
  if (text.size() < PREFIX.size()) return std::nullopt;
  for (std::size_t i = 0; i < PREFIX.size(); ++i) {
    if (upper(text[i]) != PREFIX[i]) return std::nullopt;
  }
  // The error quotes at most the first 80 characters of the text, followed by "..." when the text
  // is longer.
  const auto unparsable = [&](const std::string& why) {
    return Error("a symbol's text starts with TV1/ but is not a frame (" + why +
                 "): " + debug_quote(text.substr(0, 80)) + (text.size() > 80 ? "..." : ""));
  };
  std::string_view rest = text.substr(PREFIX.size());
  // Cuts the next field off rest, up to its slash; after the CRC-32 field, whatever remains,
  // slashes included, becomes the chunk with no check here.
  const auto field = [&](const char* name) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) throw unparsable(std::string("no ") + name);
    const std::string_view value = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    return value;
  };
  const auto decimal = [&](std::string_view digits, const char* name) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars takes no sign or spaces and reports overflow as an error, so "+1" and 21-digit
    // numbers fail, while leading zeros such as 007 pass.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      throw unparsable(std::string("the ") + name + " is not a decimal number");
    }
    return value;
  };
  SymbolFrame frame;
  frame.index = decimal(field("index"), "index");
  frame.total = decimal(field("total"), "total");
  const std::string_view crc = field("CRC-32");
  std::uint32_t crc_value = 0;
  const auto [end, ec] = std::from_chars(crc.data(), crc.data() + crc.size(), crc_value, 16);
  // Base 16 accepts either letter case but no 0x; exactly 8 digits are required, so leading zeros
  // must be written.
  if (crc.size() != 8 || ec != std::errc() || end != crc.data() + crc.size()) {
    throw unparsable("the CRC-32 is not 8 hexadecimal digits");
  }
  frame.crc32 = crc_value;
  // Every stored frame therefore has index < total, so a gathering holds at most total distinct
  // frames and payload's count of absent frames never underflows.
  if (frame.total == 0 || frame.index >= frame.total) {
    throw unparsable("the index is not below the total");
  }
  frame.chunk_hex = std::string(rest);
  return frame;
}

bool FrameGathering::add(std::string_view text) {
  std::optional<SymbolFrame> frame = parse_symbol_text(text);
  if (!frame) return false;
  if (frames_.empty()) {
    total_ = frame->total;
  } else if (frame->total != total_) {
    throw Error("the pictures show frames of two different sequences: one of " +
                std::to_string(total_) + " frames and one of " + std::to_string(frame->total));
  }
  // The binary search keeps frames_ sorted by index, which missing, missing_runs and payload need;
  // a failed parse above leaves frames_ untouched.
  const auto at =
      std::lower_bound(frames_.begin(), frames_.end(), frame->index,
                       [](const SymbolFrame& f, std::uint64_t index) { return f.index < index; });
  if (at != frames_.end() && at->index == frame->index) {
    // Hexadecimal digits in either case are the same chunk.
    const auto same_text = [](const std::string& a, const std::string& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(x) == upper(y);
             });
    };
    if (at->crc32 != frame->crc32 || !same_text(at->chunk_hex, frame->chunk_hex)) {
      throw Error("the pictures show two different chunks for frame " +
                  std::to_string(frame->index + 1) + " of " + std::to_string(total_) +
                  ": they are frames of two different sequences, or one is damaged");
    }
    // A repeat of the same frame changes nothing but still counts as a frame's text.
    return true;
  }
  frames_.insert(at, std::move(*frame));
  return true;
}

std::vector<std::uint64_t> FrameGathering::missing(std::size_t limit) const {
  std::vector<std::uint64_t> numbers;
  std::uint64_t expected = 0;
  // total_ serves as a sentinel after the last frame. Example: total 6 with indexes 1 and 4 yields
  // 1, 3, 4, 6.
  for (std::size_t i = 0; i <= frames_.size() && numbers.size() < limit; ++i) {
    const std::uint64_t next = i < frames_.size() ? frames_[i].index : total_;
    for (; expected < next && numbers.size() < limit; ++expected) numbers.push_back(expected + 1);
    expected = next + 1;
  }
  return numbers;
}

std::vector<FrameGathering::Run> FrameGathering::missing_runs(std::size_t limit) const {
  std::vector<Run> runs;
  std::uint64_t expected = 0;  // the first index not yet accounted for
  for (std::size_t i = 0; i <= frames_.size() && runs.size() < limit; ++i) {
    const std::uint64_t next = i < frames_.size() ? frames_[i].index : total_;
    // Each gap before index next is a run that ends at number next; the same example gives {1,1},
    // {3,4}, {6,6}.
    if (expected < next) runs.push_back(Run{expected + 1, next});
    expected = next + 1;
  }
  return runs;
}

std::string FrameGathering::payload() const {
  if (frames_.empty()) {
    throw Error(
        "no frame was found: no QR symbol in the pictures holds a text that starts with TV1/");
  }
  // Since the indexes are distinct and all below total_, a full count means every index from 0 to
  // total_ - 1 is present.
  if (frames_.size() != total_) {
    const std::uint64_t absent = total_ - frames_.size();
    std::string message = std::to_string(frames_.size()) + " of " + std::to_string(total_) +
                          " frames received; missing (numbered from 1, as the page shows them): ";
    const std::vector<std::uint64_t> named = missing(MAX_NAMED_MISSING);
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i > 0) message += ", ";
      message += std::to_string(named[i]);
    }
    if (absent > named.size()) {
      message += " and " + std::to_string(absent - named.size()) + " more";
    }
    throw Error(message);
  }
  std::vector<OpticalFrame> frames;
  frames.reserve(frames_.size());
  // frames_ is sorted, so decode_frames gets the frames in index order.
  for (const SymbolFrame& frame : frames_) {
    frames.push_back(OpticalFrame{frame.chunk_hex, frame.index, frame.total, frame.crc32});
  }
  return decode_frames(frames);
}

}  // namespace talvenmar
