/*
 * Tests the text form of optical frames and the gathering of frames back into a payload.
 * encode_frames splits a payload into chunks, and symbol_text writes each as
 * "TV1/<index>/<total>/<8 hex digits>/<chunk in hex>". parse_symbol_text reads a text back in
 * either case, returning nothing for text without the TV1/ prefix and throwing for prefixed text
 * that is not a frame. FrameGathering takes texts in any order and counts each frame once. It
 * refuses mixed sequences, conflicting chunks and bad frames, and names the frames still missing.
 */
#include "optical/symbol_text.hpp"

#include <string>
#include <vector>

#include "optical/optical_frame_codec.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

// The texts of every frame of `payload` at `chunk`.
std::vector<std::string> texts_of(std::string_view payload, std::uint64_t chunk) {
  std::vector<std::string> texts;
  for (const OpticalFrame& frame : encode_frames(payload, chunk))
    texts.push_back(symbol_text(frame));
  return texts;
}

std::string gathered(const std::vector<std::string>& texts) {
  FrameGathering gathering;
  for (const std::string& text : texts) gathering.add(text);
  return gathering.payload();
}

TEST(SymbolText, UpperCaseAlphanumericFieldsThatParseBack) {
  // The literal is split because 'a', 'b' and 'c' are hex digits that \xff would otherwise absorb,
  // and the length 5 keeps the leading NUL. With chunk 3 the five bytes make two frames: 00 FF 61,
  // then "bc" shown as 6263.
  const std::vector<std::string> texts = texts_of(std::string("\x00\xff"
                                                              "abc",
                                                              5),
                                                  3);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "TV1/0/2/" + std::string("56D075AE") + "/00FF61");
  for (const std::string& text : texts) {
    for (const char c : text) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '/') << text;
    }
  }
  // Read back in either case.
  std::string lower = texts[1];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto frame = parse_symbol_text(lower);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->index, 1u);
  EXPECT_EQ(frame->total, 2u);
  EXPECT_EQ(frame->chunk_hex, "6263");
}

TEST(SymbolText, LongestTextIsTheLastFullChunkOrTheLastFrame) {
  struct Case {
    std::size_t payload;
    std::uint64_t chunk;
  };
  // 10 frames: frame 9 holds a full chunk with the most index digits; 11
  // frames: frame 10 has one byte but a longer index than frame 9.
  for (const Case c : {Case{1, 0}, Case{100, 10}, Case{101, 10}, Case{109, 10}, Case{1000, 7}}) {
    const std::string payload(c.payload, 'x');
    std::size_t longest = 0;
    for (const std::string& text : texts_of(payload, c.chunk))
      longest = std::max(longest, text.size());
    EXPECT_EQ(longest_symbol_text(payload, c.chunk).size(), longest) << c.payload << "/" << c.chunk;
  }
  EXPECT_EQ(longest_symbol_text("", 4), "");
}

