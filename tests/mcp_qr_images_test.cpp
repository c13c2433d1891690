// The agent tools' pictures through the built program: qr_encode's images,
// and qr_decode_images on pictures from the image directory, from the
// camera-like chain and made by the tests.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "optical/frame_pictures.hpp"
#include "optical/optical_frame_codec.hpp"
#include "optical/qr_symbol.hpp"
#include "optical/symbol_text.hpp"
#include "qr_tools.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;
using testing::ScratchDir;

// One images[] element in the form qr_decode_images takes: the PNG's bytes in base64 beside their
// mime type.
json png_picture(const std::string& png) {
  return {{"data", to_base64(png)}, {"mime_type", "image/png"}};
}

// The symbol of each text, drawn by the tests' own copy of the drawing code.
json pictures_of(const std::vector<std::string>& texts) {
  json pictures = json::array();
  for (const std::string& text : texts) {
    // Each text is drawn at the smallest QR version that holds it at level M.
    pictures.push_back(png_picture(testing::drawn(text, smallest_qr_version(text, QrLevel::M), 4)));
  }
  return pictures;
}

// The symbol texts of the payload's frames at the given chunk size, in frame order, so a test can
// pick, reorder or damage single frames.
std::vector<std::string> texts_of(std::string_view payload, std::uint64_t chunk) {
  std::vector<std::string> texts;
  for (const OpticalFrame& frame : encode_frames(payload, chunk))
    texts.push_back(symbol_text(frame));
  return texts;
}

// Each call_all starts the built program's mcp command once, feeds it every call, and returns the
// result member of each answer.
class McpPictures : public ::testing::Test {
 protected:
  // The results of tool calls, one session of the program.
  std::vector<json> call_all(const std::vector<std::pair<std::string, json>>& calls,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    // Each call becomes one JSON-RPC line, with ids counting from 1. No initialize is sent, so the
    // tools are called without a handshake.
    std::string input;
    int id = 0;
    for (const auto& [tool, arguments] : calls) {
      input += json{{"jsonrpc", "2.0"},
                    {"id", ++id},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}}
                   .dump() +
               "\n";
    }
    testing::RunOptions options;
    options.args = {"mcp"};
    options.env = std::move(env);
    // This is set after the caller's variables are moved in, so TMPDIR points at the scratch
    // directory whatever env holds.
    options.env["TMPDIR"] = tmp_.path();
    options.input = input;
    const testing::RunResult run = testing::run_program(options);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<json> results;
    // Only lines with an id are answers; the rest are skipped. Results are kept in output order
    // and matched to calls by position.
    for (const std::string& line : testing::split_lines(run.out)) {
      const json answer = json::parse(line);
      if (answer.contains("id")) results.push_back(answer["result"]);
    }
    EXPECT_EQ(results.size(), calls.size());
    return results;
  }
  json call(const std::string& tool, const json& arguments,
            std::map<std::string, std::optional<std::string>> env = {}) {
    const std::vector<json> results = call_all({{tool, arguments}}, std::move(env));
    // A run that gave no answer yields null instead of reading past the end of results.
    return results.empty() ? json() : results[0];
  }

  ScratchDir tmp_;
};

// A text argument carries every byte value but NUL and those that never occur
// in UTF-8 (C0, C1, F5 to FF): ASCII, every continuation byte after C2, and
// the first character of every other lead byte.
std::string every_text_byte() {
  // E0 and F0 take A0 and 90 as second bytes because E0 80 and F0 80 would begin overlong forms.
  // Every other lead from C3 to F4 takes 80, so each added sequence is one valid character.
  std::string text;
  for (int c = 1; c < 0x80; ++c) text += static_cast<char>(c);
  for (int c = 0x80; c < 0xc0; ++c) text += std::string{'\xc2', static_cast<char>(c)};
  for (int lead = 0xc3; lead <= 0xdf; ++lead) text += std::string{static_cast<char>(lead), '\x80'};
  for (int lead = 0xe0; lead <= 0xef; ++lead) {
    text += std::string{static_cast<char>(lead), lead == 0xe0 ? '\xa0' : '\x80', '\x80'};
  }
  for (int lead = 0xf0; lead <= 0xf4; ++lead) {
    text += std::string{static_cast<char>(lead), lead == 0xf0 ? '\x90' : '\x80', '\x80', '\x80'};
  }
  return text;
}

