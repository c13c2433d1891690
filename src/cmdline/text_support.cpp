/*
 * Implements the shared text helpers: Jaro similarity over code points and the ranked list of
 * similar names built on it, the byte length of a leading UTF-8 character, the executable's name
 * taken from argv[0], and two-column layout.
 */
#include "cmdline/text_support.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace talvenmar::cmdline {
namespace {

// Code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  // The loop relies on next_code_point moving i past each character it reads.
  for (std::size_t i = 0; i < text.size();) points.push_back(next_code_point(text, i));
  return points;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The match window reaches max(size)/2 - 1 positions to each side, and zero for texts of at most
  // three code points.
  const std::size_t half = std::max(a.size(), b.size()) / 2;
  const std::size_t range = half > 0 ? half - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > range ? i - range : 0;
    const std::size_t high = std::min(b.size(), i + range + 1);
    for (std::size_t j = low; j < high; ++j) {
      // Each position of b is matched at most once, to the first free equal code point in the
      // window.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // The k-th matched code point of a is paired with the k-th matched code point of b; both sides
  // hold the same number of matches, so j stays in range.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  // Each swapped pair was counted once from each side, hence the halving.
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  // For "kee" against "key": range 0, so only equal positions match, giving k and e, 2 matches and
  // 0 transpositions; (2/3 + 2/3 + 2/2) / 3 is about 0.78.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

std::vector<std::string_view> similar(std::string_view typed,
                                      const std::vector<std::string_view>& candidates) {
  std::vector<std::pair<double, std::string_view>> scored;
  for (const std::string_view candidate : candidates) {
    const double score = jaro(typed, candidate);
    // The threshold is strict: a score of exactly 0.7 is left out.
    if (score > 0.7) scored.emplace_back(score, candidate);
  }
  // Ascending order puts the most similar name last; the stable sort keeps ties in candidate
  // order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string_view> names;
  for (const auto& entry : scored) names.push_back(entry.second);
  return names;
}

std::size_t first_char_length(std::string_view text) {
  // text.front() needs a non-empty text; a sequence cut short by the end of the text, or one that
  // is malformed, yields 0.
  const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text.front()));
  if (length > text.size() || !is_valid_utf8(text.substr(0, length))) return 0;
  return length;
}

std::string program_name(std::string_view argv0, std::string_view declared) {
  if (!is_valid_utf8(argv0)) return std::string(declared);
  std::string_view last;
  std::string_view rest = argv0;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Empty components from repeated or trailing slashes, and ".", are skipped, so
    // "./bin/talvenmar/" gives "talvenmar".
    if (!component.empty() && component != ".") last = component;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // Nothing left, as for "/", or a last component of "..", as for "bin/..", falls back to the
  // declared name.
  if (last.empty() || last == "..") return std::string(declared);
  return std::string(last);
}

std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    // Widths count bytes: for left entries "ab" and "abcd" the width is 4, so "ab" is followed by
    // four spaces and "abcd" by two.
    text += "  " + left + std::string(width + 2 - left.size(), ' ') + right + "\n";
  }
  return text;
}

}  // namespace talvenmar::cmdline