TEST(SymbolText, OtherTextsAreIgnoredAndBrokenFrameTextsRefused) {
  EXPECT_FALSE(parse_symbol_text("https://example.org/"));
  EXPECT_FALSE(parse_symbol_text("TV2/0/1/00000000/"));
  EXPECT_FALSE(parse_symbol_text("TV1"));
  // Each text breaks one rule after the prefix: missing fields, a non-numeric or negative index, a
  // 7-digit or non-hex 8-digit field, an index not below the total, a zero total, and a total too
  // large for 64 bits.
  const char* broken[] = {
      "TV1/",
      "TV1/0/1",
      "TV1/x/1/00000000/",
      "TV1/0/1/0000000/",
      "TV1/0/1/0000000G/",
      "TV1/1/1/00000000/",
      "TV1/0/0/00000000/",
      "TV1/-1/1/00000000/",
      "TV1/0/99999999999999999999/00000000/",
  };
  for (const char* text : broken) {
    try {
      parse_symbol_text(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& error) {
      // rfind at position 0 only tests that the message starts with this text.
      EXPECT_EQ(error.message().rfind("a symbol's text starts with TV1/ but is not a frame", 0), 0u)
          << error.message();
    }
  }
}

TEST(FrameGathering, AnyOrderDuplicatesAndForeignSymbols) {
  const std::string payload = "the payload crosses the air gap in seven frames";
  std::vector<std::string> texts = texts_of(payload, 7);
  std::vector<std::string> shown = {"not a frame", texts[6], texts[0], texts[3], texts[3]};
  // 3 and 7 share no factor, so (i * 3) % 7 visits each of the seven frames once. The 47-byte
  // payload makes seven frames, the last of 5 bytes.
  for (std::size_t i = 0; i < texts.size(); ++i) shown.push_back(texts[(i * 3) % texts.size()]);
  EXPECT_EQ(gathered(shown), payload);
}

TEST(FrameGathering, NamesTheMissingFramesFromOne) {
  const std::string payload(100, 'p');
  const std::vector<std::string> texts = texts_of(payload, 1);
  struct Case {
    std::vector<std::size_t> shown;
    std::string message;
  };
  // Missing frames are listed from 1, twenty at most, followed by a count. For shown {0, 2, 99}
  // the received frames are 1, 3 and 100, leaving 97 missing: 20 listed and 77 more.
  const Case cases[] = {
      {{0, 2, 99},
       "3 of 100 frames received; missing (numbered from 1, as the page shows them): "
       "2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22 and 77 more"},
      {{5},
       "1 of 100 frames received; missing (numbered from 1, as the page shows them): "
       "1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21 and 79 more"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> shown;
    for (const std::size_t i : c.shown) shown.push_back(texts[i]);
    EXPECT_THROW_MSG(gathered(shown), c.message);
  }
  std::vector<std::string> all_but_last(texts.begin(), texts.end() - 1);
  EXPECT_THROW_MSG(
      gathered(all_but_last),
      "99 of 100 frames received; missing (numbered from 1, as the page shows them): 100");
  EXPECT_THROW_MSG(
      gathered({"nothing", "here"}),
      "no frame was found: no QR symbol in the pictures holds a text that starts with TV1/");
}

TEST(FrameGathering, MissingFramesAsRunsAndWhetherATextWasAFrame) {
  const std::vector<std::string> texts = texts_of(std::string(10, 'r'), 1);
  using Run = FrameGathering::Run;
  struct Case {
    std::vector<std::size_t> shown;  // indexes
    std::size_t limit;
    std::vector<Run> runs;  // numbered from 1
  };
  // Runs are inclusive, numbered from 1, and at most limit of them are returned. Shown {1, 3, 5,
  // 7} receives 2, 4, 6 and 8, so the runs 1, 3, 5, 7 and 9–10 are cut to the first three.
  const Case cases[] = {
      {{2, 6, 7}, 10, {{1, 2}, {4, 6}, {9, 10}}},
      {{0, 9}, 10, {{2, 9}}},
      {{1, 3, 5, 7}, 3, {{1, 1}, {3, 3}, {5, 5}}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, {}},
  };
  for (const Case& c : cases) {
    FrameGathering gathering;
    EXPECT_FALSE(gathering.add("a text of another symbol"));
    for (const std::size_t i : c.shown) {
      EXPECT_TRUE(gathering.add(texts[i]));
      EXPECT_TRUE(gathering.add(texts[i]));  // a repeat is a frame too
    }
    EXPECT_EQ(gathering.missing_runs(c.limit), c.runs);
    // Each text was added twice, yet received counts distinct frames only.
    EXPECT_EQ(gathering.received(), c.shown.size());
  }
}

TEST(FrameGathering, RefusesMixedSequencesAndConflictingChunks) {
  const std::vector<std::string> three = texts_of("abcdef", 2);
  const std::vector<std::string> other = texts_of("uvwxyz", 2);
  const std::vector<std::string> two = texts_of("abcd", 2);
  // A 3-frame text beside a 2-frame one is a mixed sequence. Two 3-frame payloads both have a
  // frame at index 0, so they clash on its chunk.
  EXPECT_THROW_MSG(
      gathered({three[0], two[1]}),
      "the pictures show frames of two different sequences: one of 3 frames and one of 2");
  EXPECT_THROW_MSG(
      gathered({three[0], other[0]}),
      "the pictures show two different chunks for frame 1 of 3: they are frames of two "
      "different sequences, or one is damaged");
  EXPECT_THROW_MSG(gathered({"TV1/0/1/00000001/"}), "CHECKSUM CORRUPTION on frame 0");
  EXPECT_THROW_MSG(gathered({"TV1/0/1/00000000/6"}), "Odd number of digits");
}

}  // namespace
}  // namespace talvenmar
