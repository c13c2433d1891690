// qr-encode with TALVENMAR_QR_IMAGE_DIR: the pictures and the page written by
// the built program, its refusals, and the page played by a real browser.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "optical/frame_pictures.hpp"
#include "optical/optical_frame_codec.hpp"
#include "optical/qr_symbol.hpp"
#include "optical/symbol_text.hpp"
#include "qr_tools.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::read_file;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;

// Runs the built program's qr-encode on a payload and chunk size, with the variables given; each
// test has its own scratch TMPDIR and output directory.
class QrImageDir : public ::testing::Test {
 protected:
  RunResult encode(const std::string& payload, const std::string& chunk,
                   std::map<std::string, std::optional<std::string>> env) {
    RunOptions options;
    options.args = {"qr-encode", "--payload", payload, "--chunk-size", chunk};
    options.env = std::move(env);
    // TMPDIR is set last, so it always points into tmp_ whatever the caller passed.
    options.env["TMPDIR"] = tmp_.path();
    return testing::run_program(options);
  }
  std::string dir(const std::string& name) const { return out_.path() + "/" + name; }

  ScratchDir tmp_;
  ScratchDir out_;
};

// The symbol texts found in a picture file.
std::vector<std::string> symbols_in(const std::string& path, PictureFormat format) {
  return read_qr_symbols(decode_picture(read_file(path), format));
}

TEST_F(QrImageDir, WritesOnePicturePerFrameAndThePageBesideTheSameReport) {
  const std::string payload = "frames for the screen, read by a camera on the far side";
  // The stdout report must be identical with and without drawing, and drawing must write nothing
  // to stderr.
  const RunResult plain = encode(payload, "8", {});
  const RunResult drawn = encode(payload, "8", {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(drawn.out, plain.out);
  EXPECT_EQ(drawn.err, "");
  const FrameList frames = encode_frames(payload, 8);
  std::vector<std::string> expected;
  // File names are one-based and six digits wide; building them by hand works here only because 55
  // bytes at 8 per frame make 7 frames, all single-digit.
  for (std::size_t i = 1; i <= frames.size(); ++i) {
    expected.push_back("frame-00000" + std::to_string(i) + ".png");
  }
  expected.push_back("index.html");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir("new"))) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  // Each picture must hold exactly one QR symbol whose text is symbol_text of its frame; the frame
  // at index 0 is in frame-000001.png.
  for (const OpticalFrame& frame : frames) {
    const std::string path = dir("new") + "/" + frame_picture_name(frame.index, frames.size());
    EXPECT_EQ(symbols_in(path, PictureFormat::Png), std::vector<std::string>{symbol_text(frame)});
  }
  const std::string page = read_file(dir("new") + "/index.html");
  EXPECT_NE(page.find("const FRAME_COUNT = 7;"), std::string::npos);
  // Self-contained: nothing is fetched from anywhere.
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(page.find("src=\""), std::string::npos);
}

TEST_F(QrImageDir, ModuleSizeAndLevelApplyToEveryPicture) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int side;  // pixels: (modules + quiet zones) * module pixels
  };
  // 40 bytes: version 5 (37 modules) at level M, 8 (49) at level H.
  const Case cases[] = {
      {{}, (37 + 8) * 8},
      {{{"TALVENMAR_QR_MODULE_PIXELS", "1"}}, 37 + 8},
      {{{"TALVENMAR_QR_MODULE_PIXELS", "64"}, {"TALVENMAR_QR_ECC", "m"}}, (37 + 8) * 64},
      {{{"TALVENMAR_QR_ECC", "h"}, {"TALVENMAR_QR_MODULE_PIXELS", "3"}}, (49 + 8) * 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto env = c.env;
    const std::string out = dir("d" + std::to_string(n++));
    env["TALVENMAR_QR_IMAGE_DIR"] = out;
    // An 80-byte payload at 40 per frame gives two frames; both pictures must have the case's
    // side, where the added 8 counts quiet-zone modules, and the ECC letter is accepted in lower
    // case too.
    const RunResult run = encode(std::string(80, 'q'), "40", env);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"/frame-000001.png", "/frame-000002.png"}) {
      const GrayPicture picture = decode_picture(read_file(out + name), PictureFormat::Png);
      EXPECT_EQ(picture.width, c.side) << out << name;
      EXPECT_EQ(picture.height, c.side);
    }
  }
}

