// Byte scans shared by the bridge's JSON readers.
#pragma once

#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvenmar {

// Whether `c` is JSON white space: space, tab, LF or CR.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// First byte in [p, end) that ends a run of plain string content: a quotation
// mark, a backslash or a control character (below U+0020); `end` if there is
// none.
inline const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const auto stops = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                        _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
  };
  // Long runs 64 bytes at a time, with one test for the four vectors.
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(p), stops(p + 16)),
                                     _mm_or_si128(stops(p + 32), stops(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops(p)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return p;
  }
  return p;
}

}  // namespace talvenmar
