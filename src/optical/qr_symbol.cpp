#include "optical/qr_symbol.hpp"

#include <png.h>
#include <qrencode.h>

#include <cstdio>
// After <cstdio>: jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the codes of libjpeg's failures.
#include <jerror.h>

#include <ZXing/ReadBarcode.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "base/error.hpp"

namespace talvenmar {
namespace {

QRecLevel qrencode_level(QrLevel level) {
  switch (level) {
    case QrLevel::L:
      return QR_ECLEVEL_L;
    case QrLevel::M:
      return QR_ECLEVEL_M;
    case QrLevel::Q:
      return QR_ECLEVEL_Q;
    case QrLevel::H:
      return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_M;
}

struct QrInputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};
struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The text as one alphanumeric segment of a symbol of at least `version` (0:
// any); null with errno ERANGE when no version up to 40 holds it.
std::unique_ptr<QRcode, QrCodeFree> encode_alphanumeric(std::string_view text, int version,
                                                        QrLevel level) {
  const std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(version, qrencode_level(level)));
  if (!input) throw Error("cannot start a QR symbol: " + os_error_text(errno));
  if (QRinput_append(input.get(), QR_MODE_AN, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    throw Error("the text of a QR symbol must be made of QR alphanumeric characters");
  }
  errno = 0;
  return std::unique_ptr<QRcode, QrCodeFree>(QRcode_encodeInput(input.get()));
}

// ------------------------------------------------------------------ PNG out

struct PngFailure {
  std::jmp_buf jump;
  char message[200] = {};
};

extern "C" void png_failed(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  std::longjmp(failure->jump, 1);
}

extern "C" void png_warned(png_structp, png_const_charp) {}

extern "C" void png_append(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  try {
    out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

extern "C" void png_flushed(png_structp) {}

// Writes the rows; only plain values live in this frame, so that libpng's
// jump out of it on a failure skips no destructor. Returns false on failure.
bool write_png_rows(png_structp png, png_infop info, PngFailure& failure, std::string& out,
                    png_uint_32 side, const png_byte* const* rows) {
  if (setjmp(failure.jump) != 0) return false;
  png_set_write_fn(png, &out, png_append, png_flushed);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < side; ++y) png_write_row(png, rows[y]);
  png_write_end(png, info);
  return true;
}

// ------------------------------------------------------------------ limits

// A picture is held whole, one byte per pixel, and the reader takes about as
// much again, so what a picture may cost is bounded by its pixels, and checked
// from its header before anything is decoded: no picture above 64 megapixels
// (8192 x 8192), none with a side above 65536 pixels (a PNG's row buffers
// alone would then outgrow its pixels).
constexpr std::uint64_t MAX_PICTURE_PIXELS = std::uint64_t{64} << 20;
constexpr std::uint64_t MAX_PICTURE_SIDE = 65536;
// A JPEG above 16 megapixels (4096 x 4096), a photograph more than a screen,
// is decoded scaled down by libjpeg (1/2, 1/4 or 1/8) to this or below.
constexpr std::uint64_t MAX_DECODED_JPEG_PIXELS = std::uint64_t{16} << 20;
// What libjpeg may allocate for one picture: this plus 2 bytes per decoded
// pixel. Only a JPEG in several scans (progressive) comes near it, for it
// keeps every coefficient of the whole picture, 2 bytes per sample.
constexpr std::uint64_t JPEG_MEMORY_BASE = std::uint64_t{4} << 20;

// Throws the refusal of a picture whose header claims a size outside the
// limits.
void check_header(const char* format, std::uint64_t width, std::uint64_t height) {
  const auto refused = [&](const std::string& why) {
    return Error(std::string("not a readable ") + format + " picture: its header claims " +
                 std::to_string(width) + " x " + std::to_string(height) + " pixels, " + why);
  };
  if (width == 0 || height == 0) throw refused("an empty picture");
  if (width * height > MAX_PICTURE_PIXELS) throw refused("above the limit of 64 megapixels");
  if (width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE) {
    throw refused("a side above the limit of " + std::to_string(MAX_PICTURE_SIDE) + " pixels");
  }
}

// ------------------------------------------------------------------ JPEG in

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

extern "C" void jpeg_failed(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  info->err->format_message(info, failure->message);
  std::longjmp(failure->jump, 1);
}

extern "C" void jpeg_warned(j_common_ptr, int) {}

// Reads the markers up to the first scan. Plain values only, as above.
bool read_jpeg_header(jpeg_decompress_struct& info, JpegFailure& failure, const unsigned char* data,
                      unsigned long size) {
  if (setjmp(failure.jump) != 0) return false;
  jpeg_mem_src(&info, data, size);
  jpeg_read_header(&info, TRUE);
  return true;
}

// Asks for gray levels at the smallest reduction that brings the picture to
// MAX_DECODED_JPEG_PIXELS or below.
bool scale_jpeg(jpeg_decompress_struct& info, JpegFailure& failure) {
  if (setjmp(failure.jump) != 0) return false;
  info.out_color_space = JCS_GRAYSCALE;
  info.scale_num = 1;
  for (unsigned denom = 1; denom <= 8; denom *= 2) {
    info.scale_denom = denom;
    jpeg_calc_output_dimensions(&info);
    if (std::uint64_t{info.output_width} * info.output_height <= MAX_DECODED_JPEG_PIXELS) break;
  }
  return true;
}

bool start_jpeg(jpeg_decompress_struct& info, JpegFailure& failure) {
  if (setjmp(failure.jump) != 0) return false;
  jpeg_start_decompress(&info);
  return true;
}

bool read_jpeg_rows(jpeg_decompress_struct& info, JpegFailure& failure, unsigned char* pixels) {
  if (setjmp(failure.jump) != 0) return false;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(info.output_scanline) * info.output_width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

struct JpegDestroy {
  void operator()(jpeg_decompress_struct* info) const { jpeg_destroy_decompress(info); }
};

GrayPicture decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct info{};
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_failed;
  failure.manager.emit_message = jpeg_warned;
  jpeg_create_decompress(&info);
  const std::unique_ptr<jpeg_decompress_struct, JpegDestroy> guard(&info);
  const auto unreadable = [&] {
    return Error(std::string("not a readable JPEG picture: ") + failure.message);
  };
  if (!read_jpeg_header(info, failure, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<unsigned long>(bytes.size()))) {
    throw unreadable();
  }
  check_header("JPEG", info.image_width, info.image_height);
  if (!scale_jpeg(info, failure)) throw unreadable();
  const std::uint64_t budget =
      JPEG_MEMORY_BASE + 2 * std::uint64_t{info.output_width} * info.output_height;
  // libjpeg counts what it has allocated against this when it lays out the
  // whole-picture buffers, and fails rather than exceed it.
  info.mem->max_memory_to_use = static_cast<long>(budget);
  if (!start_jpeg(info, failure)) {
    if (failure.manager.msg_code != JERR_NO_BACKING_STORE) throw unreadable();
    throw Error("not a readable JPEG picture: its " + std::to_string(info.image_width) + " x " +
                std::to_string(info.image_height) +
                " pixels come in several scans (a progressive JPEG), whose decoding needs more "
                "than the " +
                std::to_string(budget >> 20) + " MiB allowed for a picture of that size");
  }
  GrayPicture picture;
  picture.width = static_cast<int>(info.output_width);
  picture.height = static_cast<int>(info.output_height);
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  if (!read_jpeg_rows(info, failure, picture.pixels.data())) throw unreadable();
  return picture;
}

// ------------------------------------------------------------------ PNG in

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;
};

extern "C" void png_take(png_structp png, png_bytep out, std::size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->size - input->at < length) png_error(png, "read beyond end of data");
  std::memcpy(out, input->data + input->at, length);
  input->at += length;
}

// Reads the chunks before the pixels. Every ancillary chunk is skipped
// unread (the gray levels need none of them; a text or profile chunk could
// otherwise inflate to megabytes each), and libpng allocates no chunk above
// 1 MiB. Plain values only, as above.
bool read_png_header(png_structp png, png_infop info, PngFailure& failure, PngInput& input) {
  if (setjmp(failure.jump) != 0) return false;
  png_set_read_fn(png, &input, png_take);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_chunk_malloc_max(png, 1 << 20);
  png_read_info(png, info);
  return true;
}

// Asks libpng for 8-bit samples: gray, gray and alpha, RGB or RGBA, as the
// picture has them. Sets the row's size and samples per pixel.
bool start_png_rows(png_structp png, png_infop info, PngFailure& failure, std::size_t& row_bytes,
                    int& channels) {
  if (setjmp(failure.jump) != 0) return false;
  png_set_expand(png);
  png_set_scale_16(png);
  png_read_update_info(png, info);
  row_bytes = png_get_rowbytes(png, info);
  channels = png_get_channels(png, info);
  return true;
}

// One pixel of 8-bit samples as a gray level, laid on white by its alpha as
// a viewer shows a transparent picture.
std::uint8_t gray_level(const png_byte* pixel, int channels) {
  unsigned gray = pixel[0];
  if (channels >= 3) gray = (pixel[0] * 6968u + pixel[1] * 23434u + pixel[2] * 2366u) >> 15;
  if (channels == 2 || channels == 4) {
    const unsigned alpha = pixel[channels - 1];
    gray = (gray * alpha + 255 * (255 - alpha) + 127) / 255;
  }
  return static_cast<std::uint8_t>(gray);
}

// Reads the rows one at a time into `row` and puts their gray levels in
// place. An interlaced picture comes as the seven reduced pictures of its
// passes, spread out here, so that no more than one row is held besides the
// gray levels. Plain values only, as above.
bool read_png_rows(png_structp png, PngFailure& failure, png_uint_32 width, png_uint_32 height,
                   bool interlaced, int channels, png_byte* row, std::uint8_t* pixels) {
  if (setjmp(failure.jump) != 0) return false;
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const png_uint_32 rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
    const png_uint_32 columns = interlaced ? PNG_PASS_COLS(width, pass) : width;
    if (rows == 0 || columns == 0) continue;
    for (png_uint_32 r = 0; r < rows; ++r) {
      png_read_row(png, row, nullptr);
      const std::size_t y = interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r;
      std::uint8_t* out = pixels + y * width;
      for (png_uint_32 c = 0; c < columns; ++c) {
        const std::size_t x = interlaced ? PNG_COL_FROM_PASS_COL(c, pass) : c;
        out[x] = gray_level(row + static_cast<std::size_t>(c) * channels, channels);
      }
    }
  }
  return true;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

GrayPicture decode_png(std::string_view bytes) {
  PngFailure failure;
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  reader.info = reader.png ? png_create_info_struct(reader.png) : nullptr;
  if (reader.info == nullptr) throw Error("cannot start reading a PNG picture: out of memory");
  const auto unreadable = [&] {
    return Error(std::string("not a readable PNG picture: ") + failure.message);
  };
  PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  if (!read_png_header(reader.png, reader.info, failure, input)) throw unreadable();
  const png_uint_32 width = png_get_image_width(reader.png, reader.info);
  const png_uint_32 height = png_get_image_height(reader.png, reader.info);
  check_header("PNG", width, height);
  std::size_t row_bytes = 0;
  int channels = 0;
  if (!start_png_rows(reader.png, reader.info, failure, row_bytes, channels)) throw unreadable();
  const bool interlaced = png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE;
  std::vector<png_byte> row(row_bytes);
  GrayPicture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.pixels.resize(static_cast<std::size_t>(width) * height);
  if (!read_png_rows(reader.png, failure, width, height, interlaced, channels, row.data(),
                     picture.pixels.data())) {
    throw unreadable();
  }
  return picture;
}

// A binary PGM: "P5", width, height and the largest gray value as decimal
// numbers separated by white space (comments from '#' to the end of a line),
// one white-space character, then the samples, one byte each up to 255 and two
// (most significant first) above.
GrayPicture decode_pgm(std::string_view bytes) {
  const auto bad = [](const std::string& why) {
    return Error("not a readable PGM picture: " + why);
  };
  if (bytes.substr(0, 2) != "P5") throw bad("it does not start with P5");
  std::size_t at = 2;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::uint64_t numbers[3] = {};
  for (std::uint64_t& number : numbers) {
    while (at < bytes.size() && (is_space(bytes[at]) || bytes[at] == '#')) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    const std::size_t start = at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 9) {
      number = number * 10 + static_cast<std::uint64_t>(bytes[at] - '0');
      ++at;
    }
    if (at == start) throw bad("its header is not three decimal numbers");
  }
  if (at >= bytes.size() || !is_space(bytes[at])) throw bad("its header does not end in a space");
  ++at;
  const auto [width, height, maxval] = numbers;
  if (maxval == 0 || maxval > 65535) throw bad("its largest gray value is not from 1 to 65535");
  check_header("PGM", width, height);
  const std::uint64_t sample = maxval > 255 ? 2 : 1;
  if (bytes.size() - at < width * height * sample) throw bad("it holds fewer samples than it says");
  GrayPicture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.pixels.resize(static_cast<std::size_t>(width * height));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  if (maxval == 255) {
    std::copy(data, data + picture.pixels.size(), picture.pixels.begin());
    return picture;
  }
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    const std::uint64_t value =
        sample == 1 ? data[i] : (std::uint64_t{data[2 * i]} << 8) | data[2 * i + 1];
    picture.pixels[i] =
        static_cast<std::uint8_t>(std::min<std::uint64_t>(value, maxval) * 255 / maxval);
  }
  return picture;
}

}  // namespace