// The README's round trip: qr-encode draws the frames into a directory, a
// camera photographs each, one line to mcp gives the payload back.
TEST_F(McpPictures, RoundTripFromTheImageDirectoryThroughACamera) {
  TALVENMAR_REQUIRE_TOOL(testing::imagemagick_convert());
  const std::string payload = every_text_byte();
  // 242 distinct values are expected: 256, less NUL, the two overlong leads C0 and C1, and the
  // eleven bytes F5 to FF.
  std::set<unsigned char> bytes(payload.begin(), payload.end());
  EXPECT_EQ(bytes.size(), 256u - 1 - 2 - 11);
  ScratchDir out;
  testing::RunOptions encode;
  // At 100 bytes a chunk the payload needs several frames. TALVENMAR_QR_IMAGE_DIR makes qr-encode
  // write each frame's PNG under out/frames, where frame_picture_name finds it below.
  encode.args = {"qr-encode", "--payload", payload, "--chunk-size", "100"};
  encode.env = {{"TMPDIR", tmp_.path()},
                {"TALVENMAR_QR_IMAGE_DIR", out.path() + "/frames"},
                {"TALVENMAR_QR_MODULE_PIXELS", "4"}};
  ASSERT_EQ(testing::run_program(encode).status, 0);
  const std::uint64_t total = frame_count(payload.size(), 100);
  json photos = json::array();
  // i-- > 0 counts from total - 1 down to 0, so the photos reach the tool in reverse frame order.
  // Each PNG is turned into a camera-like JPEG, given its frame index.
  for (std::uint64_t i = total; i-- > 0;) {
    const std::string png =
        testing::read_file(out.path() + "/frames/" + frame_picture_name(i, total));
    photos.push_back({{"data", to_base64(testing::camera_picture(png, static_cast<int>(i)))},
                      {"mime_type", "image/jpeg"}});
  }
  const json result = call("qr_decode_images", {{"images", photos}});
  ASSERT_TRUE(result.contains("structuredContent")) << result.dump();
  // The payload must come back whole, as text and as hex, with every frame received and none
  // missing.
  EXPECT_EQ(result["structuredContent"], (json{{"payload", payload},
                                               {"payload_hex", to_hex(payload)},
                                               {"received", total},
                                               {"total", total},
                                               {"missing", json::array()}}));
}

TEST_F(McpPictures, EncodedImagesFollowTheSettings) {
  // 40 bytes in chunks of 20 make two frames, so content holds the text item plus two pictures.
  const json arguments = {{"payload", std::string(40, 'q')}, {"chunk_size", 20}, {"images", true}};
  // Two pixels per module, and level Q given in lower case.
  const std::vector<json> results = call_all(
      {{"qr_encode", arguments}}, {{"TALVENMAR_QR_MODULE_PIXELS", "2"}, {"TALVENMAR_QR_ECC", "q"}});
  ASSERT_EQ(results.size(), 1u);
  const json& content = results[0]["content"];
  ASSERT_EQ(content.size(), 3u) << results[0].dump();
  for (std::size_t i = 1; i < content.size(); ++i) {
    // content[0] is the text item, so picture i holds frame i - 1. The width check counts 33
    // modules plus 8 of margin at 2 pixels each, 82 pixels in all.
    const GrayPicture picture =
        decode_picture(*decode_base64(content[i]["data"].get<std::string>()), PictureFormat::Png);
    // 20 bytes: version 4 (33 modules) at level Q.
    EXPECT_EQ(picture.width, (33 + 8) * 2);
    // Each picture must hold exactly one symbol, the text of its own frame.
    EXPECT_EQ(read_qr_symbols(picture),
              std::vector<std::string>{texts_of(std::string(40, 'q'), 20)[i - 1]});
  }
  // A bad picture setting troubles only the calls that draw.
  const std::vector<json> bad = call_all(
      {{"qr_encode", arguments}, {"qr_encode", {{"payload", "x"}}}}, {{"TALVENMAR_QR_ECC", "S"}});
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0], (json{{"content",
                           {{{"type", "text"},
                             {"text",
                              "TALVENMAR_QR_ECC must be one of L, M, Q and H "
                              "(in either case)"}}}},
                          {"isError", true}}));
  EXPECT_FALSE(bad[1].contains("isError"));
}

