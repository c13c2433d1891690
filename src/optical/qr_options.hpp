// How the frames' QR symbols are drawn: error correction level and module size.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvenmar {

// The four error correction levels of a QR symbol, weakest first.
enum class QrLevel : std::uint8_t { L, M, Q, H };

inline constexpr int QR_MIN_VERSION = 1;
inline constexpr int QR_MAX_VERSION = 40;
// Light modules around the symbol on every side.
inline constexpr int QR_QUIET_ZONE = 4;

struct QrDrawOptions {
  QrLevel level = QrLevel::M;
  int module_pixels = 8;  // pixels per module side, 1 to 64
};

// The largest version whose symbols a camera-like chain (a photograph of a
// screen: scaling, perspective, a turn, blur, noise, strong JPEG compression)
// still reads at level M with 4 pixels per module or more, as the picture
// tests measure: what a chunk size chosen for people aims at.
inline constexpr int QR_CAMERA_VERSION = 26;

inline constexpr int QR_MIN_MODULE_PIXELS = 1;
inline constexpr int QR_MAX_MODULE_PIXELS = 64;

// The formats of pictures that symbols are read from.
enum class PictureFormat : std::uint8_t { Png, Jpeg, Pgm };

inline char level_letter(QrLevel level) { return "LMQH"[static_cast<int>(level)]; }

// Modules per side of a symbol of `version`, without the quiet zone.
inline constexpr int qr_modules(int version) { return 17 + 4 * version; }

}  // namespace talvenmar
