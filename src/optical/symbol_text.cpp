#include "optical/symbol_text.hpp"

#include <algorithm>
#include <charconv>

#include "base/crc32.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

constexpr std::string_view PREFIX = "TV1/";
constexpr std::size_t MAX_NAMED_MISSING = 20;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string eight_hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text(8, '0');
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
  std::transform(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                 text.begin() + static_cast<std::ptrdiff_t>(start), upper);
  return text;
}

std::string longest_symbol_text(std::string_view payload, std::uint64_t chunk_size) {
  std::string longest;
  const std::uint64_t total = frame_count(payload.size(), chunk_size);
  const std::uint64_t chunk = chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size;
  for (std::uint64_t i = total >= 2 ? total - 2 : 0; i < total; ++i) {
    const std::size_t start = static_cast<std::size_t>(i * chunk);
    const std::string_view bytes = payload.substr(
        start, static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payload.size() - start)));
    const std::string hex = to_hex(bytes);
    std::string text = symbol_text(OpticalFrame{hex, i, total, crc32(bytes)});
    if (text.size() > longest.size()) longest = std::move(text);
  }
  return longest;
}

std::optional<SymbolFrame> parse_symbol_text(std::string_view text) {
  if (text.size() < PREFIX.size()) return std::nullopt;
  for (std::size_t i = 0; i < PREFIX.size(); ++i) {
    if (upper(text[i]) != PREFIX[i]) return std::nullopt;
  }
  const auto unparsable = [&](const std::string& why) {
    return Error("a symbol's text starts with TV1/ but is not a frame (" + why +
                 "): " + debug_quote(text.substr(0, 80)) + (text.size() > 80 ? "..." : ""));
  };
  std::string_view rest = text.substr(PREFIX.size());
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
  if (crc.size() != 8 || ec != std::errc() || end != crc.data() + crc.size()) {
    throw unparsable("the CRC-32 is not 8 hexadecimal digits");
  }
  frame.crc32 = crc_value;
  if (frame.total == 0 || frame.index >= frame.total) {
    throw unparsable("the index is not below the total");
  }
  frame.chunk_hex = std::string(rest);
  return frame;
}

void FrameGathering::add(std::string_view text) {
  std::optional<SymbolFrame> frame = parse_symbol_text(text);
  if (!frame) return;
  if (frames_.empty()) {
    total_ = frame->total;
  } else if (frame->total != total_) {
    throw Error("the pictures show frames of two different sequences: one of " +
                std::to_string(total_) + " frames and one of " + std::to_string(frame->total));
  }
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
    return;
  }
  frames_.insert(at, std::move(*frame));
}

std::vector<std::uint64_t> FrameGathering::missing(std::size_t limit) const {
  std::vector<std::uint64_t> numbers;
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i <= frames_.size() && numbers.size() < limit; ++i) {
    const std::uint64_t next = i < frames_.size() ? frames_[i].index : total_;
    for (; expected < next && numbers.size() < limit; ++expected) numbers.push_back(expected + 1);
    expected = next + 1;
  }
  return numbers;
}

std::string FrameGathering::payload() const {
  if (frames_.empty()) {
    throw Error(
        "no frame was found: no QR symbol in the pictures holds a text that starts with TV1/");
  }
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
  for (const SymbolFrame& frame : frames_) {
    frames.push_back(OpticalFrame{frame.chunk_hex, frame.index, frame.total, frame.crc32});
  }
  return decode_frames(frames);
}

}  // namespace talvenmar
