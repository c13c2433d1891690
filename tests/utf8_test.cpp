#include "base/utf8.hpp"

#include <string>

#include "test_support.hpp"

namespace talvenmar {
namespace {

TEST(Utf8Validate, WellAndIllFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text", true},
      {"nul", std::string("a\0b", 3), true},
      {"two bytes", "\xc2\x80\xdf\xbf", true},
      {"three bytes", "\xe0\xa0\x80\xef\xbf\xbf", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"first after surrogates", "\xee\x80\x80", true},
      {"four bytes", "\xf0\x90\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong two-byte", "\xc1\xbf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"high surrogate", "\xed\xa0\x80", false},
      {"low surrogate", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"lead FF", "\xff", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "\xc3", false},
      {"truncated three-byte", "\xe2\x82", false},
      {"truncated four-byte", "\xf0\x9f\x98", false},
      {"continuation replaced by ASCII",
       "\xe2\x82"
       "a",
       false},
      {"third byte not continuation", "\xe2\x82\xc0", false},
      {"fourth byte not continuation", "\xf0\x9f\x98\x41", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    // The same inside a long ASCII run, where the fast path runs first.
    EXPECT_EQ(is_valid_utf8(std::string(13, 'x') + c.bytes + std::string(11, 'y')), c.valid)
        << c.name << " amid ASCII";
  }
}

TEST(Utf8Validate, LongAsciiRunsWithOneByteChangedAtEveryOffset) {
  // Long enough for two blocks of the 64-byte ASCII scan and a tail.
  const std::string run(150, 'a');
  for (std::size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    std::string text = run;
    text[i] = '\x80';
    EXPECT_FALSE(is_valid_utf8(text));
    text[i] = '\x7f';
    EXPECT_TRUE(is_valid_utf8(text));

    // A two-byte character starting here, and its lead alone at the very end.
    text = run;
    text.replace(i, 2, "\xc3\xa9");
    EXPECT_EQ(is_valid_utf8(text.substr(0, run.size())), i + 1 < run.size());
    // A sequence cut short by the end of the text.
    EXPECT_FALSE(is_valid_utf8(run.substr(0, i) + "\xe2\x82"));
  }
}

TEST(Utf8Validate, AsciiBlocksThatEndTheTextStopThere) {
  // A text of whole 64-byte ASCII blocks, followed in memory by a byte that is
  // not UTF-8: the scan must not look past the end of the text.
  for (const std::size_t size : {64u, 128u}) {
    const std::string buffer = std::string(size, 'a') + "\xff";
    EXPECT_TRUE(is_valid_utf8(std::string_view(buffer).substr(0, size))) << size;
  }
}

TEST(Utf8Decode, CodePointsOfOneToFourBytesAndTheirLengths) {
  const struct {
    std::string text;
    char32_t point;
  } cases[] = {
      {"A", U'A'},
      {"\x7f", 0x7f},
      {"\xc2\x80", 0x80},
      {"\xc3\xa9", 0xe9},
      {"\xdf\xbf", 0x7ff},
      {"\xe0\xa0\x80", 0x800},
      {"\xe2\x80\x94", 0x2014},
      {"\xef\xbf\xbd", 0xfffd},
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf4\x8f\xbf\xbf", 0x10ffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_sequence_length(static_cast<unsigned char>(c.text[0])), c.text.size());
    // Followed by more text, the decoder stops at the sequence's end.
    const std::string text = c.text + "z";
    std::size_t at = 0;
    EXPECT_EQ(next_code_point(text, at), c.point);
    EXPECT_EQ(at, c.text.size());
    EXPECT_EQ(next_code_point(text, at), U'z');
  }
  // A continuation byte begins no sequence.
  EXPECT_EQ(utf8_sequence_length(0x80), 1u);
  EXPECT_EQ(utf8_sequence_length(0xbf), 1u);
}

}  // namespace
}  // namespace talvenmar
