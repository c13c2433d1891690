/*
 * Helpers for the QR tests, in two groups. The first runs outside tools with posix_spawn and saves
 * their output and exit status. It also makes camera-like JPEG photographs of symbol pictures
 * through one chain of ImageMagick operations. The second builds test pictures directly with
 * libpng, libjpeg and zlib: all-white PNGs, JPEGs with one centred QR symbol, PNGs padded with
 * compressed text chunks, and JPEGs whose frame header claims another size. The tool getters fail
 * the current test and return an empty path when a tool is missing, so callers can go on and fail
 * on the next step.
 */
#include "qr_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
// After <cstdio>: jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "optical/qr_symbol.hpp"
#include "test_support.hpp"

// Passed to posix_spawn, so each tool inherits the test's environment.
extern char** environ;

namespace talvenmar::testing {
namespace {

// The reason a tool is missing fails the test, and the empty path it returns makes any later start
// fail as well.
std::string found(const OutsideTool& tool) {
  if (const auto reason = why_missing(tool)) {
    ADD_FAILURE() << *reason;
    return "";
  }
  return tool.path;
}

}  // namespace

std::string convert_tool() { return found(imagemagick_convert()); }
std::string zbarimg_tool() { return found(zbarimg()); }
std::string chromium_tool() { return found(chromium()); }

// Standard input reads /dev/null, and standard output and error go to files in a scratch
// directory, which are read back after the tool exits. posix_spawn does not search PATH, so
// argv[0] must be a path to the tool.
ToolRun run_tool(const std::vector<std::string>& argv) {
  ScratchDir scratch;
  const std::string out_path = scratch.path() + "/out";
  const std::string err_path = scratch.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ToolRun run;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A tool that cannot start leaves run at its default values.
  if (failed != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  // waitpid is retried until it succeeds, as after an interrupted call.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A tool killed by a signal gets status 128 plus the signal number, as shells report it; any
  // status other than 0 fails the callers' checks.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

namespace {

// What camera_picture does to each picture of ImageMagick's sequence.
std::vector<std::string> camera_operations(int seed) {
  // The photograph is enlarged by half, perspective-distorted and rotated 7 degrees on white. It
  // is then blurred, made gray, given Gaussian noise from `seed`, and written as a JPEG at quality
  // 40.
  return {"-resize", "150%", "-virtual-pixel", "white", "-distort", "Perspective",
          // the corners, moved to (4%,3%) (95%,6%) (2%,97%) (98%,93%)
          "0,0 %[fx:w*0.04],%[fx:h*0.03]  %[fx:w-1],0 %[fx:w*0.95],%[fx:h*0.06]  "
          "0,%[fx:h-1] %[fx:w*0.02],%[fx:h*0.97]  %[fx:w-1],%[fx:h-1] %[fx:w*0.98],%[fx:h*0.93]",
          "-background", "white", "-rotate", "7", "-blur", "0x1", "-colorspace", "Gray", "-seed",
          std::to_string(seed), "-attenuate", "0.5", "+noise", "Gaussian", "-quality", "40"};
}

}  // namespace

// The PNG goes through a scratch file, and the distorted JPEG comes back as bytes.
std::string camera_picture(const std::string& png, int seed) {
  ScratchDir scratch;
  write_file(scratch.path() + "/in.png", png);
  std::vector<std::string> argv = {convert_tool(), scratch.path() + "/in.png"};
  for (std::string& operation : camera_operations(seed)) argv.push_back(std::move(operation));
  argv.push_back(scratch.path() + "/out.jpg");
  const ToolRun run = run_tool(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  return read_file(scratch.path() + "/out.jpg");
}

// Each entry of `pictures` is one file, or several appended side by side in parentheses, so each
// entry becomes one image of the sequence. ImageMagick then numbers its outputs photo-000.jpg,
// photo-001.jpg and so on, and the returned paths are built in that same order.
std::vector<std::string> camera_photographs(const std::vector<std::vector<std::string>>& pictures,
                                            const std::string& dir, int seed) {
  // One thread: the tests run side by side on few processors.
  std::vector<std::string> argv = {convert_tool(), "-limit", "thread", "1"};
  for (const std::vector<std::string>& files : pictures) {
    if (files.size() == 1) {
      argv.push_back(files.front());
      continue;
    }
    argv.push_back("(");
    argv.insert(argv.end(), files.begin(), files.end());
    argv.insert(argv.end(), {"-background", "white", "+append", ")"});
  }
  for (std::string& operation : camera_operations(seed)) argv.push_back(std::move(operation));
  argv.push_back(dir + "/photo-%03d.jpg");
  const ToolRun run = run_tool(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/photo-%03zu.jpg", i);
    paths.push_back(dir + name);
  }
  return paths;
}

// The symbol is encoded at the given version and level, then drawn as a PNG with `module_pixels`
// pixels for each module.
std::string drawn(const std::string& text, int version, int module_pixels, QrLevel level) {
  return symbol_png(encode_qr_symbol(text, version, level), module_pixels);
}

namespace {

// libpng's write callback: each block it writes is appended to the std::string passed as the I/O
// pointer.
extern "C" void png_append_bytes(png_structp png, png_bytep data, std::size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

extern "C" void png_flush_nothing(png_structp) {}

}  // namespace

std::string white_png(std::uint32_t width, std::uint32_t height) {
  // libpng's default error handling jumps back here, past libpng's frames
  // only; the test fails on it.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // One bit for each pixel, rounded up to whole bytes, all set to 0xff, so every pixel is white.
  // Width 65537 gives 8193 bytes a row.
  std::vector<png_byte> row((width + 7) / 8, 0xff);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "cannot write a white PNG of " << width << " x " << height << " pixels";
    return "";
  }
  png_set_write_fn(png, &out, png_append_bytes, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string symbol_jpeg(const std::string& text, int module_pixels, std::uint32_t width,
                        std::uint32_t height, bool progressive) {
  // The symbol uses the smallest version that holds `text` at level M, and is centred on a white
  // picture.
  const QrSymbol symbol = encode_qr_symbol(text, smallest_qr_version(text, QrLevel::M), QrLevel::M);
  const std::uint32_t side = static_cast<std::uint32_t>(symbol.width * module_pixels);
  const std::uint32_t left = (width - side) / 2;
  const std::uint32_t top = (height - side) / 2;
  std::vector<JSAMPLE> row(width);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // exits the test process on an error
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), JSAMPLE{255});
    if (y >= top && y < top + side) {
      // Rows inside the symbol map to a module row by integer division. With 24 pixels a module,
      // rows top to top + 23 give module row 0.
      const std::size_t module_row = (y - top) / static_cast<std::uint32_t>(module_pixels);
      for (std::uint32_t x = 0; x < side; ++x) {
        const std::size_t module = module_row * symbol.width + x / module_pixels;
        if (symbol.modules[module]) row[left + x] = 0;
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // jpeg_mem_dest left the compressed bytes in a buffer allocated by the library, which is copied
  // out and then released with free.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string with_text_chunks(const std::string& png, int count, std::size_t text_size) {
  // The zTXt data: the keyword, its null terminator, then compression method 0, followed by the
  // compressed text.
  std::string text = std::string("Comment") + '\0' + '\0';  // keyword, zlib compression
  // compressBound gives the largest size compress2 may need. The string is cut back to the real
  // size once the text is compressed.
  uLongf compressed_size = compressBound(text_size);
  const std::size_t start = text.size();
  text.resize(start + compressed_size);
  const std::string inflated(text_size, 'a');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(text.data() + start), &compressed_size,
                      reinterpret_cast<const Bytef*>(inflated.data()), text_size, 9),
            Z_OK);
  text.resize(start + compressed_size);
  // A chunk: its data's length (4 bytes, most significant first), its type,
  // its data, and the CRC-32 of its type and data.
  std::string chunk(4, '\0');
  // The data length is written most significant byte first.
  for (int i = 0; i < 4; ++i) chunk[i] = static_cast<char>(text.size() >> (24 - 8 * i));
  chunk += "zTXt" + text;
  // The CRC skips the 4 length bytes, covering only the type and the data.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4),
                          static_cast<uInt>(chunk.size() - 4));
  for (int i = 0; i < 4; ++i) chunk += static_cast<char>(crc >> (24 - 8 * i));
  // After the signature (8 bytes) and the header chunk (25).
  std::string out = png.substr(0, 33);
  // The same chunk is inserted `count` times, each holding `text_size` letters a once
  // decompressed.
  for (int i = 0; i < count; ++i) out += chunk;
  return out + png.substr(33);
}

std::string claiming_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // The markers before the frame header, each FF, its code and its length
  // (2 bytes, most significant first, counting itself); the frame header
  // (FF C0 baseline, FF C2 progressive) holds after its length the sample
  // precision (1 byte), then the height and the width (2 bytes each).
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg.at(at)); };
  // The walk starts past the 2-byte start-of-image marker and hops from marker to marker by their
  // lengths. jpeg.at throws when no frame header comes before the end.
  std::size_t at = 2;
  while (byte(at + 1) != 0xc0 && byte(at + 1) != 0xc2) at += 2 + (byte(at + 2) << 8 | byte(at + 3));
  // From the frame header's FF at `at`: the code is at at + 1, the length at at + 2 and at + 3,
  // the precision at at + 4, then the height and the width.
  jpeg[at + 5] = static_cast<char>(height >> 8);
  jpeg[at + 6] = static_cast<char>(height & 0xff);
  jpeg[at + 7] = static_cast<char>(width >> 8);
  jpeg[at + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

}  // namespace talvenmar::testing
