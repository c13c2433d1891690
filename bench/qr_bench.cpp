// Frames drawn as QR pictures and read back, as the program does it (through
// the optical helper process: symbol text, a request over the socket, the
// symbol, the PNG, the answer) beside the libraries alone doing the same work
// in this process:
//  - drawing: libqrencode's symbol of the same text at the same version and
//    level, written by libpng as the same 1-bit PNG (8 pixels per module);
//  - reading: zxing-cpp on the same pixels, already in memory, where the
//    program sends the picture file (a binary PGM) to the helper, which parses
//    it and runs the same reader.
// The "ratio" counter is the program's time over the libraries' time for the
// same frames, both measured in the same iterations (1.0 = at the libraries).
// On a busy machine every hand-over between the two processes waits for a
// processor, which the libraries in one process never do; "cpu ratio" counts
// processor time instead: this thread's, plus the helper's for the program.
#include <benchmark/benchmark.h>
#include <png.h>
#include <qrencode.h>

#include <ZXing/ReadBarcode.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "optical/frame_pictures.hpp"
#include "optical/optical_companion.hpp"
#include "optical/optical_frame_codec.hpp"
#include "optical/qr_symbol.hpp"
#include "optical/symbol_text.hpp"

namespace {

using talvenmar::OpticalFrame;

constexpr int MODULE_PIXELS = 8;
constexpr int FRAMES = 8;

std::string payload_for(std::size_t chunk) {
  std::string bytes(chunk * FRAMES, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// User and system time of a process so far, from /proc (in clock ticks).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state, then fields 4 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the libraries and the program one item at a time, side by side, so
// that a burst of load on a shared machine falls on both alike. The program's
// processor time includes its companion's.
class SideBySide {
 public:
  explicit SideBySide(pid_t companion)
      : companion_(companion), companion_cpu_before_(process_cpu_seconds(companion)) {}

  template <class Work>
  void library(Work&& work) {
    run(work, library_seconds_, library_cpu_);
  }
  // Returns the seconds `work` took.
  template <class Work>
  double program(Work&& work) {
    return run(work, program_seconds_, program_cpu_);
  }

  // Ratios of the program to the libraries, and items per second of both.
  void report(benchmark::State& state, int version, const std::string& items) const {
    const double program_cpu =
        program_cpu_ + process_cpu_seconds(companion_) - companion_cpu_before_;
    const double count = static_cast<double>(FRAMES) * static_cast<double>(state.iterations());
    state.counters["version"] = version;
    state.counters["ratio"] = program_seconds_ / library_seconds_;
    state.counters["cpu ratio"] = program_cpu / library_cpu_;
    state.counters[items + "/s"] = benchmark::Counter(count / program_seconds_);
    state.counters["library " + items + "/s"] = benchmark::Counter(count / library_seconds_);
  }

 private:
  template <class Work>
  static double run(Work& work, double& seconds, double& cpu) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    work();
    cpu += thread_cpu_seconds() - cpu_start;
    const double elapsed = seconds_since(start);
    seconds += elapsed;
    return elapsed;
  }

  pid_t companion_;
  double companion_cpu_before_;
  double library_seconds_ = 0;
  double library_cpu_ = 0;
  double program_seconds_ = 0;
  double program_cpu_ = 0;
};

void append_png(png_structp png, png_bytep data, std::size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// libqrencode and libpng alone: the symbol, then a 1-bit PNG with the quiet zone.
std::string library_draw(const std::string& text, int version) {
  QRinput* input = QRinput_new2(version, QR_ECLEVEL_M);
  QRinput_append(input, QR_MODE_AN, static_cast<int>(text.size()),
                 reinterpret_cast<const unsigned char*>(text.data()));
  QRcode* code = QRcode_encodeInput(input);
  QRinput_free(input);
  const int side = (code->width + 8) * MODULE_PIXELS;
  const int row_bytes = (side + 7) / 8;
  std::vector<png_byte> row(static_cast<std::size_t>(row_bytes));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    const int my = y / MODULE_PIXELS - 4;
    std::fill(row.begin(), row.end(), 0xff);
    if (my >= 0 && my < code->width) {
      for (int x = 0; x < code->width; ++x) {
        if (!(code->data[my * code->width + x] & 1)) continue;
        for (int p = (x + 4) * MODULE_PIXELS; p < (x + 5) * MODULE_PIXELS; ++p) {
          row[static_cast<std::size_t>(p / 8)] &= static_cast<png_byte>(~(0x80u >> (p % 8)));
        }
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  QRcode_free(code);
  return out;
}

// Frames per second of drawing every frame of a payload whose symbols are of
// the version for chunk `state.range(0)` bytes.
void BM_Draw(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string payload = payload_for(chunk);
  talvenmar::OpticalCompanion companion;
  const talvenmar::FramePainter painter(companion, payload, chunk, {});
  const talvenmar::FrameList frames = talvenmar::encode_frames(payload, chunk);
  SideBySide race(companion.pid());
  for (auto _ : state) {
    double elapsed = 0;
    for (const OpticalFrame& frame : frames) {
      race.library([&] {
        benchmark::DoNotOptimize(library_draw(talvenmar::symbol_text(frame), painter.version()));
      });
      elapsed += race.program([&] { benchmark::DoNotOptimize(painter.draw(frame)); });
    }
    state.SetIterationTime(elapsed);
  }
  race.report(state, painter.version(), "frames");
}

// Pictures per second of reading one symbol per picture.
void BM_Read(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string payload = payload_for(chunk);
  talvenmar::OpticalCompanion companion;
  const talvenmar::FramePainter painter(companion, payload, chunk, {});
  std::vector<talvenmar::GrayPicture> pictures;
  std::vector<std::string> files;
  for (const OpticalFrame& frame : talvenmar::encode_frames(payload, chunk)) {
    talvenmar::GrayPicture picture =
        talvenmar::decode_picture(painter.draw(frame), talvenmar::PictureFormat::Png);
    files.push_back("P5\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) +
                    "\n255\n" + std::string(picture.pixels.begin(), picture.pixels.end()));
    pictures.push_back(std::move(picture));
  }
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  SideBySide race(companion.pid());
  for (auto _ : state) {
    double elapsed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const talvenmar::GrayPicture& picture = pictures[i];
      race.library([&] {
        const ZXing::Results results =
            ZXing::ReadBarcodes(ZXing::ImageView(picture.pixels.data(), picture.width,
                                                 picture.height, ZXing::ImageFormat::Lum),
                                hints);
        if (results.size() != 1) state.SkipWithError("the library read no symbol");
      });
      elapsed += race.program([&] {
        const auto texts = companion.read_symbols(files[i], talvenmar::PictureFormat::Pgm);
        if (texts.size() != 1) state.SkipWithError("the program read no symbol");
      });
    }
    state.SetIterationTime(elapsed);
  }
  race.report(state, painter.version(), "pictures");
}

// Chunks whose symbols are of version 11 and 26 at level M.
BENCHMARK(BM_Draw)->Arg(170)->Arg(760)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(170)->Arg(760)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
