// `talvenmar serve` under load and faults: hundreds of keep-alive clients
// posting documents at once, a SIGKILL in the middle of that, and clients
// that send their headers a byte at a time. Nothing here asserts a time;
// each wait has a generous guard, and the figures measured are printed to
// the test log.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "serve_support.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 200;

// A whole number of seconds from the environment, `fallback` when unset.
int seconds_setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : std::max(1, std::atoi(value));
}

// A GET that may meet a service that is no longer there: status 0 then.
Answer get_or_nothing(int port, const std::string& target, const std::string& token) {
  try {
    return get(port, target, token);
  } catch (const std::exception&) {
    return {};
  }
}

// One keep-alive connection on which a client posts one document after
// another; after a failure it is closed and the next post opens a new one.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : port_(port) {}

  // The answer, status 0 when the connection failed before one arrived.
  Answer post(const std::string& bytes) {
    beast::error_code ec;
    if (!stream_.socket().is_open()) {
      stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port_)),
                      ec);
      if (ec) return {};
    }
    stream_.expires_after(std::chrono::seconds(120));
    http::request<http::string_body> message(http::verb::post, "/v1/documents", 11);
    message.set(http::field::host, "127.0.0.1");
    message.set(http::field::authorization, std::string("Bearer ") + WRITE_TOKEN);
    message.keep_alive(true);
    message.body() = bytes;
    message.prepare_payload();
    http::response<http::string_body> response;
    http::write(stream_, message, ec);
    if (!ec) http::read(stream_, buffer_, response, ec);
    if (ec) {
      stream_.close();
      buffer_.clear();
      return {};
    }
    Answer answer;
    answer.status = response.result_int();
    answer.body = std::move(response.body());
    if (!response.keep_alive()) stream_.close();
    return answer;
  }

 private:
  int port_;
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

// A document posted, what was answered for it and how long that took.
struct Posted {
  std::string sha256;  // of the bytes sent, in hex
  unsigned status = 0;
  std::uint64_t record_id = 0;
  std::string answered_sha256;
  std::chrono::microseconds latency{};
  bool after_stop = false;  // the answer (or the failure) came once the load was to stop
};

struct LoadResult {
  std::vector<Posted> posted;
  double seconds = 0;
  std::size_t answered() const {
    return static_cast<std::size_t>(std::count_if(posted.begin(), posted.end(),
                                                  [](const Posted& p) { return p.status == 201; }));
  }
};

// CLIENTS threads, each on its own keep-alive connection, post small
// documents of their own until `stop` is set; a client whose connection
// fails stops too.
LoadResult post_until(int port, const std::atomic<bool>& stop) {
  std::vector<std::vector<Posted>> each(CLIENTS);
  const Clock::time_point started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      KeptConnection connection(port);
      for (int k = 0; !stop.load(); ++k) {
        // 30 to 300 bytes, different for every client and document.
        std::string bytes = "client " + std::to_string(c) + " document " + std::to_string(k) + "\n";
        bytes += std::string(static_cast<std::size_t>((c * 31 + k * 17) % 270), 'x');
        Posted posted;
        const Digest digest = sha256(bytes);
        posted.sha256 = to_hex(digest.data(), digest.size());
        const Clock::time_point sent = Clock::now();
        const Answer answer = connection.post(bytes);
        posted.latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        posted.status = answer.status;
        posted.after_stop = stop.load();
        if (answer.status == 201) {
          const json receipt = json::parse(answer.body, nullptr, false);
          if (receipt.is_object() && receipt.contains("record_id") && receipt.contains("sha256")) {
            posted.record_id = receipt["record_id"].get<std::uint64_t>();
            posted.answered_sha256 = receipt["sha256"].get<std::string>();
          }
        }
        each[static_cast<std::size_t>(c)].push_back(posted);
        if (answer.status == 0) break;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& posted : each) {
    result.posted.insert(result.posted.end(), posted.begin(), posted.end());
  }
  return result;
}

