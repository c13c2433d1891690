// talvenmar qr send and qr receive through the built programs: a file's exact
// bytes drawn as QR pictures, photographed through a camera-like chain and
// read back; missing frames named; refusals that leave nothing behind.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "optical/frame_pictures.hpp"
#include "optical/qr_symbol.hpp"
#include "qr_tools.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::read_file;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

// Runs the people binary with the given arguments and standard input; an env entry set to nullopt
// removes that variable from the child's inherited environment. The 300-second kill turns a hung
// send or receive into a failed test instead of a stalled suite.
RunResult talvenmar(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    std::string input = "") {
  RunOptions options;
  options.executable = TALVENMAR_PEOPLE_BINARY;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  options.kill_after_seconds = 300;
  return testing::run_program(options);
}

// Every byte value, a run of NULs, then bytes of a xorshift generator.
std::string binary_bytes(std::size_t size) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes.append(300, '\0');
  // The fixed seed makes each call with the same size return the same bytes. The expected sha256
  // lines therefore describe the same content on every run.
  std::uint32_t x = 2463534242u;
  while (bytes.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x));
  }
  // The fixed prefix is 256 + 300 = 556 bytes, so a smaller size cuts it short. For example,
  // binary_bytes(30) is just the byte values 0 to 29, and the generator never runs.
  bytes.resize(size);
  return bytes;
}

// The names in a directory, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // On POSIX, filename() converts implicitly to std::string. The sort then makes the comparison
    // with a literal list independent of directory order.
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256_hex(std::string_view bytes) {
  const Digest digest = sha256(bytes);
  // Hex of the SHA-256 digest, built for comparison with the "sha256" lines that send and receive
  // print.
  return to_hex(digest.data(), digest.size());
}

class TalvenmarQr : public ::testing::Test {
 protected:
  // Every file a test makes lies under its own scratch directory. ScratchDir's destructor removes
  // that directory and everything in it.
  std::string path(const std::string& name) const { return scratch_.path() + "/" + name; }
  // The picture of frame `number` (from 1) of `total` sent into `dir`.
  std::string frame(const std::string& dir, std::uint64_t number, std::uint64_t total) const {
    // Tests count frames from 1, but frame_picture_name counts from 0. For example,
    // frame("frames", 2, 4) asks for name 1 of 4, which is frame-000002.png in the listing the
    // standard-input test expects.
    return path(dir) + "/" + frame_picture_name(number - 1, total);
  }
  // Sends `bytes` as FILE into `dir`; the test fails unless that succeeds.
  void send(const std::string& bytes, const std::string& dir, const std::string& chunk) {
    // The input file sits beside the output directory, not in it, because send refuses a directory
    // that is not empty.
    write_file(path(dir + ".bin"), bytes);
    const RunResult run =
        talvenmar({"qr", "send", path(dir + ".bin"), "-o", path(dir), "--chunk-size", chunk});
    // A failed ASSERT here returns only from this helper. The calling test goes on, and its later
    // checks fail on their own.
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // `qr receive` of the frames 1 to `total` in `dir` but those in `absent`,
  // and of `more` pictures, with `options` first.
  RunResult receive(const std::string& dir, std::uint64_t total,
                    const std::vector<std::uint64_t>& absent, std::vector<std::string> options,
                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"qr", "receive"};
    args.insert(args.end(), options.begin(), options.end());
    // The frames are listed from last to first, so receive must not depend on the order of its
    // pictures. When total is 0 the loop never runs, and after n reaches 1 the unsigned decrement
    // to 0 ends it.
    for (std::uint64_t n = total; n >= 1; --n) {
      if (std::find(absent.begin(), absent.end(), n) == absent.end()) {
        args.push_back(frame(dir, n, total));
      }
    }
    // The extra pictures come after every frame on the command line.
    args.insert(args.end(), more.begin(), more.end());
    return talvenmar(args);
  }

  ScratchDir scratch_;
};