TEST_F(QrImageDir, RefusalsComeBeforeTheReportAndCreateNothing) {
  // The output root gets a regular file, a directory holding only a hidden file, an empty
  // directory and a symbolic link to it.
  testing::write_file(out_.path() + "/file", "x");
  mkdir(dir("full").c_str(), 0755);
  // A hidden entry alone makes the directory count as not empty.
  testing::write_file(dir("full") + "/.hidden", "");
  mkdir(dir("empty").c_str(), 0755);
  symlink(dir("empty").c_str(), dir("link").c_str());
  struct Case {
    std::string chunk;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  const std::string bad_pixels =
      "Error: TALVENMAR_QR_MODULE_PIXELS must be a whole number of pixels from 1 to 64\n";
  const Case cases[] = {
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("full")}},
       "Error: TALVENMAR_QR_IMAGE_DIR names a directory that is not empty: \"" + dir("full") +
           "\"; the frames are written only into an empty or a new directory\n"},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("file")}},
       "Error: TALVENMAR_QR_IMAGE_DIR names a regular file, not a directory: \"" + dir("file") +
           "\"\n"},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("link")}},
       "Error: TALVENMAR_QR_IMAGE_DIR names a symbolic link, not a directory: \"" + dir("link") +
           "\"\n"},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("no/such")}},
       "Error: TALVENMAR_QR_IMAGE_DIR names a directory whose parent does not exist: \"" +
           dir("no/such") + "\"\n"},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}, {"TALVENMAR_QR_MODULE_PIXELS", "0"}},
       bad_pixels},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}, {"TALVENMAR_QR_MODULE_PIXELS", "65"}},
       bad_pixels},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}, {"TALVENMAR_QR_MODULE_PIXELS", "8px"}},
       bad_pixels},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}, {"TALVENMAR_QR_MODULE_PIXELS", ""}},
       bad_pixels},
      {"32",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}, {"TALVENMAR_QR_ECC", "X"}},
       "Error: TALVENMAR_QR_ECC must be one of L, M, Q and H (in either case)\n"},
      {"1800",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}},
       "Error: a frame of 1800 bytes is too large for a QR symbol: its text of 3617 characters "
       "does not fit version 40 at error correction level M; use a smaller chunk size\n"},
      {"1700",
       {{"TALVENMAR_QR_IMAGE_DIR", dir("new")}, {"TALVENMAR_QR_ECC", "Q"}},
       "Error: a frame of 1700 bytes is too large for a QR symbol: its text of 3417 characters "
       "does not fit version 40 at error correction level Q; use a smaller chunk size\n"},
  };
  // Each refusal must exit 1, print nothing on stdout, give the exact message, and leave the
  // output tree as it was before.
  const auto before = testing::tree_snapshot(out_.path());
  for (const Case& c : cases) {
    // The payload is 1800 bytes, so a chunk of 1800 makes one frame of the full payload.
    const RunResult run = encode(std::string(1800, 'z'), c.chunk, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(testing::tree_snapshot(out_.path()), before);
  }
}

TEST_F(QrImageDir, BadPictureSettingsTroubleNothingThatDrawsNoPicture) {
  const std::map<std::string, std::optional<std::string>> bad = {
      {"TALVENMAR_QR_MODULE_PIXELS", "0"}, {"TALVENMAR_QR_ECC", "Z"}};
  // With no picture directory set, no picture is drawn, so the invalid module size and level are
  // never checked and the run succeeds.
  const RunResult run = encode("abc", "32", bad);
  EXPECT_EQ(run.status, 0) << run.err;
  // The demonstration never draws, whatever the settings.
  RunOptions demo;
  demo.args = {"demo"};
  demo.env = bad;
  demo.env["TALVENMAR_QR_IMAGE_DIR"] = dir("demo");
  demo.env["TMPDIR"] = tmp_.path();
  EXPECT_EQ(testing::run_program(demo).status, 0);
  // Even with a directory set, demo succeeds and creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir("demo")));
}

TEST_F(QrImageDir, EmptyPayloadGetsAPageWithNothingToShow) {
  // An existing empty directory is accepted; afterwards the output root holds only it, and it
  // holds only the page.
  mkdir(dir("empty").c_str(), 0700);
  const RunResult run = encode("", "32", {{"TALVENMAR_QR_IMAGE_DIR", dir("empty")}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(out_.entries().size(), 1u);
  EXPECT_NE(read_file(dir("empty") + "/index.html").find("There is nothing to show"),
            std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir("empty")), {}), 1);
}