// Records per second and the latencies of the answered posts.
void print_figures(const char* what, const LoadResult& load) {
  std::vector<std::int64_t> latencies;
  for (const Posted& posted : load.posted) {
    if (posted.status == 201) latencies.push_back(posted.latency.count());
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double share) {
    return static_cast<double>(latencies[std::min(
               latencies.size() - 1, static_cast<std::size_t>(share * latencies.size()))]) /
           1000.0;
  };
  std::cout << "[ figures  ] " << what << ": " << CLIENTS << " keep-alive clients, "
            << latencies.size() << " documents answered in " << load.seconds << " s, "
            << static_cast<std::uint64_t>(static_cast<double>(latencies.size()) / load.seconds)
            << " records/s; latency p50 " << at(0.5) << " ms, p99 " << at(0.99) << " ms, max "
            << at(1.0) << " ms\n";
}

// Every answered receipt names the document sent and a distinct record of
// `log` whose payload hash is the document's: the number of faults found
// and the first of them.
std::pair<std::size_t, std::string> receipts_missing_from(const std::string& log,
                                                          const LoadResult& load) {
  std::size_t faults = 0;
  std::string first;
  const auto fault = [&](const std::string& what) {
    if (faults++ == 0) first = what;
  };
  std::set<std::uint64_t> ids;
  for (const Posted& posted : load.posted) {
    if (posted.status != 201) continue;
    const std::string which = "record " + std::to_string(posted.record_id);
    if (posted.answered_sha256 != posted.sha256) {
      fault(which + ": the receipt states " + posted.answered_sha256 + " for " + posted.sha256);
    } else if (!ids.insert(posted.record_id).second) {
      fault(which + " was answered twice");
    } else if ((posted.record_id + 1) * RECORD_SIZE > log.size()) {
      fault(which + " is beyond the log's " + std::to_string(log.size() / RECORD_SIZE));
    } else {
      RecordBytes bytes{};
      std::copy_n(log.data() + posted.record_id * RECORD_SIZE, RECORD_SIZE, bytes.begin());
      const ChronicleRecord record = ChronicleRecord::decode(bytes);
      const std::string payload = to_hex(record.payload_hash.data(), record.payload_hash.size());
      if (payload != posted.sha256.substr(0, payload.size())) {
        fault(which + " holds " + payload + ", not the document " + posted.sha256);
      }
    }
  }
  return {faults, first};
}

// The second line of a checkpoint note: its tree size.
std::uint64_t checkpoint_size(const std::string& note) {
  const std::vector<std::string> lines = split_lines(note);
  return lines.size() < 2 ? 0 : std::stoull(lines[1]);
}

class ServeLoad : public ServeTest {
 protected:
  std::uint64_t records() const { return log_bytes().size() / RECORD_SIZE; }

  // Go's check that `old_checkpoint` is a prefix of the tree in `witness`.
  VerifierRun consistent(const std::string& old_checkpoint, const std::string& witness) {
    const std::string old_path = scratch_.path() + "/old-checkpoint";
    const std::string witness_path = scratch_.path() + "/witness";
    write_file(old_path, old_checkpoint);
    write_file(witness_path, witness);
    return run_verifier({"consistency", verifier_key(), old_path, witness_path});
  }
};

