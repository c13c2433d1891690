// The transparency log of an archive directory, measured in one process:
//
//   FirstMountPass: the first publish over a log of 1,000,000 records that has
//     no tiles yet (an archive made before the log had them): one sequential
//     read of the log, every tile and entry bundle written and flushed, one
//     checkpoint signed. Baseline: hashing the same leaves and tree nodes in
//     memory (one leaf hash per record, one node hash per node of every full
//     tile). "ratio" is the pass over the baseline.
//   Proof: TransparencyLog::record_proof for a random record under the latest
//     checkpoint, in a directory of 1,000,000 records against the same in a
//     directory of 1,000; "ratio" is the large one's time over the small
//     one's (a proof holds about log2 n hashes, 20 against 10, so about 2.0).
//   Checkpoint: one record appended to the log, then DirectoryLog::publish:
//     the partial tiles and bundle written and flushed, a checkpoint signed
//     and the `checkpoint` file replaced; what a writer pays at most once a
//     second and at the end of its run.
//   TilesPerBatch: the same after 256 records (one full tile, bundle and the
//     partials above it).
//
// The machine and the disk are shared and noisy: both sides of a ratio
// alternate and keep their best.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/settings.hpp"
#include "base/sha256.hpp"
#include "base/temp_dir.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/directory_log.hpp"
#include "evidence/tile_reader.hpp"
#include "evidence/tile_tree_store.hpp"

namespace talvenmar {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr const char* ORIGIN = "bench.example/log";

RecordBytes bench_record(std::uint64_t i) {
  const Digest digest = sha256("bench record " + std::to_string(i));
  RecordBytes record{};
  std::copy(digest.begin(), digest.end(), record.begin());
  return record;
}

// An archive directory whose log holds `records` records and no tiles.
struct BenchArchive {
  explicit BenchArchive(std::uint64_t records)
      : temp(TempDir::create(load_settings().temp_dir)), path(temp.path() + "/archive") {
    directory = std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(path, ArchiveDirectory::Access::Write));
    append(records);
  }

  void append(std::uint64_t count) {
    std::string bytes;
    bytes.reserve(count * RECORD_SIZE);
    for (std::uint64_t i = 0; i < count; ++i) {
      const RecordBytes record = bench_record(size + i);
      bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    const std::string log = path + "/" + LOG_FILE_NAME;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Durable, as an archive's log is: the pass is not charged for its writeback.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0) {
      throw Error("cannot write the bench log");
    }
    ::close(fd);
    size += count;
  }

  DirectoryLog mount() const { return DirectoryLog(directory, LogIdentity{"bench seed", ORIGIN}); }

  TempDir temp;
  std::string path;
  std::shared_ptr<const ArchiveDirectory> directory;
  std::uint64_t size = 0;
};

// The leaves and the nodes of every full tile that the pass hashes.
Hash hash_leaves_and_nodes(const std::vector<RecordBytes>& records) {
  std::vector<Hash> level;
  level.reserve(records.size());
  for (const RecordBytes& record : records) level.push_back(leaf_hash(record.data(), 64));
  while (level.size() > 1) {
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      level[i / 2] = node_hash(level[i], level[i + 1]);
    }
    level.resize(level.size() / 2);
  }
  return level.front();
}

void FirstMountPass(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<RecordBytes> records;
  records.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) records.push_back(bench_record(i));
  double best_pass = std::numeric_limits<double>::infinity();
  double best_hash = best_pass;
  for (auto _ : state) {
    state.PauseTiming();
    BenchArchive archive(n);
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    DirectoryLog log = archive.mount();
    benchmark::DoNotOptimize(log.publish());
    best_pass = std::min(best_pass, seconds_since(start));
    start = Clock::now();
    benchmark::DoNotOptimize(hash_leaves_and_nodes(records));
    best_hash = std::min(best_hash, seconds_since(start));
  }
  state.counters["pass_s"] = best_pass;
  state.counters["hashing_s"] = best_hash;
  state.counters["ratio"] = best_pass / best_hash;
}
BENCHMARK(FirstMountPass)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond);

void Proof(benchmark::State& state) {
  BenchArchive large(1000000);
  BenchArchive small(1000);
  DirectoryLog large_log = large.mount();
  DirectoryLog small_log = small.mount();
  const SignedCheckpoint large_checkpoint = large_log.publish();
  const SignedCheckpoint small_checkpoint = small_log.publish();
  std::mt19937_64 random(7);
  constexpr int PROOFS = 2000;
  // Processor time of this thread: the proofs wait for nothing but the
  // processor, which the shared machine hands out unevenly.
  auto cpu_now = [] {
    timespec now;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  double best_large = std::numeric_limits<double>::infinity();
  double best_small = best_large;
  for (auto _ : state) {
    double start = cpu_now();
    for (int i = 0; i < PROOFS; ++i) {
      benchmark::DoNotOptimize(
          large_log.log().record_proof(random() % large.size, large_checkpoint));
    }
    best_large = std::min(best_large, (cpu_now() - start) / PROOFS);
    start = cpu_now();
    for (int i = 0; i < PROOFS; ++i) {
      benchmark::DoNotOptimize(
          small_log.log().record_proof(random() % small.size, small_checkpoint));
    }
    best_small = std::min(best_small, (cpu_now() - start) / PROOFS);
  }
  state.counters["proof_1M_us"] = best_large * 1e6;
  state.counters["proof_1k_us"] = best_small * 1e6;
  state.counters["ratio"] = best_large / best_small;

  // What holding each proof against the signed root adds before it is
  // answered: the record's leaf hash and one hash per step of the path.
  auto check_cost = [&](DirectoryLog& log, const BenchArchive& archive,
                        const SignedCheckpoint& checkpoint) {
    std::vector<std::pair<std::uint64_t, std::vector<Hash>>> paths;
    for (int i = 0; i < PROOFS; ++i) {
      const std::uint64_t index = random() % archive.size;
      paths.emplace_back(index, log.log().inclusion(index, checkpoint.checkpoint.size));
    }
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 5; ++round) {
      const double start = cpu_now();
      for (const auto& [index, path] : paths) {
        const RecordBytes record = bench_record(index);
        if (!check_record(path, checkpoint.checkpoint.size, checkpoint.checkpoint.root, index,
                          leaf_hash(record.data(), record.size()))) {
          state.SkipWithError("a proof did not hold");
          return best;
        }
      }
      best = std::min(best, (cpu_now() - start) / PROOFS);
    }
    return best;
  };
  state.counters["check_1M_us"] = check_cost(large_log, large, large_checkpoint) * 1e6;
  state.counters["check_1k_us"] = check_cost(small_log, small, small_checkpoint) * 1e6;
}
BENCHMARK(Proof)->Iterations(5)->Unit(benchmark::kMillisecond);

void PublishAfter(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  BenchArchive archive(1000);
  DirectoryLog log = archive.mount();
  log.publish();
  for (auto _ : state) {
    state.PauseTiming();
    archive.append(batch);
    state.ResumeTiming();
    benchmark::DoNotOptimize(log.publish());
  }
}
BENCHMARK(PublishAfter)->Name("Checkpoint")->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(PublishAfter)
    ->Name("TilesPerBatch")
    ->Arg(256)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenmar

BENCHMARK_MAIN();