TEST_F(TalvenmarQr, EveryByteCrossesACameraLikeChainExactly) {
  TALVENMAR_REQUIRE_TOOL(testing::imagemagick_convert());
  // At the chunk size of 760 that the send prints, 77000 bytes take 102 frames: 101 × 760 = 76760,
  // which leaves 240 bytes for frame 102.
  const std::string bytes = binary_bytes(77000);
  write_file(path("file.bin"), bytes);
  // 4 pixels per module, 6 in the photographs: the default chunk size must
  // keep the symbols readable there.
  const RunResult sent = talvenmar({"qr", "send", path("file.bin"), "-o", path("frames")},
                                   {{"TALVENMAR_QR_MODULE_PIXELS", "4"}});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(sent.out, "frames 102\nchunk_size 760\nversion 26\ndirectory " + path("frames") +
                          "\nsha256 " + sha256_hex(bytes) + "\n");

  // Photographs in reverse order, frame 50 twice, frames 1 to 10 two to a
  // photograph.
  std::vector<std::vector<std::string>> pictures;
  // Frames 102 down to 11 give 92 single photographs, and frame 50 adds one more. The loop below
  // adds five pairs, (10,9), (8,7) … (2,1), for 98 photographs in all; it stops once n -= 2
  // reaches 0.
  for (std::uint64_t n = 102; n > 10; --n) pictures.push_back({frame("frames", n, 102)});
  pictures.push_back({frame("frames", 50, 102)});
  for (std::uint64_t n = 10; n > 0; n -= 2) {
    pictures.push_back({frame("frames", n, 102), frame("frames", n - 1, 102)});
  }
  std::filesystem::create_directory(path("photos"));
  const std::vector<std::string> photos = testing::camera_photographs(pictures, path("photos"), 11);
  std::vector<std::string> args = {"qr", "receive", "-o", path("back.bin")};
  args.insert(args.end(), photos.begin(), photos.end());
  const RunResult received = talvenmar(args);
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(received.err, "");
  // "frames 102" holds even though frame 50 arrives twice, so a repeated frame is counted once.
  EXPECT_EQ(received.out, "size 77000\nsha256 " + sha256_hex(bytes) + "\nframes 102\n");
  EXPECT_EQ(read_file(path("back.bin")), bytes);
}

TEST_F(TalvenmarQr, StandardInputGoesOutAndTheBytesComeBackOnStandardOutput) {
  const std::string bytes = binary_bytes(3000);
  // "-" makes send read standard input, which the helper's third argument feeds.
  const RunResult sent = talvenmar({"qr", "send", "-", "-o", path("frames"), "--json"}, {}, bytes);
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The 3000 bytes fit in 4 frames of up to 762 bytes: 3 × 762 = 2286, which leaves 714 for the
  // last frame.
  EXPECT_EQ(nlohmann::json::parse(sent.out), nlohmann::json({{"frames", 4},
                                                             {"chunk_size", 762},
                                                             {"version", 26},
                                                             {"directory", path("frames")},
                                                             {"sha256", sha256_hex(bytes)}}));
  EXPECT_EQ(entries_of(path("frames")),
            (std::vector<std::string>{"frame-000001.png", "frame-000002.png", "frame-000003.png",
                                      "frame-000004.png", "index.html"}));
  // The page must carry the frame count as a script constant.
  EXPECT_NE(read_file(path("frames/index.html")).find("const FRAME_COUNT = 4;"), std::string::npos);

  // Frame 2 also as a binary PGM whose name says JPEG: the bytes tell the
  // format. A picture without a symbol is named, and does not matter when
  // the others hold every frame.
  const GrayPicture gray = decode_picture(read_file(frame("frames", 2, 4)), PictureFormat::Png);
  // A PGM header of "P5", the width and height, and 255 is followed by the raw grey pixels. The
  // .jpg name checks that receive picks the format from the bytes, not from the name.
  write_file(path("frame-2.jpg"), "P5\n" + std::to_string(gray.width) + " " +
                                      std::to_string(gray.height) + "\n255\n" +
                                      std::string(gray.pixels.begin(), gray.pixels.end()));
  write_file(path("white.png"), testing::white_png(200, 100));
  // Frames 1, 3 and 4 come from the directory, frame 2 from the PGM, and frame 3 a second time.
  // White.png holds no symbol. Without -o, the bytes come back on standard output.
  const RunResult received = receive(
      "frames", 4, {2}, {}, {path("frame-2.jpg"), path("white.png"), frame("frames", 3, 4)});
  ASSERT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(received.out, bytes);
  // A picture with no symbol costs only this warning, and the exit status stays 0.
  EXPECT_EQ(received.err, "talvenmar: warning: no frame found in \"" + path("white.png") + "\"\n");

  // A chunk size above what a camera reads is drawn, with a warning.
  const RunResult dense =
      talvenmar({"qr", "send", "-", "-o", path("dense"), "--chunk-size", "1000"}, {}, bytes);
  ASSERT_EQ(dense.status, 0) << dense.err;
  // Send still draws symbols above version 26, but it warns about them.
  EXPECT_NE(dense.out.find("\nversion 31\n"), std::string::npos) << dense.out;
  EXPECT_EQ(dense.err,
            "talvenmar: warning: the symbols are of version 31, above 26, the largest that a "
            "camera is known to read; a smaller --chunk-size makes smaller symbols\n");
}