// 200 clients posting for TALVENMAR_SERVE_LOAD_SECONDS (20 s by default):
// every answer is a receipt of the document sent, every receipt is in the
// log at its position, and the log grew by exactly the answers.
TEST_F(ServeLoad, EveryAnsweredReceiptIsInTheLogAfterSustainedLoad) {
  const int seconds = seconds_setting("TALVENMAR_SERVE_LOAD_SECONDS", 20);
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  const std::uint64_t before = records();

  std::atomic<bool> stop = false;
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
  });
  const LoadResult load = post_until(port, stop);
  timer.join();
  print_figures("sustained load", load);
  // The group commit's batches, from the service's own figures.
  double batches = 0;
  double batched = 0;
  for (const std::string& line : split_lines(get(port, "/metrics", READ_TOKEN).body)) {
    if (line.rfind("talvenmar_commit_batch_size_count ", 0) == 0)
      batches = std::stod(line.substr(34));
    if (line.rfind("talvenmar_commit_batch_size_sum ", 0) == 0)
      batched = std::stod(line.substr(32));
  }
  std::cout << "[ figures  ] " << batches << " commits, " << (batches > 0 ? batched / batches : 0)
            << " records each on average\n";
  ASSERT_EQ(server->finish(SIGTERM), 0) << server->err().substr(0, 4096);

  EXPECT_EQ(load.answered(), load.posted.size()) << "posts that were not answered 201";
  ASSERT_GT(load.answered(), 0u);
  const auto [faults, first] = receipts_missing_from(log_bytes(), load);
  EXPECT_EQ(faults, 0u) << first;
  EXPECT_EQ(records() - before, load.answered());
  if (!why_missing(go_verifier())) {
    const VerifierRun verdict = run_verifier({"tiles", verifier_key(), archive_});
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_NE(verdict.output.find("size " + std::to_string(records()) + " "), std::string::npos)
        << verdict.output;
  }
}

// SIGKILL a few seconds into such load (TALVENMAR_SERVE_KILL_AFTER_SECONDS,
// 5 by default): every receipt answered before is in the log, the log holds
// no more than what was sent, `talvenmar verify` finds the directory whole,
// and every checkpoint served during the load is consistent with the one
// served after it and with the final one of a fresh service on the
// directory (Go's tlog.CheckTree).
TEST_F(ServeLoad, KilledUnderLoadLosesNothingAnsweredAndTellsOneStory) {
  TALVENMAR_REQUIRE_TOOL(go_verifier());
  const int kill_after = seconds_setting("TALVENMAR_SERVE_KILL_AFTER_SECONDS", 5);
  auto server = start({}, {{"TALVENMAR_CHECKPOINT_INTERVAL_MS", "200"}});
  const int port = server->port();
  ASSERT_NE(port, 0);
  const std::uint64_t before = records();

  // The checkpoints served during the load, each with the witness from it
  // to the tree served next.
  std::vector<std::string> checkpoints;
  std::vector<std::pair<std::string, std::string>> steps;
  std::atomic<bool> killed = false;
  std::thread poller([&] {
    while (!killed.load()) {
      const Answer checkpoint = get_or_nothing(port, "/checkpoint", "");
      if (checkpoint.status == 200 &&
          (checkpoints.empty() || checkpoint.body != checkpoints.back())) {
        if (!checkpoints.empty()) {
          const Answer witness = get_or_nothing(
              port, "/v1/consistency?old=" + std::to_string(checkpoint_size(checkpoints.back())),
              READ_TOKEN);
          if (witness.status == 200) steps.emplace_back(checkpoints.back(), witness.body);
        }
        checkpoints.push_back(checkpoint.body);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(kill_after));
    killed = true;
    ::kill(server->pid(), SIGKILL);
  });
  const LoadResult load = post_until(port, killed);
  killer.join();
  poller.join();
  EXPECT_EQ(server->finish(0), 128 + SIGKILL);
  EXPECT_EQ(std::count_if(load.posted.begin(), load.posted.end(),
                          [](const Posted& p) { return p.status != 201 && !p.after_stop; }),
            0)
      << "posts refused or failed before the kill";
  print_figures("until the kill", load);
  std::cout << "[ figures  ] " << checkpoints.size()
            << " checkpoints served before the kill, the last of "
            << (checkpoints.empty() ? 0 : checkpoint_size(checkpoints.back())) << " records\n";

  // What was answered is there; what was only sent may be.
  const std::uint64_t after_kill = records();
  const auto [faults, first] = receipts_missing_from(log_bytes(), load);
  EXPECT_EQ(faults, 0u) << first;
  EXPECT_GE(after_kill - before, load.answered());
  EXPECT_LE(after_kill - before, load.posted.size());
  std::cout << "[ figures  ] " << load.answered() << " answered, " << after_kill - before
            << " recorded, " << load.posted.size() << " sent\n";

  std::string command;
  for (const auto& [name, value] : env()) command += name + "=" + shell_quote(value) + " ";
  const VerifierRun verified =
      run_command(command + shell_quote(TALVENMAR_PEOPLE_BINARY) + " verify --json");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("\"intact\":true"), std::string::npos) << verified.output;

  // A fresh service on the directory: the tree it serves extends every
  // checkpoint served before the kill.
  ASSERT_GE(checkpoints.size(), 2u) << "the load saw too few checkpoints to compare";
  for (const auto& [old_checkpoint, witness] : steps) {
    const VerifierRun step = consistent(old_checkpoint, witness);
    EXPECT_EQ(step.status, 0) << step.output;
  }
  auto fresh = start();
  const int fresh_port = fresh->port();
  ASSERT_NE(fresh_port, 0);
  for (const std::string& checkpoint : checkpoints) {
    SCOPED_TRACE(checkpoint);
    const Answer witness =
        get(fresh_port, "/v1/consistency?old=" + std::to_string(checkpoint_size(checkpoint)),
            READ_TOKEN);
    ASSERT_EQ(witness.status, 200u) << witness.body;
    const VerifierRun extends = consistent(checkpoint, witness.body);
    EXPECT_EQ(extends.status, 0) << extends.output;
  }
  ASSERT_EQ(fresh->finish(SIGTERM), 0) << fresh->err();
  const VerifierRun tiles = run_verifier({"tiles", verifier_key(), archive_});
  EXPECT_EQ(tiles.status, 0) << tiles.output;
  EXPECT_NE(tiles.output.find("size " + std::to_string(records()) + " "), std::string::npos)
      << tiles.output;
}

