#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvenmar {
namespace {

// What a well-formed sequence that begins with `lead` (not ASCII) is: its
// length, and the range its second byte must fall in (the later bytes are
// any continuation byte). A length of 0: no sequence begins with `lead`.
struct SequenceRule {
  int length = 0;
  unsigned char low = 0x80, high = 0xbf;
};

SequenceRule sequence_rule(unsigned char lead) {
  SequenceRule rule;
  if (lead < 0xc2 || lead > 0xf4) return rule;
  rule.length = static_cast<int>(utf8_sequence_length(lead));
  if (lead == 0xe0) rule.low = 0xa0;
  if (lead == 0xed) rule.high = 0x9f;
  if (lead == 0xf0) rule.low = 0x90;
  if (lead == 0xf4) rule.high = 0x8f;
  return rule;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
#if defined(__SSE2__)
    // Runs of ASCII, 64 bytes at a time: no byte of them has its top bit set.
    while (end - p >= 64) {
      const auto* v = reinterpret_cast<const __m128i*>(p);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                       _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      p += 64;
    }
    if (p == end) break;
#endif
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    const SequenceRule rule = sequence_rule(lead);
    const int length = rule.length;
    if (length == 0 || end - p < length) return false;
    if (p[1] < rule.low || p[1] > rule.high) return false;
    for (int i = 2; i < length; ++i) {
      if (!is_utf8_continuation(p[i])) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace talvenmar

namespace talvenmar {

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char REPLACEMENT[] = "\xef\xbf\xbd";
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    const SequenceRule rule = sequence_rule(lead);
    if (rule.length == 0) {
      text += REPLACEMENT;
      ++i;
      continue;
    }
    const int needed = rule.length - 1;
    std::size_t j = i + 1;
    int got = 0;
    while (got < needed && j < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (got == 0 ? (c < rule.low || c > rule.high) : !is_utf8_continuation(c)) break;
      ++j;
      ++got;
    }
    if (got == needed) {
      text.append(bytes.substr(i, j - i));
    } else {
      text += REPLACEMENT;
    }
    i = j;
  }
  return text;
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = utf8_sequence_length(lead);
  // The lead byte keeps the bits its length marker leaves.
  char32_t point = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t k = 1; k < length && at + k < text.size(); ++k) {
    point = (point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
  }
  at = std::min(at + length, text.size());
  return point;
}

}  // namespace talvenmar