TEST_F(TalvenmarQr, MissingFramesAreNamedAndNothingIsWritten) {
  // 50 frames of 20 bytes.
  send(binary_bytes(1000), "frames", "20");
  std::vector<std::uint64_t> odd;
  for (std::uint64_t n = 1; n <= 50; n += 2) odd.push_back(n);
  std::vector<std::uint64_t> all;
  for (std::uint64_t n = 1; n <= 50; ++n) all.push_back(n);
  write_file(path("white.png"), testing::white_png(200, 100));
  struct Case {
    std::vector<std::uint64_t> absent;
    std::vector<std::string> more;
    std::string err;
  };
  // Consecutive missing frames are folded into one run, such as 7-9, and runs are joined by
  // commas. Frames {1, 2, 50} become "1-2, 50". Odd frames form 25 runs of one frame: the first 20
  // are listed and the rest becomes "and 5 more". When all frames are absent and only the blank
  // picture remains, the warning comes before the error.
  const Case cases[] = {
      {{3, 7, 8, 9}, {}, "talvenmar: frames missing: 3, 7-9 of 50\n"},
      {{1, 2, 50}, {}, "talvenmar: frames missing: 1-2, 50 of 50\n"},
      // 25 runs: the first 20 are named.
      {odd,
       {},
       "talvenmar: frames missing: 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, "
       "33, 35, 37, 39 and 5 more of 50\n"},
      {all,
       {path("white.png")},
       "talvenmar: warning: no frame found in \"" + path("white.png") +
           "\"\ntalvenmar: no frame found in the pictures\n"},
  };
  std::filesystem::create_directory(path("received"));
  for (const Case& c : cases) {
    // Each case runs once with -o and once to standard output. Both must exit with status 1, print
    // nothing on standard output and leave "received" empty.
    for (const bool to_file : {true, false}) {
      std::vector<std::string> options;
      if (to_file) options = {"-o", path("received/file.bin")};
      const RunResult run = receive("frames", 50, c.absent, options, c.more);
      EXPECT_EQ(run.status, 1) << c.err;
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(entries_of(path("received")).empty());
    }
  }
}