// 500 clients that send their headers a byte at a time hold no worker: a
// normal request is answered while they are all connected, and each of
// them is still answered once its header is whole.
TEST_F(ServeLoad, ByteAtATimeClientsDoNotHoldOthersUp) {
  constexpr int SLOW = 500;
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> slow;
  for (int i = 0; i < SLOW; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    slow.push_back(fd);
  }
  // A byte to each of them every 100 ms; the last two of the header wait.
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<std::size_t> sent = 0;
  std::atomic<bool> stop = false;
  std::thread dripper([&] {
    for (std::size_t at = 0; at + 2 < header.size() && !stop.load(); ++at) {
      for (const int fd : slow) ::send(fd, header.data() + at, 1, MSG_NOSIGNAL);
      sent = at + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(wait_until([&] { return sent.load() >= 5; }));
  const Clock::time_point asked = Clock::now();
  const Answer answer = get(port, "/v1/status", READ_TOKEN);
  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  EXPECT_EQ(answer.status, 200u) << answer.body;
  const std::size_t sent_when_answered = sent.load();
  stop = true;
  dripper.join();
  std::cout << "[ figures  ] a normal request answered in " << waited << " ms beside " << SLOW
            << " clients that had sent " << sent_when_answered << " bytes of their header each\n";
  EXPECT_LT(sent_when_answered, header.size() - 2) << "the slow clients were done first";

  // Every one of them is still connected and answered.
  int answered = 0;
  for (const int fd : slow) {
    const std::size_t from = sent.load();
    ::send(fd, header.data() + from, header.size() - from, MSG_NOSIGNAL);
  }
  for (const int fd : slow) {
    const struct timeval patience = {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buffer[512];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::string_view(buffer, got).find("\"ok\"}") != std::string_view::npos) break;
    }
    const std::string_view reply(buffer, got);
    if (reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("\"ok\"}") != std::string_view::npos) {
      ++answered;
    }
    ::close(fd);
  }
  EXPECT_EQ(answered, SLOW);
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

}  // namespace
}  // namespace talvenmar::testing
