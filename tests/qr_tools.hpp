// The outside programs the picture tests use: ImageMagick's convert (the
// camera-like chain), zbarimg (a second QR reader) and headless Chromium (the
// page). scripts/install-deps installs them; a test that uses one starts with
// TALVENMAR_REQUIRE_TOOL, which skips it with the reason when the tool is
// missing (or fails it under TALVENMAR_ALL_CHECKS=1).
#pragma once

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

// The symbol of `text` at `version` drawn at `module_pixels`, as a PNG.
std::string drawn(const std::string& text, int version, int module_pixels,
                  QrLevel level = QrLevel::M);

}  // namespace talvenmar::testing