TEST_F(QrImageDir, MissingHelperIsAnErrorOnlyWhenPicturesAreAsked) {
  // A lone copy of the program in its own bin directory, so the helper it looks for at first
  // stands at neither of its two places.
  const std::string alone = out_.path() + "/bin/talvenmar-archive";
  const std::string beside = out_.path() + "/bin/talvenmar-archive-optical";
  const std::string built =
      std::filesystem::path(TALVENMAR_BINARY).parent_path() / "talvenmar-archive-optical";
  std::filesystem::create_directory(out_.path() + "/bin");
  std::filesystem::copy_file(TALVENMAR_BINARY, alone);
  const auto run = [&](const std::string& dir_setting) {
    return testing::run_tool({"/usr/bin/env", "TMPDIR=" + tmp_.path(),
                              "TALVENMAR_QR_IMAGE_DIR=" + dir_setting, alone, "qr-encode"});
  };
  // An empty directory setting asks for no pictures, so the missing helper does not matter.
  EXPECT_EQ(run("").status, 0);
  // What stands where the helper belongs, and the refusal that names it.
  struct Case {
    const char* what;
    std::function<void()> place;
    std::string error;
  };
  // The cases run in order and build on each other: the non-executable copy is replaced by a
  // directory in the next case.
  const Case cases[] = {
      {"nothing", [] {},
       "the optical helper talvenmar-archive-optical is missing: drawing and reading QR pictures "
       "needs it at " +
           beside + " or " + out_.path() +
           "/bin/../libexec/talvenmar-archive/talvenmar-archive-optical"},
      {"the helper without execute permission",
       [&] {
         std::filesystem::copy_file(built, beside);
         chmod(beside.c_str(), 0644);
       },
       "the optical helper " + beside + " is not executable (mode 0644)"},
      {"a directory",
       [&] {
         std::filesystem::remove(beside);
         std::filesystem::create_directory(beside);
       },
       "the optical helper " + beside + " is a directory, not an executable file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.place();
    const testing::ToolRun refused = run(dir("new"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: " + c.error + "\n");
    // A refused run must not create the picture directory.
    EXPECT_FALSE(std::filesystem::exists(dir("new")));
  }
  // Installed in ../libexec/talvenmar-archive/ it is found, and an executable
  // helper there wins over anything else beside the program.
  std::filesystem::create_directories(out_.path() + "/libexec/talvenmar-archive");
  // Once the libexec helper is installed, the run succeeds, although a directory still stands at
  // the beside path.
  std::filesystem::copy_file(built,
                             out_.path() + "/libexec/talvenmar-archive/talvenmar-archive-optical");
  EXPECT_EQ(run(dir("new")).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir("new") + "/frame-000001.png"));
}

// Headless Chromium opens the page from its file; the screenshot shows frame
// 1 at first and a later frame once the player has run a while.
TEST_F(QrImageDir, BrowserPlaysThePage) {
  // Skips the test unless the browser tool is available.
  TALVENMAR_REQUIRE_TOOL(testing::chromium());
  const std::string chromium = testing::chromium_tool();
  ASSERT_FALSE(chromium.empty());
  const std::string payload = "a page that a browser plays, frame after frame, full-window";
  ASSERT_EQ(encode(payload, "6", {{"TALVENMAR_QR_IMAGE_DIR", dir("page")}}).status, 0);
  const FrameList frames = encode_frames(payload, 6);
  const auto shown_after = [&](int milliseconds, const std::string& fragment) {
    // A fresh profile per run keeps the two screenshots independent of each other.
    ScratchDir profile;
    const std::string shot = out_.path() + "/shot" + std::to_string(milliseconds) + ".png";
    // The virtual time budget lets the page's timers run that many milliseconds before the
    // screenshot, and the flags keep the browser off the network.
    const testing::ToolRun run = testing::run_tool(
        {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile.path(), "--hide-scrollbars",
         "--window-size=900,700", "--virtual-time-budget=" + std::to_string(milliseconds),
         "--screenshot=" + shot, "file://" + dir("page") + "/index.html" + fragment});
    EXPECT_EQ(run.status, 0) << run.err;
    return symbols_in(shot, PictureFormat::Png);
  };
  // At half a frame per second the first frame stays two seconds, however
  // late a loaded machine lets the screenshot come; at the default 5 frames
  // per second more than one has passed after 1.1 seconds.
  EXPECT_EQ(shown_after(10, "#fps=0.5"), std::vector<std::string>{symbol_text(frames[0])});
  const std::vector<std::string> later = shown_after(1100, "");
  ASSERT_EQ(later.size(), 1u);
  // The later frame may be any index from 1 on, and its text must match the encoded frame at that
  // index.
  const auto frame = parse_symbol_text(later[0]);
  ASSERT_TRUE(frame);
  EXPECT_GE(frame->index, 1u);
  EXPECT_EQ(later[0], symbol_text(frames[frame->index]));
}

}  // namespace
}  // namespace talvenmar
