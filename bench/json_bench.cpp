// The JSON reader and writer against baselines timed in the same iterations:
//  - malformed short lines through try_parse_json (and, for comparison,
//    through the throwing parse_json), against throwing and catching one
//    Error with the same message;
//  - a line carrying a 64 MiB string member, against finding the closing
//    quotation mark with memchr and copying the payload into a new string;
//  - the bridge's responses (an error, an ingest result, a result with an
//    escaped string and a double) through write_json into a reused buffer,
//    against the library's own compact dump() of the same values, which
//    writes the same text for them.
// The "ratio" counter is our time over baseline time (1.0 = at the baseline).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bridge/json_reader.hpp"
#include "bridge/json_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds on the steady clock; every timed section below sums these per iteration
// rather than relying on the framework's own timer.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One short line for each kind of fault a client is likely to send.
const std::vector<std::string> MALFORMED_LINES = {
    R"({"jsonrpc":"2.0","id":1,"method":"archive/verify")",
    R"({"jsonrpc":"2.0","id":1 "method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":1,"method":"archive/verify",})",
    R"({"jsonrpc":"2.0","id":1,"method":"archive/verify"}})",
    R"({"jsonrpc":"2.0","id":tru,"method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":01,"method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":1e999,"method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":"\x","method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":"\uD800","method":"archive/verify"})",
    R"({jsonrpc:"2.0","id":1,"method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":[1 2],"method":"archive/verify"})",
    R"({"jsonrpc":"2.0","id":1,"method":"archive/verify)",
    "{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"archive/verify\"}",
    "'single quotes'",
};

// Before timing, each line must fail in try_parse_json; if any line parses, the benchmark stops
// with an error. Each failure message is kept so that the baseline throws exactly the text the
// reader produced for that line.
void BM_MalformedShortLines(benchmark::State& state) {
  std::vector<std::string> messages;
  for (const auto& line : MALFORMED_LINES) {
    std::string error;
    if (talvenmar::try_parse_json(line, error)) {
      state.SkipWithError("a malformed line parsed");
      return;
    }
    messages.push_back(error);
  }
  double reader_seconds = 0;
  double throwing_seconds = 0;
  double baseline_seconds = 0;
  std::size_t lines = 0;
  // One error string serves every line in every iteration, so the reader writes into the same
  // object each time.
  std::string error;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& line : MALFORMED_LINES) {
      benchmark::DoNotOptimize(talvenmar::try_parse_json(line, error));
      benchmark::DoNotOptimize(error.data());
    }
    reader_seconds += seconds_since(start);

    start = Clock::now();
    for (const auto& line : MALFORMED_LINES) {
      // Only talvenmar::Error is caught, so a different exception type from parse_json ends the
      // run.
      try {
        benchmark::DoNotOptimize(talvenmar::parse_json(line));
      } catch (const talvenmar::Error& thrown) {
        benchmark::DoNotOptimize(thrown.message().data());
      }
    }
    throwing_seconds += seconds_since(start);

    start = Clock::now();
    for (const auto& message : messages) {
      try {
        // The message is copied into a fresh string inside the timed loop, so the baseline pays
        // one string construction per line as well as the throw and catch.
        throw talvenmar::Error(std::string(message.data(), message.size()));
      } catch (const talvenmar::Error& thrown) {
        benchmark::DoNotOptimize(thrown.message().data());
      }
    }
    baseline_seconds += seconds_since(start);
    // All three loops cover the same lines in each iteration, so one count divides each total. For
    // example, 14 lines over 1000 iterations gives 14000.
    lines += MALFORMED_LINES.size();
  }
  const auto per_line = [&](double seconds) { return seconds * 1e9 / static_cast<double>(lines); };
  state.counters["ns_per_line"] = per_line(reader_seconds);
  state.counters["throwing_ns_per_line"] = per_line(throwing_seconds);
  state.counters["baseline_ns_per_line"] = per_line(baseline_seconds);
  // The ratio compares the non-throwing reader with the throw-and-catch baseline; the throwing
  // parse is reported only in its own counter.
  state.counters["ratio"] = reader_seconds / baseline_seconds;
}
BENCHMARK(BM_MalformedShortLines);

