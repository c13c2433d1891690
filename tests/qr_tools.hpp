// The outside programs the picture tests use: ImageMagick's convert (the
// camera-like chain), zbarimg (a second QR reader) and headless Chromium (the
// page). scripts/install-deps installs them; a test that uses one starts with
// TALVENMAR_REQUIRE_TOOL, which skips it with the reason when the tool is
// missing (or fails it under TALVENMAR_ALL_CHECKS=1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "optical/qr_options.hpp"

namespace talvenmar::testing {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The tool's path, or "" after recording a test failure that names it.
std::string convert_tool();
std::string zbarimg_tool();
std::string chromium_tool();

// Runs argv[0] with the other arguments, standard input empty, to its end.
ToolRun run_tool(const std::vector<std::string>& argv);

// Pushes a picture through what a phone camera pointed at a screen does:
// 150 % scale, a moderate perspective, a 7 degree turn, a 1-pixel blur,
// Gaussian noise (seeded by `seed`) and JPEG at quality 40. Returns the JPEG.
std::string camera_picture(const std::string& png, int seed);

// Photographs, as camera_picture makes them, of several pictures in one run
// of ImageMagick: each element of `pictures` names PNG files put side by side
// into one photograph. The JPEGs are written into `dir` as photo-000.jpg,
// photo-001.jpg, ... in the order given; answers their paths.
std::vector<std::string> camera_photographs(const std::vector<std::vector<std::string>>& pictures,
                                            const std::string& dir, int seed);

// The symbol of `text` at `version` drawn at `module_pixels`, as a PNG.
std::string drawn(const std::string& text, int version, int module_pixels,
                  QrLevel level = QrLevel::M);

// Pictures made here with libpng and libjpeg, for sizes that outside
// programs would take gigabytes to make.

// A white picture, as a 1-bit gray PNG: a few bytes per thousand pixels.
std::string white_png(std::uint32_t width, std::uint32_t height);
// `text` at level M in a white picture of `width` x `height` pixels, its
// modules `module_pixels` wide, as a gray JPEG, progressive or baseline.
std::string symbol_jpeg(const std::string& text, int module_pixels, std::uint32_t width,
                        std::uint32_t height, bool progressive);
// The PNG with `count` compressed text chunks put in before its pixels, each
// of which inflates to `text_size` bytes.
std::string with_text_chunks(const std::string& png, int count, std::size_t text_size);
// The JPEG with the size in its frame header replaced: a picture that claims
// to be `width` x `height` pixels.
std::string claiming_size(std::string jpeg, std::uint16_t width, std::uint16_t height);

}  // namespace talvenmar::testing
