// Drawing QR symbols as PNG pictures and finding them in pictures. Linked by
// the optical helper program, the tests and the benchmarks, never by the main
// program, which asks the helper for this work (optical/optical_helper.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "optical/qr_options.hpp"

namespace talvenmar {

// A symbol's modules, row by row; 1 is dark.
struct QrSymbol {
  int version = 0;
  int width = 0;  // modules per side
  std::vector<std::uint8_t> modules;
};

// The smallest version whose symbol at `level` holds `text` as one
// alphanumeric segment; 0 when even version 40 cannot. `text` must consist of
// QR alphanumeric characters (0-9, A-Z, space, $ % * + - . / :).
int smallest_qr_version(std::string_view text, QrLevel level);

// `text` as one alphanumeric segment in a symbol of exactly `version` at
// `level`. Throws Error when the text does not fit or is not alphanumeric.
QrSymbol encode_qr_symbol(std::string_view text, int version, QrLevel level);

// The symbol as a 1-bit grayscale PNG, `module_pixels` pixels per module,
// with a light quiet zone of QR_QUIET_ZONE modules on every side.
std::string symbol_png(const QrSymbol& symbol, int module_pixels);

// A picture as 8-bit gray levels, row by row.
struct GrayPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes a PNG (any colour type and depth), a JPEG or a binary PGM (P5) to
// gray levels. Throws Error saying what is wrong with a picture it cannot
// read, or refusing, from its header, one above 64 megapixels or with a side
// above 65536 pixels. A JPEG above 16 megapixels comes scaled down by 1/2,
// 1/4 or 1/8 to 16 or below. What it costs: the gray levels plus at most
// 4 MiB and 2 bytes per pixel of them (a progressive JPEG that needs more is
// refused), and a row of the picture.
GrayPicture decode_picture(std::string_view bytes, PictureFormat format);

// The contents of every QR symbol found in the picture, in the order found.
std::vector<std::string> read_qr_symbols(const GrayPicture& picture);

}  // namespace talvenmar