void BM_LargeStringMember(benchmark::State& state) {
  // The line is the head, a 64 MiB payload, then a closing quote and two braces; the reservation
  // is exactly that length, so the appends below never reallocate.
  const std::size_t payload_size = std::size_t{64} << 20;
  const std::string head =
      R"({"jsonrpc":"2.0","id":1,"method":"archive/ingest","params":{"payload":")";
  std::string line = head;
  line.reserve(head.size() + payload_size + 3);
  // The payload cycles through 'a' to 'z' and never holds a quote or a backslash, so it needs no
  // unescaping and its closing quote is the first quote after the head.
  for (std::size_t i = 0; i < payload_size; ++i) line += static_cast<char>('a' + i % 26);
  line += "\"}}";

  double reader_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      const nlohmann::json request = talvenmar::parse_json(line);
      benchmark::DoNotOptimize(request["params"]["payload"].get_ref<const std::string&>().data());
    }
    reader_seconds += seconds_since(start);

    start = Clock::now();
    {
      const char* payload = line.data() + head.size();
      // memchr searches the rest of the line from the payload's start and finds the quote at
      // offset 64 MiB, so the copy holds exactly the payload.
      const auto* quote =
          static_cast<const char*>(std::memchr(payload, '"', line.size() - head.size()));
      const std::string copy(payload, static_cast<std::size_t>(quote - payload));
      benchmark::DoNotOptimize(copy.data());
    }
    baseline_seconds += seconds_since(start);
  }
  // Total MiB handled: iterations times the payload size over 1 MiB. For example, 3 iterations
  // give 3 × 64 = 192.
  const double mib =
      static_cast<double>(state.iterations()) * static_cast<double>(payload_size) / (1 << 20);
  state.counters["MiB_per_s"] = mib / reader_seconds;
  state.counters["baseline_MiB_per_s"] = mib / baseline_seconds;
  state.counters["ratio"] = reader_seconds / baseline_seconds;
}
BENCHMARK(BM_LargeStringMember)->Unit(benchmark::kMillisecond);

void BM_WriteResponses(benchmark::State& state) {
  const std::vector<nlohmann::json> responses = {
      talvenmar::parse_json(R"({"error":{"code":-32700,"message":"Parse error: expected `:` )"
                            R"(at line 1 column 34"},"id":null,"jsonrpc":"2.0"})"),
      talvenmar::parse_json(R"({"id":17,"jsonrpc":"2.0","result":{"hash":)"
                            R"("164896bf918bef9a5bc5373c6964f850","record_id":42}})"),
      talvenmar::parse_json(R"({"id":"a\"b\\c","jsonrpc":"2.0","result":{"content":[{"text":)"
                            R"("{\"intact\":true}","type":"text"}],"ratio":2.5}})"),
  };
  // Each response must first produce the same text from the writer as from dump(); otherwise the
  // benchmark stops, since the two sides would not be doing the same work.
  for (const auto& response : responses) {
    if (talvenmar::to_json_text(response) != response.dump()) {
      state.SkipWithError("the writer and the library disagree");
      return;
    }
  }
  std::string out;
  double writer_seconds = 0;
  double baseline_seconds = 0;
  std::size_t written = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& response : responses) {
      // The output buffer is cleared, not replaced, so the writer appends into capacity left from
      // earlier responses, while dump() returns a new string every time.
      out.clear();
      talvenmar::write_json(response, out);
      benchmark::DoNotOptimize(out.data());
    }
    writer_seconds += seconds_since(start);

    start = Clock::now();
    for (const auto& response : responses) {
      const std::string text = response.dump();
      benchmark::DoNotOptimize(text.data());
    }
    baseline_seconds += seconds_since(start);
    // Counts every response written by the writer loop, so each total divides into a per-response
    // time in nanoseconds.
    written += responses.size();
  }
  state.counters["ns_per_response"] = writer_seconds * 1e9 / static_cast<double>(written);
  state.counters["baseline_ns_per_response"] =
      baseline_seconds * 1e9 / static_cast<double>(written);
  state.counters["ratio"] = writer_seconds / baseline_seconds;
}
BENCHMARK(BM_WriteResponses);

}  // namespace

BENCHMARK_MAIN();
