// QR symbols drawn by the optical helper and read back from pictures, through
// the same helper the program starts, with real pictures made by ImageMagick.
#include "optical/qr_symbol.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "optical/frame_pictures.hpp"
#include "optical/optical_companion.hpp"
#include "optical/optical_frame_codec.hpp"
#include "optical/symbol_text.hpp"
#include "qr_tools.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::camera_picture;
using testing::convert_tool;
using testing::run_tool;
using testing::ScratchDir;

// Every byte value, in an order that is not a plain ramp.
std::string binary_payload(std::size_t size) {
  std::string bytes(size, '\0');
  // Because 151 is odd, i * 151 takes each remainder modulo 256 exactly once over any 256
  // consecutive i. So a size of 256 holds every byte value once, and longer payloads repeat that
  // order.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 151 + 7) % 256);
  return bytes;
}

// The frames of `payload` drawn by the helper, with the version used.
struct Drawn {
  int version = 0;
  std::vector<std::string> pictures;
};

// One FramePainter is built for the whole payload and chunk size, so every frame is drawn at the
// same version. That version is the one the painter reports, and each frame from encode_frames
// becomes one picture.
Drawn draw_frames(OpticalCompanion& companion, std::string_view payload, std::uint64_t chunk,
                  QrDrawOptions options = {}) {
  const FramePainter painter(companion, payload, chunk, options);
  Drawn drawn;
  drawn.version = painter.version();
  for (const OpticalFrame& frame : encode_frames(payload, chunk)) {
    drawn.pictures.push_back(painter.draw(frame));
  }
  return drawn;
}

// Every symbol text found in every picture goes into one FrameGathering. payload() then joins the
// frames, and it throws naming the missing frames when any are absent, as the damaged-symbol test
// shows.
std::string read_back(OpticalCompanion& companion, const std::vector<std::string>& pictures,
                      PictureFormat format) {
  FrameGathering gathering;
  for (const std::string& picture : pictures) {
    for (const std::string& text : companion.read_symbols(picture, format)) gathering.add(text);
  }
  return gathering.payload();
}

// For each version and level, exactly `capacity` letters must need this version, and one letter
// more must need a larger one or none at all. A result of 0 means no version fits, which is what
// follows the largest version.
TEST(QrCapacity, TheTableIsWhatTheEncoderHolds) {
  for (int version = QR_MIN_VERSION; version <= QR_MAX_VERSION; ++version) {
    for (const QrLevel level : {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H}) {
      const std::size_t capacity = qr_alphanumeric_capacity(version, level);
      EXPECT_EQ(smallest_qr_version(std::string(capacity, 'A'), level), version)
          << version << level_letter(level);
      const int above = smallest_qr_version(std::string(capacity + 1, 'A'), level);
      EXPECT_TRUE(above == 0 || above > version) << version << level_letter(level);
    }
  }
}

// The largest chunk size fits the version and one byte more does not, for
// sizes where the frame count gains a digit.
TEST(QrCapacity, LargestChunkSizeForAVersion) {
  struct Case {
    std::size_t payload;
    int version;
    QrLevel level;
    std::uint64_t chunk;
  };
  // Each case gives a payload length, version and level, and the chunk size expected. For example,
  // 763 bytes at version 26 M give 762, split into frames of 762 and 1. A chunk of 0 means no
  // chunk fits, as for version 1 at level H.
  const Case cases[] = {
      {1, 26, QrLevel::M, 1},         {762, 26, QrLevel::M, 762},    {763, 26, QrLevel::M, 762},
      {7621, 26, QrLevel::M, 762},    {76201, 26, QrLevel::M, 761},  {77000, 26, QrLevel::M, 760},
      {760001, 26, QrLevel::M, 760},  {100000, 26, QrLevel::H, 421}, {100000, 26, QrLevel::L, 984},
      {100000, 40, QrLevel::M, 1686}, {5000, 1, QrLevel::H, 0},      {5000, 5, QrLevel::M, 51},
  };
  for (const Case& c : cases) {
    const std::string payload(c.payload, 'x');
    const std::uint64_t chunk = largest_chunk_size(c.payload, c.version, c.level);
    EXPECT_EQ(chunk, c.chunk) << c.payload << " at " << c.version << level_letter(c.level);
    // With a chunk of 0 there is no symbol text to measure.
    if (chunk == 0) continue;
    const int version = smallest_qr_version(longest_symbol_text(payload, chunk), c.level);
    EXPECT_TRUE(version >= 1 && version <= c.version) << c.payload << ": " << version;
    // When one chunk already holds the whole payload, a chunk one byte larger gives the same text,
    // so only smaller chunks are checked from above.
    if (chunk < c.payload) {
      const int above = smallest_qr_version(longest_symbol_text(payload, chunk + 1), c.level);
      EXPECT_TRUE(above == 0 || above > c.version) << c.payload << ": " << above;
    }
  }
}