int smallest_qr_version(std::string_view text, QrLevel level) {
  const auto code = encode_alphanumeric(text, 0, level);
  if (!code) {
    if (errno == ERANGE) return 0;
    throw Error("cannot encode a QR symbol: " + os_error_text(errno));
  }
  return code->version;
}

QrSymbol encode_qr_symbol(std::string_view text, int version, QrLevel level) {
  if (version < QR_MIN_VERSION || version > QR_MAX_VERSION) {
    throw Error("a QR symbol's version is from 1 to 40, not " + std::to_string(version));
  }
  const auto code = encode_alphanumeric(text, version, level);
  if (!code) {
    if (errno == ERANGE) {
      throw Error("a text of " + std::to_string(text.size()) +
                  " characters does not fit a QR symbol of version 40 at level " +
                  level_letter(level));
    }
    throw Error("cannot encode a QR symbol: " + os_error_text(errno));
  }
  if (code->version != version) {
    throw Error("a text of " + std::to_string(text.size()) +
                " characters does not fit a QR symbol of version " + std::to_string(version) +
                " at level " + level_letter(level));
  }
  QrSymbol symbol;
  symbol.version = code->version;
  symbol.width = code->width;
  const std::size_t count = static_cast<std::size_t>(code->width) * code->width;
  symbol.modules.resize(count);
  for (std::size_t i = 0; i < count; ++i) symbol.modules[i] = code->data[i] & 1;
  return symbol;
}

