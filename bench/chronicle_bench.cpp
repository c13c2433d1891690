// The chronicle's two hot paths beside the least the machine needs for the
// same work, measured in the same process:
//
//   ChainAudit: verify_chain over a long chain written directly to the log,
//     against sha256_block64 over as many distinct 64-byte messages held in
//     memory (the audit's one digest per record, with no file reads). A second
//     baseline hashes the same messages through libcrypto's SHA256_Init,
//     _Update and _Final on a stack context, the fastest call path for 64-byte
//     messages; "ratio_ctx" shows what sha256_block64 costs beside it.
//   DurableAppend: ChronicleArchive::append against a bare open, fstat,
//     pread of the last 64 bytes, pwrite of 64 bytes, fdatasync and close.
//   BatchAppend: ChronicleArchive::append_records of 256 records (one write,
//     one flush) against append_records of the same 256 records one at a time
//     (a flush each), into logs of their own; "ratio" is the batch's time over
//     the singles' time.
//
// The "ratio" counter is the chronicle's time over the baseline's time for the
// same work; 1.0 is the baseline. Both sides alternate within each iteration
// and keep their best, since the machine and the disk are shared and noisy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "archive/settings.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/sha256.hpp"
#include "base/temp_dir.hpp"
#include "chronicle/chronicle_archive.hpp"

namespace talvenmar {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A correctly chained log of `n` records, in memory.
std::vector<std::uint8_t> make_chain(std::size_t n) {
  std::vector<std::uint8_t> log(n * RECORD_SIZE);
  for (std::size_t k = 1; k < n; ++k) {
    const RecordBytes record = build_record(1700000000 + k, 1, sha256(std::to_string(k)),
                                            log.data() + (k - 1) * RECORD_SIZE)
                                   .encode();
    std::copy(record.begin(), record.end(), log.begin() + k * RECORD_SIZE);
  }
  return log;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Digest sha256_ctx(const std::uint8_t* block) {
  Digest digest;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, RECORD_SIZE);
  SHA256_Final(digest.data(), &ctx);
  return digest;
}
#pragma GCC diagnostic pop

void ChainAudit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const TempDir dir = TempDir::create(load_settings().temp_dir);
  const std::string path = dir.path() + "/" + LOG_FILE_NAME;
  const std::vector<std::uint8_t> chain = make_chain(n);
  {
    const File file(path, File::Mode::CreateTruncate);
    file.write_all_at(chain.data(), chain.size(), 0);
  }
  ChronicleArchive chronicle(path);

  double best_audit = std::numeric_limits<double>::infinity();
  double best_baseline = std::numeric_limits<double>::infinity();
  double best_ctx = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    auto start = Clock::now();
    const bool intact = chronicle.verify_chain();
    const double audit = seconds_since(start);
    if (!intact) state.SkipWithError("the chain did not verify");

    start = Clock::now();
    std::uint8_t sink = 0;
    for (std::size_t k = 0; k < n; ++k) sink ^= sha256_block64(chain.data() + k * RECORD_SIZE)[0];
    benchmark::DoNotOptimize(sink);
    const double baseline = seconds_since(start);

    start = Clock::now();
    for (std::size_t k = 0; k < n; ++k) sink ^= sha256_ctx(chain.data() + k * RECORD_SIZE)[0];
    benchmark::DoNotOptimize(sink);
    const double ctx_baseline = seconds_since(start);

    state.SetIterationTime(audit);
    best_audit = std::min(best_audit, audit);
    best_baseline = std::min(best_baseline, baseline);
    best_ctx = std::min(best_ctx, ctx_baseline);
  }
  state.counters["records/s"] = static_cast<double>(n) / best_audit;
  state.counters["sha64/s"] = static_cast<double>(n) / best_baseline;
  state.counters["sha64_ctx/s"] = static_cast<double>(n) / best_ctx;
  state.counters["ratio"] = best_audit / best_baseline;
  state.counters["ratio_ctx"] = best_audit / best_ctx;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(ChainAudit)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The bare durable append: what any append of a 64-byte record to the end of a