TEST(QrPictures, CameraLikePicturesGiveThePayloadBackUpToVersion26) {
  TALVENMAR_REQUIRE_TOOL(testing::imagemagick_convert());
  OpticalCompanion companion;
  // Chunk sizes whose symbols are small, of version 11, 20 and 26 at level M.
  struct Case {
    std::uint64_t chunk;
    int version;
  };
  for (const Case c : {Case{16, 3}, Case{170, 11}, Case{470, 20}, Case{760, 26}}) {
    // Two and a half chunks make three frames, the last one half full. For example, chunk 16 gives
    // 40 bytes, split 16, 16 and 8.
    const std::string payload = binary_payload(2 * c.chunk + c.chunk / 2);
    QrDrawOptions options;
    options.module_pixels = 4;
    const Drawn drawn = draw_frames(companion, payload, c.chunk, options);
    EXPECT_EQ(drawn.version, c.version) << "chunk " << c.chunk;
    std::vector<std::string> photos;
    for (std::size_t i = 0; i < drawn.pictures.size(); ++i) {
      // Each frame gets its own noise seed, from 1 upward, so no two photographs carry the same
      // noise.
      photos.push_back(camera_picture(drawn.pictures[i], static_cast<int>(i) + 1));
    }
    for (std::size_t i = 0; i < photos.size(); ++i) {
      // Each photograph must give exactly one symbol text, before the frames are joined.
      EXPECT_EQ(companion.read_symbols(photos[i], PictureFormat::Jpeg).size(), 1u)
          << "frame " << i << " of chunk " << c.chunk;
    }
    EXPECT_EQ(read_back(companion, photos, PictureFormat::Jpeg), payload) << "chunk " << c.chunk;
  }
}

// This test needs no ImageMagick, since the drawn PNGs are read back directly.
TEST(QrPictures, EveryByteValueOneByteAndVersion40) {
  OpticalCompanion companion;
  QrDrawOptions small;
  small.module_pixels = 3;
  struct Case {
    std::string payload;
    std::uint64_t chunk;
    int version;
  };
  // The cases are 256 bytes in four frames of version 6, a single byte with its high bit set, and
  // 1680 bytes in one frame at version 40.
  const Case cases[] = {
      {binary_payload(256), 64, 6},
      {"\x80", 32, 1},
      {binary_payload(1680), 1680, 40},
  };
  for (const Case& c : cases) {
    const Drawn drawn = draw_frames(companion, c.payload, c.chunk, small);
    EXPECT_EQ(drawn.version, c.version);
    EXPECT_EQ(read_back(companion, drawn.pictures, PictureFormat::Png), c.payload);
  }
  // One byte more than version 40 holds at level M; at level L it fits.
  EXPECT_THROW_MSG(FramePainter(companion, binary_payload(1690), 1690, small),
                   "a frame of 1690 bytes is too large for a QR symbol: its text of 3397 "
                   "characters does not fit version 40 at error correction level M; use a "
                   "smaller chunk size");
  // Level L holds more per version, so the same 1690-byte frame fits at version 36.
  small.level = QrLevel::L;
  EXPECT_EQ(FramePainter(companion, binary_payload(1690), 1690, small).version(), 36);
}