std::string symbol_png(const QrSymbol& symbol, int module_pixels) {
  if (module_pixels < QR_MIN_MODULE_PIXELS || module_pixels > QR_MAX_MODULE_PIXELS) {
    throw Error("a module is from 1 to 64 pixels wide, not " + std::to_string(module_pixels));
  }
  const int modules = symbol.width + 2 * QR_QUIET_ZONE;
  const std::size_t side = static_cast<std::size_t>(modules) * module_pixels;
  const std::size_t row_bytes = (side + 7) / 8;
  // One packed row per row of modules, plus one all light for the quiet zone;
  // each is handed to libpng once per pixel row it covers. A set bit is light.
  std::vector<png_byte> packed((static_cast<std::size_t>(symbol.width) + 1) * row_bytes, 0xff);
  for (int y = 0; y < symbol.width; ++y) {
    png_byte* row = packed.data() + (static_cast<std::size_t>(y) + 1) * row_bytes;
    for (int x = 0; x < symbol.width; ++x) {
      if (!symbol.modules[static_cast<std::size_t>(y) * symbol.width + x]) continue;
      const std::size_t first = static_cast<std::size_t>(x + QR_QUIET_ZONE) * module_pixels;
      for (std::size_t p = first; p < first + static_cast<std::size_t>(module_pixels); ++p) {
        row[p / 8] &= static_cast<png_byte>(~(0x80u >> (p % 8)));
      }
    }
  }
  std::vector<const png_byte*> rows(side);
  for (std::size_t y = 0; y < side; ++y) {
    const std::ptrdiff_t module_row =
        static_cast<std::ptrdiff_t>(y / module_pixels) - QR_QUIET_ZONE;
    const bool inside = module_row >= 0 && module_row < symbol.width;
    rows[y] = packed.data() + (inside ? static_cast<std::size_t>(module_row) + 1 : 0) * row_bytes;
  }

  PngFailure failure;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw Error("cannot start a PNG picture: out of memory");
  }
  std::string out;
  const bool written =
      write_png_rows(png, info, failure, out, static_cast<png_uint_32>(side), rows.data());
  png_destroy_write_struct(&png, &info);
  if (!written) throw Error(std::string("cannot write a PNG picture: ") + failure.message);
  return out;
}

GrayPicture decode_picture(std::string_view bytes, PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return decode_png(bytes);
    case PictureFormat::Jpeg:
      return decode_jpeg(bytes);
    case PictureFormat::Pgm:
      return decode_pgm(bytes);
  }
  throw Error("unknown picture format");
}

std::vector<std::string> read_qr_symbols(const GrayPicture& picture) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  const ZXing::Results results =
      ZXing::ReadBarcodes(ZXing::ImageView(picture.pixels.data(), picture.width, picture.height,
                                           ZXing::ImageFormat::Lum),
                          hints);
  std::vector<std::string> texts;
  for (const ZXing::Result& result : results) {
    if (!result.isValid()) continue;
    const ZXing::ByteArray& bytes = result.bytes();
    texts.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return texts;
}

}  // namespace talvenmar