TEST_F(TalvenmarQr, PicturesThatCannotBeReadAreErrorsThatWriteNothing) {
  send(binary_bytes(1000), "frames", "20");
  // 30 bytes in 10-byte chunks make a second sequence of 3 frames, which clashes with the 50-frame
  // one in a single receive.
  send(binary_bytes(30), "other", "10");
  write_file(path("notes.txt"), "not a picture");
  // The first 100 bytes of a real PNG make a truncated picture.
  write_file(path("cut.png"), read_file(frame("frames", 1, 50)).substr(0, 100));
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> more;
    std::string err;
  };
  const Case cases[] = {
      {{},
       {path("notes.txt")},
       "talvenmar: cannot read the picture \"" + path("notes.txt") +
           "\": it is not a PNG, JPEG or binary PGM picture\n"},
      {{},
       {path("cut.png")},
       "talvenmar: cannot read the picture \"" + path("cut.png") +
           "\": not a readable PNG picture: read beyond end of data\n"},
      {{},
       {path("none.png")},
       "talvenmar: cannot read \"" + path("none.png") +
           "\": No such file or directory (os error 2)\n"},
      {{},
       {frame("other", 2, 3)},
       "talvenmar: the picture \"" + frame("other", 2, 3) +
           "\": the pictures show frames of two different sequences: one of 50 frames and one "
           "of 3\n"},
      {{"--json"},
       {},
       "talvenmar: --json needs --output: without it the received bytes go to standard output\n"},
  };
  std::filesystem::create_directory(path("received"));
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    // Every case except the --json one gets an output path inside "received". That directory
    // staying empty shows that a picture error writes no partial file.
    if (options.empty()) options = {"-o", path("received/file.bin")};
    const RunResult run = receive("frames", 50, {}, options, c.more);
    // Unreadable or conflicting pictures and bad options exit with status 2, unlike missing
    // frames, which exit with 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(entries_of(path("received")).empty());
  }
}

TEST_F(TalvenmarQr, SendRefusesBeforeCreatingAnything) {
  write_file(path("file.bin"), binary_bytes(5000));
  write_file(path("empty.bin"), "");
  std::filesystem::create_directories(path("full"));
  // A directory holding only a hidden file still counts as not empty.
  write_file(path("full/.hidden"), "");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const std::string file = path("file.bin");
  const Case cases[] = {
      {{file, "-o", path("full")},
       {},
       "talvenmar: --output names a directory that is not empty: \"" + path("full") +
           "\"; the frames are written only into an empty or a new directory\n"},
      {{file, "-o", file},
       {},
       "talvenmar: --output names a regular file, not a directory: \"" + file + "\"\n"},
      {{file, "-o", path("no/such")},
       {},
       "talvenmar: --output names a directory whose parent does not exist: \"" + path("no/such") +
           "\"\n"},
      {{file, "-o", path("new"), "--chunk-size", "2000"},
       {},
       "talvenmar: a frame of 2000 bytes is too large for a QR symbol: its text of 4017 "
       "characters does not fit version 40 at error correction level M; use a smaller chunk "
       "size\n"},
      {{file, "-o", path("new"), "--chunk-size", "0"},
       {},
       "talvenmar: --chunk-size must be at least 1 byte\n"},
      {{path("empty.bin"), "-o", path("new")},
       {},
       "talvenmar: \"" + path("empty.bin") + "\" is empty: an empty file has no frames to send\n"},
      {{path("none.bin"), "-o", path("new")},
       {},
       "talvenmar: cannot read \"" + path("none.bin") +
           "\": No such file or directory (os error 2)\n"},
      {{file, "-o", path("new")},
       {{"TALVENMAR_QR_ECC", "X"}},
       "talvenmar: TALVENMAR_QR_ECC must be one of L, M, Q and H (in either case)\n"},
      {{file},
       {},
       "talvenmar: option '--output' is required\nTry 'talvenmar qr send --help' for more "
       "information.\n"},
  };
  // The snapshot covers the whole scratch tree, so a refusal that left even an empty "new"
  // directory or a partial frame would change it.
  const auto before = testing::tree_snapshot(scratch_.path());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"qr", "send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = talvenmar(args, c.env);
    EXPECT_EQ(run.status, 2) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testing::tree_snapshot(scratch_.path()), before) << c.err;
  }
}

}  // namespace
}  // namespace talvenmar