TEST(QrPictures, SeveralSymbolsInOnePictureAndEveryFormat) {
  TALVENMAR_REQUIRE_TOOL(testing::imagemagick_convert());
  OpticalCompanion companion;
  ScratchDir scratch;
  const std::string payload = "three frames side by side in one picture";
  // The 40-byte payload in chunks of 14 gives three frames (14, 14 and 12), hence three symbols in
  // the joined picture.
  const Drawn drawn = draw_frames(companion, payload, 14);
  std::vector<std::string> argv{convert_tool()};
  for (std::size_t i = 0; i < drawn.pictures.size(); ++i) {
    const std::string path = scratch.path() + "/f" + std::to_string(i) + ".png";
    testing::write_file(path, drawn.pictures[i]);
    argv.push_back(path);
  }
  // Each frame gets a 40-pixel white border, and +append joins them left to right into one
  // picture.
  argv.insert(argv.end(), {"-bordercolor", "white", "-border", "40", "+append"});
  struct Format {
    const char* name;
    std::vector<std::string> options;
    PictureFormat format;
  };
  // The same row of symbols goes out as a truecolor PNG, a JPEG at quality 60, and 16-bit and
  // 8-bit PGMs.
  const Format formats[] = {
      {"row.png", {"-type", "TrueColor"}, PictureFormat::Png},
      {"row.jpg", {"-quality", "60"}, PictureFormat::Jpeg},
      {"row.pgm", {"-depth", "16"}, PictureFormat::Pgm},
      {"row8.pgm", {"-depth", "8"}, PictureFormat::Pgm},
  };
  for (const Format& f : formats) {
    // Each format starts from a copy of argv, so one format's options never carry over to the
    // next.
    std::vector<std::string> command = argv;
    command.insert(command.end(), f.options.begin(), f.options.end());
    command.push_back(scratch.path() + "/" + f.name);
    ASSERT_EQ(run_tool(command).status, 0);
    const std::string picture = testing::read_file(scratch.path() + "/" + f.name);
    EXPECT_EQ(companion.read_symbols(picture, f.format).size(), 3u) << f.name;
    EXPECT_EQ(read_back(companion, {picture}, f.format), payload) << f.name;
  }
}

TEST(QrPictures, DamagedSymbolIsNotReadAndBadPicturesAreNamed) {
  TALVENMAR_REQUIRE_TOOL(testing::imagemagick_convert());
  OpticalCompanion companion;
  ScratchDir scratch;
  // The 30-byte payload in chunks of 10 gives three frames; the second (index 1) is the one
  // damaged.
  const Drawn drawn = draw_frames(companion, "a damaged frame is shown again", 10);
  testing::write_file(scratch.path() + "/f.png", drawn.pictures[1]);
  // A third of the symbol's area painted over: more than level M can correct.
  const int side = decode_picture(drawn.pictures[1], PictureFormat::Png).width;
  // The black rectangle runs from a quarter of the width to six tenths of it, and from the top to
  // six tenths down. For a width of 100 that is rectangle 25,0 60,60.
  const std::string corner = std::to_string(side * 6 / 10);
  ASSERT_EQ(run_tool({convert_tool(), scratch.path() + "/f.png", "-fill", "black", "-draw",
                      "rectangle " + std::to_string(side / 4) + ",0 " + corner + "," + corner,
                      scratch.path() + "/g.png"})
                .status,
            0);
  std::vector<std::string> pictures = drawn.pictures;
  pictures[1] = testing::read_file(scratch.path() + "/g.png");
  EXPECT_TRUE(companion.read_symbols(pictures[1], PictureFormat::Png).empty());
  // The damaged frame is index 1, so the message names it as 2.
  EXPECT_THROW_MSG(read_back(companion, pictures, PictureFormat::Png),
                   "2 of 3 frames received; missing (numbered from 1, as the page shows them): 2");

  EXPECT_THROW_MSG(companion.read_symbols("not a picture", PictureFormat::Png),
                   "not a readable PNG picture: Not a PNG file");
  // The header claims 2 x 2, so 4 samples, but only 2 bytes follow it.
  EXPECT_THROW_MSG(companion.read_symbols("P5 2 2 255\nab", PictureFormat::Pgm),
                   "not a readable PGM picture: it holds fewer samples than it says");
  // Only the first 60 bytes of a real PNG are given, so the reader runs out of data.
  EXPECT_THROW_MSG(companion.read_symbols(drawn.pictures[0].substr(0, 60), PictureFormat::Png),
                   "not a readable PNG picture: read beyond end of data");
  // The JPEG library's own wording follows the prefix, so only the prefix is checked.
  try {
    companion.read_symbols("\xff\xd8\xff\xe0 truncated", PictureFormat::Jpeg);
    ADD_FAILURE() << "a broken JPEG was read";
  } catch (const Error& error) {
    EXPECT_EQ(error.message().rfind("not a readable JPEG picture: ", 0), 0u) << error.message();
  }
  // The helper answers on after refusing pictures.
  EXPECT_EQ(read_back(companion, drawn.pictures, PictureFormat::Png),
            "a damaged frame is shown again");
}

