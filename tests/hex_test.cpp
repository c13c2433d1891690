/*
 * Checks the hex helpers against reference vectors and against values built in the test. Decoding
 * is checked against the shared vectors, quote_byte against a per-byte table, and encoding, round
 * trips, error positions, debug quoting and upper-casing against values made here. all_bytes
 * supplies the 256 byte values in order, so byte b's hex sits at characters 2b and 2b + 1 of the
 * expected text.
 */
#include "base/hex.hpp"

#include <cstdio>
#include <string>

#include "hex_vectors.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::HexDecodeCase;

std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

TEST(HexDecode, ReferenceVectors) {
  for (const HexDecodeCase& c : testing::load_hex_decode_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    if (c.ok) {
      // Compared through to_hex, so the vector's expected column is lower-case hex of the decoded
      // bytes.
      EXPECT_EQ(to_hex(decode_hex(c.input)), c.expected);
    } else {
      EXPECT_THROW_MSG(decode_hex(c.input), c.expected);
    }
  }
}

TEST(HexQuoteByte, EveryByteMatchesReference) {
  const auto lines =
      testing::split_lines(testing::read_file(testing::vector_path("hex_char_debug.tsv")));
  int seen = 0;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const int byte = std::stoi(line.substr(0, tab));
    EXPECT_EQ(quote_byte(static_cast<std::uint8_t>(byte)), line.substr(tab + 1)) << "byte " << byte;
    ++seen;
  }
  // Exactly one row per byte value: a missing or extra row fails here even if every present row
  // matched.
  EXPECT_EQ(seen, 256);
}

TEST(HexEncode, EveryByteLowerCaseHighNibbleFirst) {
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    expected += digits;
  }
  const std::string bytes = all_bytes();
  EXPECT_EQ(to_hex(bytes), expected);
  EXPECT_EQ(to_hex(bytes.data(), bytes.size()), expected);
  EXPECT_EQ(to_hex(""), "");

  // hex_into writes exactly 2 * size characters and nothing past them, with
  // lengths below, at and past its 16-byte blocks.
  for (const std::size_t size : {3, 16, 17, 47}) {
    SCOPED_TRACE(size);
    std::string buffer(2 * size + 2, '#');
    // Input starts at byte 200 and output at offset 1, and both '#' guards must survive; for size
    // 3 the buffer must read "#c8c9ca#", byte 200 being 0xc8.
    hex_into(buffer.data() + 1, bytes.data() + 200, size);
    EXPECT_EQ(buffer, "#" + expected.substr(400, 2 * size) + "#");
  }
}

TEST(HexDecode, RoundTripsEveryByteInEitherCase) {
  const std::string bytes = all_bytes();
  EXPECT_EQ(decode_hex(to_hex(bytes)), bytes);
  EXPECT_EQ(decode_hex(to_upper(to_hex(bytes))), bytes);
}

TEST(HexDecode, ReportsTheFirstBadByteOfALongText) {
  // Every position of a long text, high and low nibble alike.
  const std::string good(64, 'a');
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string text = good;
    text[i] = 'x';
    // For i = 0 the text is 'x', 62 'a', then 'y', and position 0 must be named; when i is the
    // last index that slot keeps its 'x'.
    text[good.size() - 1] = i + 1 == good.size() ? 'x' : 'y';  // a later fault must not win
    EXPECT_THROW_MSG(decode_hex(text), "Invalid character 'x' at position " + std::to_string(i));
  }
}

TEST(HexDebugQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"/tmp/plain", "\"/tmp/plain\""},
      {"C:\\Users\\x", "\"C:\\\\Users\\\\x\""},
      {"say \"hi\" 'there'", "\"say \\\"hi\\\" 'there'\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

TEST(HexToUpper, ChangesOnlyLetters) { EXPECT_EQ(to_upper("0a9f-xZ\xc3\xa9"), "0A9F-XZ\xc3\xa9"); }

}  // namespace
}  // namespace talvenmar