TEST_F(McpPictures, AnswersSayWhatIsWrongWithThePictures) {
  // 31 bytes at 7 a chunk make five frames; the 10-byte payload at 5 a chunk makes two, so its
  // frames carry a different total.
  const std::vector<std::string> five = texts_of("five frames of three bytes each", 7);
  const std::vector<std::string> two = texts_of("two frames", 5);
  // Switching the last character between 0 and 1 gives frame 2 a text that still reads as frame 2
  // but differs from the real one.
  std::string damaged = five[1];
  damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
  // A valid first picture, so that each error below is the second picture's.
  const std::string blank = testing::drawn("HELLO", 1, 4);
  // Each case is one qr_decode_images call and the exact text of its error. The missing list and
  // the conflict message number frames from 1, but the checksum message numbers them from 0. The
  // sequence check names both totals, and the checksum is checked only once every frame is
  // present. An empty images array gives the same answer as pictures with no frame.
  const struct {
    json pictures;
    std::string error;
  } cases[] = {
      {pictures_of({five[0], five[0], five[2], five[4]}),
       "3 of 5 frames received; missing (numbered from 1, as the page shows them): 2, 4"},
      {pictures_of({five[0], two[1]}),
       "the pictures show frames of two different sequences: one of 5 frames and one of 2"},
      {pictures_of({five[0], five[1], damaged}),
       "the pictures show two different chunks for frame 2 of 5: they are frames of two different "
       "sequences, or one is damaged"},
      {pictures_of({five[0], damaged, five[2], five[3], five[4]}),
       "CHECKSUM CORRUPTION on frame 1"},
      {pictures_of({"TV1/0/5/ABCDEF01"}),
       "a symbol's text starts with TV1/ but is not a frame (no CRC-32): \"TV1/0/5/ABCDEF01\""},
      {pictures_of({"HELLO"}),
       "no frame was found: no QR symbol in the pictures holds a text that starts with TV1/"},
      {json::array({png_picture(blank), {{"data", "QUJD"}, {"mime_type", "image/jpeg"}}}),
       "picture 2 of 2 (images[1]) cannot be read: not a readable JPEG picture: Not a JPEG file: "
       "starts with 0x41 0x42"},
      {json::array({png_picture(blank), {{"data", "QUJD!"}, {"mime_type", "image/png"}}}),
       "picture 2 of 2 (images[1]) cannot be read: its data is not base64"},
      {json::array(),
       "no frame was found: no QR symbol in the pictures holds a text that starts with TV1/"},
  };
  std::vector<std::pair<std::string, json>> calls;
  // All the calls run in one session and one program run.
  for (const auto& c : cases) calls.emplace_back("qr_decode_images", json{{"images", c.pictures}});
  // Every frame, some twice, in any order, beside a symbol of something else.
  calls.emplace_back("qr_decode_images",
                     json{{"images", pictures_of({five[3], "HELLO", five[1], five[4], five[0],
                                                  five[3], five[2]})}});
  const std::vector<json> results = call_all(calls);
  ASSERT_EQ(results.size(), calls.size());
  // Only the error cases are compared here; the last, successful call is checked after the loop.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], (json{{"content", {{{"type", "text"}, {"text", cases[i].error}}}},
                                {"isError", true}}))
        << i;
  }
  // Duplicates and the HELLO symbol are passed over, so five distinct frames are counted.
  EXPECT_EQ(results.back()["structuredContent"]["payload"], "five frames of three bytes each");
  EXPECT_EQ(results.back()["structuredContent"]["received"], 5);
}

}  // namespace
}  // namespace talvenmar