TEST(QrPictures, PicturesBeyondTheLimitsAreRefusedFromTheirHeaders) {
  using testing::claiming_size;
  using testing::white_png;
  OpticalCompanion companion;
  // Two 64 x 64 JPEGs of "A", one progressive and one baseline. claiming_size edits their headers,
  // and the progressive one also shows the helper still answers at the end.
  const std::string small_progressive = testing::symbol_jpeg("A", 2, 64, 64, true);
  const std::string small_baseline = testing::symbol_jpeg("A", 2, 64, 64, false);
  struct Case {
    const char* name;
    std::string picture;
    PictureFormat format;
    std::string error;
  };
  // The pixel limit is 64 x 2^20 pixels: 8192 x 8192 is exactly that and passes the header check,
  // while 8192 x 8193 is one row above it. A single side may be at most 65536 pixels.
  const Case cases[] = {
      {"progressive JPEG claiming 30000 x 30000", claiming_size(small_progressive, 30000, 30000),
       PictureFormat::Jpeg,
       "not a readable JPEG picture: its header claims 30000 x 30000 pixels, above the limit of "
       "64 megapixels"},
      {"JPEG claiming 65500 x 65500", claiming_size(small_baseline, 65500, 65500),
       PictureFormat::Jpeg,
       "not a readable JPEG picture: its header claims 65500 x 65500 pixels, above the limit of "
       "64 megapixels"},
      {"white PNG of 16384 x 16384", white_png(16384, 16384), PictureFormat::Png,
       "not a readable PNG picture: its header claims 16384 x 16384 pixels, above the limit of "
       "64 megapixels"},
      {"white PNG of 65537 x 8", white_png(65537, 8), PictureFormat::Png,
       "not a readable PNG picture: its header claims 65537 x 8 pixels, a side above the limit "
       "of 65536 pixels"},
      {"PGM of 8192 x 8193", "P5 8192 8193 255\n", PictureFormat::Pgm,
       "not a readable PGM picture: its header claims 8192 x 8193 pixels, above the limit of 64 "
       "megapixels"},
      // The limit itself is allowed: this one is refused only for its samples.
      {"PGM of 8192 x 8192", "P5 8192 8192 255\n", PictureFormat::Pgm,
       "not a readable PGM picture: it holds fewer samples than it says"},
      {"PGM of 0 x 4", "P5 0 4 255\n", PictureFormat::Pgm,
       "not a readable PGM picture: its header claims 0 x 4 pixels, an empty picture"},
      // Scaled to 3000 x 1500 it may take 4 MiB + 2 bytes a pixel; its
      // coefficients alone take 2 bytes for each of its 18 million pixels.
      {"progressive JPEG of 6000 x 3000", testing::symbol_jpeg("A", 24, 6000, 3000, true),
       PictureFormat::Jpeg,
       "not a readable JPEG picture: its 6000 x 3000 pixels come in several scans (a progressive "
       "JPEG), whose decoding needs more than the 12 MiB allowed for a picture of that size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(companion.read_symbols(c.picture, c.format), c.error);
  }
  // The helper answers on.
  EXPECT_EQ(companion.read_symbols(small_progressive, PictureFormat::Jpeg),
            std::vector<std::string>{"A"});
}

TEST(QrPictures, JpegAbove16MegapixelsIsDecodedScaledDown) {
  struct Case {
    std::uint32_t width, height;
    int decoded_width, decoded_height;
  };
  // The limit is 4096 x 4096 pixels. Above it, the picture is decoded at half size, rounding up:
  // 4097 x 4096 gives 2049 x 2048.
  const Case cases[] = {
      {4096, 4096, 4096, 4096},  // 16 megapixels: the whole picture
      {4097, 4096, 2049, 2048},
      {6000, 3000, 3000, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const GrayPicture picture = decode_picture(
        testing::symbol_jpeg("A PHOTOGRAPH OF A FRAME", 24, c.width, c.height, false),
        PictureFormat::Jpeg);
    EXPECT_EQ(picture.width, c.decoded_width);
    EXPECT_EQ(picture.height, c.decoded_height);
    // The symbol is read only from the scaled cases, to show that halving keeps it readable.
    if (c.decoded_width != static_cast<int>(c.width)) {
      EXPECT_EQ(read_qr_symbols(picture), std::vector<std::string>{"A PHOTOGRAPH OF A FRAME"});
    }
  }
}

TEST(QrPictures, SecondReaderReadsTheSymbolTexts) {
  TALVENMAR_REQUIRE_TOOL(testing::zbarimg());
  const std::string zbarimg = testing::zbarimg_tool();
  ASSERT_FALSE(zbarimg.empty());
  OpticalCompanion companion;
  ScratchDir scratch;
  const std::string payload = binary_payload(600);
  // The frames are encoded apart from the drawing, to give the text each picture should carry.
  const FrameList frames = encode_frames(payload, 170);
  const Drawn drawn = draw_frames(companion, payload, 170);
  // 600 bytes in chunks of 170 make four frames at version 11.
  ASSERT_EQ(drawn.version, 11);
  for (std::size_t i = 0; i < drawn.pictures.size(); ++i) {
    const std::string path = scratch.path() + "/" + frame_picture_name(i, frames.size());
    testing::write_file(path, drawn.pictures[i]);
    // zbarimg prints each symbol's raw text followed by a newline.
    const testing::ToolRun run = run_tool({zbarimg, "-q", "--raw", path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, symbol_text(frames[i]) + "\n");
  }
}

TEST(QrPictures, MissingHelperIsNamed) {
  try {
    // The failure may come from the constructor or from the first request, so both are inside the
    // try.
    OpticalCompanion companion("/nonexistent/talvenmar-archive-optical");
    companion.smallest_version("A", QrLevel::M);
    ADD_FAILURE() << "a missing helper answered";
  } catch (const Error& error) {
    // The error report must name the helper's path.
    EXPECT_NE(error.report().find("/nonexistent/talvenmar-archive-optical"), std::string::npos)
        << error.report();
  }
}

}  // namespace
}  // namespace talvenmar

namespace talvenmar {
namespace {

// Each picture goes to a helper of its own, whose peak resident size after
// reading it must stay under 16 MiB plus 3 bytes per pixel it decoded, whatever
// the picture's header claims.
TEST(OpticalHelperMemory, PeakStaysUnder16MiBPlus3BytesPerDecodedPixel) {
#ifdef TALVENMAR_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak";
#endif
  // In the worked limit, the 8192 x 8192 white PNG may peak at 16 MiB plus 3 x 67,108,864 bytes,
  // about 208 MiB. Refused pictures decode nothing and stay under 16 MiB.
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::string text = "A PHOTOGRAPH OF A FRAME";
  const std::vector<std::string> read{text};
  struct Case {
    const char* name;
    std::string picture;
    PictureFormat format;
    std::optional<std::vector<std::string>> symbols;  // none: refused
    std::uint64_t decoded_pixels;
  };
  // The text chunk case holds about 316 MB of compressed text in a 132 x 132 picture, so its
  // memory must not grow with the chunks.
  const Case cases[] = {
      {"progressive JPEG claiming 30000 x 30000",
       testing::claiming_size(testing::symbol_jpeg("A", 2, 64, 64, true), 30000, 30000),
       PictureFormat::Jpeg, std::nullopt, 0},
      {"white PNG of 16384 x 16384", testing::white_png(16384, 16384), PictureFormat::Png,
       std::nullopt, 0},
      {"PNG of 132 x 132 with 40 text chunks of 7.9 MB each",
       testing::with_text_chunks(testing::drawn(text, 2, 4), 40, 7'900'000), PictureFormat::Png,
       read, 132 * 132},
      {"progressive JPEG of 6000 x 3000", testing::symbol_jpeg(text, 24, 6000, 3000, true),
       PictureFormat::Jpeg, std::nullopt, 0},
      {"JPEG of 6000 x 3000, decoded at 3000 x 1500",
       testing::symbol_jpeg(text, 24, 6000, 3000, false), PictureFormat::Jpeg, read, 3000 * 1500},
      {"progressive JPEG of 2000 x 1500", testing::symbol_jpeg(text, 12, 2000, 1500, true),
       PictureFormat::Jpeg, read, 2000 * 1500},
      {"white PNG of 8192 x 8192, the largest read", testing::white_png(8192, 8192),
       PictureFormat::Png, std::vector<std::string>{}, 8192 * 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new helper for each case, so the peak measured belongs to that picture alone.
    OpticalCompanion companion;
    if (c.symbols) {
      EXPECT_EQ(companion.read_symbols(c.picture, c.format), *c.symbols);
    } else {
      EXPECT_THROW(companion.read_symbols(c.picture, c.format), Error);
    }
    // The peak is read from the helper's process, not the test's.
    const std::uint64_t peak = testing::peak_resident_bytes(companion.pid());
    // The peak is recorded in the test report whether or not the bound holds.
    RecordProperty(c.name, std::to_string(peak));
    EXPECT_LT(peak, 16 * MiB + 3 * c.decoded_pixels) << "peak " << peak / MiB << " MiB";
  }
}

}  // namespace
}  // namespace talvenmar
