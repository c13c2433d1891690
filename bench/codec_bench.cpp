// Optical frame codec on 1 MiB, beside baselines that do only the unavoidable
// work, into buffers allocated once:
//  - encoding: hexadecimal text and a CRC-32 per chunk;
//  - decoding: the chunks' text back to bytes (through decode_hex_append) and
//    a CRC-32 per chunk, without sorting or checking the frames.
// The "ratio" counter is codec time over baseline time for the same work,
// both measured in the same iterations (1.0 = at the baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "base/hex.hpp"
#include "optical/optical_frame_codec.hpp"

namespace {

constexpr std::size_t PAYLOAD_SIZE = 1 << 20;

const std::string& payload() {
  static const std::string bytes = [] {
    std::string b(PAYLOAD_SIZE, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return bytes;
}

// Hexadecimal text of every chunk and their checksums, into preallocated buffers.
struct Baseline {
  explicit Baseline(std::size_t chunk)
      : chunk(chunk), text(2 * PAYLOAD_SIZE, '\0'), crcs((PAYLOAD_SIZE + chunk - 1) / chunk) {}

  void run(const std::string& bytes) {
    for (std::size_t i = 0, start = 0; start < bytes.size(); ++i, start += chunk) {
      const std::size_t length = std::min(chunk, bytes.size() - start);
      talvenmar::hex_into(text.data() + 2 * start, bytes.data() + start, length);
      crcs[i] = talvenmar::crc32(bytes.data() + start, length);
    }
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(crcs.data());
  }

  std::size_t chunk;
  std::string text;
  std::vector<std::uint32_t> crcs;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Baseline(benchmark::State& state) {
  const std::string& bytes = payload();
  Baseline baseline(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) baseline.run(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD_SIZE));
}

// Each iteration times one baseline pass and one encoding; the benchmark's own
// time is the encoder's.
void BM_Encode(benchmark::State& state) {
  const std::string& bytes = payload();
  const auto chunk = static_cast<std::uint64_t>(state.range(0));
  Baseline baseline(static_cast<std::size_t>(chunk));
  double baseline_seconds = 0;
  double encode_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    baseline.run(bytes);
    baseline_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    talvenmar::FrameList frames = talvenmar::encode_frames(bytes, chunk);
    benchmark::DoNotOptimize(frames.data());
    const double elapsed = seconds_since(start);
    encode_seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["ratio"] = encode_seconds / baseline_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD_SIZE));
}

// Each iteration times one baseline pass over the frames' text and one
// decoding; the benchmark's own time is the decoder's.
void BM_Decode(benchmark::State& state) {
  const talvenmar::FrameList frames =
      talvenmar::encode_frames(payload(), static_cast<std::uint64_t>(state.range(0)));
  std::string bytes;
  bytes.reserve(PAYLOAD_SIZE);
  std::vector<std::uint32_t> crcs(frames.size());
  double baseline_seconds = 0;
  double decode_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bytes.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t at = bytes.size();
      talvenmar::decode_hex_append(frames[i].chunk_hex, bytes);
      crcs[i] = talvenmar::crc32(bytes.data() + at, bytes.size() - at);
    }
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(crcs.data());
    baseline_seconds += seconds_since(start);

    start = std::chrono::steady_clock::now();
    std::string decoded = talvenmar::decode_frames(frames);
    benchmark::DoNotOptimize(decoded.data());
    const double elapsed = seconds_since(start);
    decode_seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["ratio"] = decode_seconds / baseline_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD_SIZE));
}

BENCHMARK(BM_Baseline)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(64)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(64)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