// file it reopens each time must do.
void bare_append(const std::string& path, std::uint8_t* record) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw os_error(errno);
  struct stat st;
  const bool done =
      ::fstat(fd, &st) == 0 &&
      ::pread(fd, record, RECORD_SIZE, st.st_size - static_cast<off_t>(RECORD_SIZE)) ==
          static_cast<ssize_t>(RECORD_SIZE) &&
      ::pwrite(fd, record, RECORD_SIZE, st.st_size) == static_cast<ssize_t>(RECORD_SIZE) &&
      ::fdatasync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!done) throw os_error(err);
}

void DurableAppend(benchmark::State& state) {
  const TempDir dir = TempDir::create(load_settings().temp_dir);
  const std::string path = dir.path() + "/" + LOG_FILE_NAME;
  const std::string bare_path = dir.path() + "/bare.log";
  ChronicleArchive chronicle(path);
  chronicle.ensure_genesis();
  ChronicleArchive(bare_path).ensure_genesis();

  std::vector<double> appends;
  std::vector<double> bares;
  RecordBytes record{};
  std::uint64_t k = 0;
  for (auto _ : state) {
    const bool bare_first = k % 2 == 1;
    double bare = 0;
    if (bare_first) {
      const auto start = Clock::now();
      bare_append(bare_path, record.data());
      bare = seconds_since(start);
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(chronicle.append("document " + std::to_string(k++), 1));
    const double append = seconds_since(start);
    if (!bare_first) {
      const auto bare_start = Clock::now();
      bare_append(bare_path, record.data());
      bare = seconds_since(bare_start);
    }
    state.SetIterationTime(append);
    appends.push_back(append);
    bares.push_back(bare);
  }
  // Medians: a flush now and then takes many times the usual.
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double append = median(appends);
  const double bare = median(bares);
  state.counters["appends/s"] = 1.0 / append;
  state.counters["bare/s"] = 1.0 / bare;
  state.counters["ratio"] = append / bare;
}
BENCHMARK(DurableAppend)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BatchAppend(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const TempDir dir = TempDir::create(load_settings().temp_dir);
  ChronicleArchive batched(dir.path() + "/" + LOG_FILE_NAME);
  ChronicleArchive single(dir.path() + "/single.log");
  batched.ensure_genesis();
  single.ensure_genesis();

  std::vector<Digest> digests(n);
  double best_batch = std::numeric_limits<double>::infinity();
  double best_singles = std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  for (auto _ : state) {
    for (Digest& digest : digests) digest = sha256("document " + std::to_string(k++));
    const bool singles_first = k % 2 == 1;
    double singles = 0;
    const auto append_singles = [&] {
      const auto start = Clock::now();
      ChronicleRecord record;
      for (const Digest& digest : digests) {
        benchmark::DoNotOptimize(
            single.append_records(std::span(&digest, 1), 1, std::span(&record, 1)));
      }
      singles = seconds_since(start);
    };
    if (singles_first) append_singles();
    const auto start = Clock::now();
    std::vector<ChronicleRecord> records(digests.size());
    benchmark::DoNotOptimize(batched.append_records(digests, 1, records));
    const double batch = seconds_since(start);
    if (!singles_first) append_singles();

    state.SetIterationTime(batch);
    best_batch = std::min(best_batch, batch);
    best_singles = std::min(best_singles, singles);
  }
  state.counters["records/s"] = static_cast<double>(n) / best_batch;
  state.counters["single_records/s"] = static_cast<double>(n) / best_singles;
  state.counters["ratio"] = best_batch / best_singles;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// Each iteration flushes 257 times, so a fixed few iterations.
BENCHMARK(BatchAppend)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(8);

}  // namespace
}  // namespace talvenmar

BENCHMARK_MAIN();
