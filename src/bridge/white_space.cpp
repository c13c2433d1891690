/*
 * Recognises the Unicode White_Space characters by their UTF-8 bytes and strips them from both
 * ends of a view. Trimming only moves the view's ends, so the result still points into the
 * caller's text.
 */
#include "bridge/white_space.hpp"

namespace talvenmar {

std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0d)) return 1;
  // Every listed character beyond ASCII has a lead byte of 0xc2 or above, so any smaller byte not
  // matched above answers 0.
  if (lead < 0xc2) return 0;
  if (lead == 0xc2) return s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
  if (s.size() < 3) return 0;
  const unsigned char second = byte(1), third = byte(2);
  switch (lead) {
    case 0xe1:
      return second == 0x9a && third == 0x80 ? 3 : 0;
    case 0xe2:
      if (second == 0x80) {
        return (third >= 0x80 && third <= 0x8a) || third == 0xa8 || third == 0xa9 || third == 0xaf
                   ? 3
                   : 0;
      }
      return second == 0x81 && third == 0x9f ? 3 : 0;
    case 0xe3:
      return second == 0x80 && third == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at(text)) text.remove_prefix(n);
  for (;;) {
    std::size_t n = 0;
    // A white-space character is one to three bytes long; in valid UTF-8 its
    // lead byte pins down where it starts.
    for (std::size_t k = 1; k <= 3 && k <= text.size() && n == 0; ++k) {
      // Shorter lengths are tried first; text ending in E3 80 80 (U+3000) fails k=1 and k=2 and
      // matches at k=3.
      if (white_space_at(text.substr(text.size() - k)) == k) n = k;
    }
    if (n == 0) return text;
    text.remove_suffix(n);
  }
}

}  // namespace talvenmar
