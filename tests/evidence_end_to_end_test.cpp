// The transparency log of an archive directory through the built program:
// what writers publish (checked by Go's sumdb/tlog and sumdb/note through
// tests/tlog_verifier), its freshness while a server sits idle, writers killed
// in the middle of bursts, and the refusals and verdicts on a damaged archive.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "bridge/agent_bridge.hpp"
#include "chronicle/merkle_chronicle_archive.hpp"
#include "evidence/tile_store.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

using nlohmann::json;

struct VerifierRun {
  int status = -1;
  std::string output;
};

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

VerifierRun run_verifier(const std::vector<std::string>& args) {
  std::string command = shell_quote(TALVENMAR_TLOG_VERIFIER);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  command += " 2>&1";
  VerifierRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The verifier key of the default log settings.
std::string default_verifier_key() {
  const LogIdentity identity;
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  return NoteSigner(identity.origin, seed).verifier_key();
}

std::string tool_call(int id, const std::string& tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

std::string ingest_line(int id, const std::string& payload) {
  return json{{"id", id}, {"method", "archive/ingest"}, {"params", {{"payload", payload}}}}.dump();
}

class EvidenceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TALVENMAR_TLOG_VERIFIER).empty()) {
      GTEST_SKIP() << "the Go verifier is not built: install golang-go and "
                      "golang-golang-x-mod-dev (scripts/install-deps does)";
    }
    key_ = default_verifier_key();
  }

  RunOptions options(std::vector<std::string> args) const {
    RunOptions options;
    options.args = std::move(args);
    options.env["TMPDIR"] = tmp_.path();
    options.env["TALVENMAR_ARCHIVE_DIR"] = archive_.path();
    return options;
  }

  std::string file(const std::string& relative) const { return archive_.path() + "/" + relative; }

  std::uint64_t whole_records() const {
    return std::filesystem::file_size(file(LOG_FILE_NAME)) / RECORD_SIZE;
  }

  std::string save(const std::string& name, const std::string& bytes) const {
    const std::string path = tmp_.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }

  // Go's verdict on the published directory: "size N root R".
  VerifierRun published() const { return run_verifier({"tiles", key_, archive_.path()}); }

  static std::string size_of(const VerifierRun& run) {
    return run.output.substr(0, run.output.find(" root"));
  }

  ScratchDir tmp_;
  ScratchDir archive_;
  std::string key_;
};

// Every run of `ingest` ends with a checkpoint of every record, which Go
// opens with the default key and reproduces from the tiles.
TEST_F(EvidenceEndToEnd, IngestRunsEndWithAnExactCheckpoint) {
  for (int run = 0; run < 3; ++run) {
    RunOptions ingest = options({"ingest", "-p", "document " + std::to_string(run)});
    const RunResult result = run_program(ingest);
    ASSERT_EQ(result.status, 0) << result.err;
    const VerifierRun verdict = published();
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_EQ(size_of(verdict), "size " + std::to_string(whole_records()));
  }
  EXPECT_EQ(run_program(options({"verify"})).out,
            "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
            " Integrity: 100% Tamper-Proof & Chained [VERIFIED]\n");
}

// A server that sits idle after a burst still publishes it within about a
// second, without any further input; its proofs pass Go's checks.
TEST_F(EvidenceEndToEnd, IdleServerPublishesAndProves) {
  Session server(options({"mcp"}));
  ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += ingest_line(i + 1, "idle " + std::to_string(i)) + "\n";
  burst.pop_back();
  server.send(burst);
  for (int i = 0; i < 20; ++i) ASSERT_NE(server.read_line(), "");
  // Far beyond the second the checkpoint may lag; no reply is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const VerifierRun verdict = published();
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(size_of(verdict), "size 21");

  const json proved =
      json::parse(server.exchange(tool_call(30, "archive_prove", {{"record_id", 7}})));
  const json& result = proved["result"]["structuredContent"];
  ASSERT_TRUE(result.is_object()) << proved.dump();
  const std::string record = read_file(file(LOG_FILE_NAME)).substr(7 * RECORD_SIZE, RECORD_SIZE);
  const VerifierRun inclusion =
      run_verifier({"inclusion", key_, save("proof", result["proof"].get<std::string>()),
                    save("record", record)});
  EXPECT_EQ(inclusion.status, 0) << inclusion.output;
  const RunResult end = server.finish();
  EXPECT_EQ(end.status, 0) << end.err;
}

// Writers killed at random moments of their bursts never leave a checkpoint
// that does not verify, and every checkpoint ever answered or published is a
// prefix of the final tree (so each is consistent with every later one).
TEST_F(EvidenceEndToEnd, KilledWritersNeverTellTwoStories) {
  std::mt19937 random(19);
  std::vector<std::string> checkpoints;  // signed notes, as seen
  int id = 0;
  for (int round = 0; round < 8; ++round) {
    Session server(options({"mcp"}));
    ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
    for (int burst = 0; burst < 3; ++burst) {
      std::string lines;
      for (int i = 0; i < 50; ++i) {
        ++id;
        lines += ingest_line(id, "crash " + std::to_string(id)) + "\n";
      }
      lines.pop_back();
      server.send(lines);
      if (burst == 1) {
        for (int i = 0; i < 100; ++i) server.read_line();
        const std::string line =
            server.exchange(tool_call(++id, "archive_checkpoint", json::object()));
        const json reply = json::parse(line);
        ASSERT_TRUE(reply.contains("result")) << line;
        checkpoints.push_back(reply["result"]["structuredContent"]["checkpoint"]);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    ::kill(server.pid(), SIGKILL);
    server.finish();

    const VerifierRun verdict = published();
    ASSERT_EQ(verdict.status, 0) << "round " << round << ": " << verdict.output;
    checkpoints.push_back(read_file(file(CHECKPOINT_FILE_NAME)));
  }

  // The next writer catches up at its mount and answers the final tree.
  Session final_writer(options({"mcp"}));
  ASSERT_EQ(final_writer.read_line(), READY_NOTIFICATION);
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    const std::size_t size_start = checkpoints[i].find('\n') + 1;
    const std::uint64_t old_size = std::stoull(
        checkpoints[i].substr(size_start, checkpoints[i].find('\n', size_start) - size_start));
    const json reply = json::parse(
        final_writer.exchange(tool_call(++id, "archive_consistency", {{"old_size", old_size}})));
    const json& result = reply["result"]["structuredContent"];
    ASSERT_TRUE(result.is_object()) << reply.dump();
    EXPECT_EQ(result["tree_size"], whole_records());
    const VerifierRun run =
        run_verifier({"consistency", key_, save("old", checkpoints[i]),
                      save("witness", result["witness_body"].get<std::string>())});
    EXPECT_EQ(run.status, 0) << "checkpoint " << i << " of " << old_size << ": " << run.output;
  }
  final_writer.finish();
}

// A writer refuses an archive whose checkpoint another key signed, and changes
// nothing; `verify` names the first record that no longer matches the
// checkpoint.
TEST_F(EvidenceEndToEnd, DamagedArchiveIsRefusedAndReported) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(run_program(options({"ingest", "-p", "record " + std::to_string(i)})).status, 0);
  }

  RunOptions other_key = options({"ingest"});
  other_key.env["TALVENMAR_LOG_SIGNING_SEED"] = "another seed";
  const auto before = tree_snapshot(archive_.path());
  const RunResult refused = run_program(other_key);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("Error: The checkpoint is not signed by this archive's log key", 0),
            0u)
      << refused.err;
  EXPECT_EQ(tree_snapshot(archive_.path()), before);

  // A record deep inside changed, its chain link recomputed after it: the
  // chain holds, the checkpoint does not.
  std::string log = read_file(file(LOG_FILE_NAME));
  log[2 * RECORD_SIZE] ^= 0x01;  // record 2's time stamp
  for (std::size_t k = 3; k * RECORD_SIZE < log.size(); ++k) {
    const ShortDigest link =
        chain_link(reinterpret_cast<const std::uint8_t*>(log.data()) + (k - 1) * RECORD_SIZE);
    std::copy(link.begin(), link.end(), log.begin() + k * RECORD_SIZE + PREV_HASH_OFFSET);
  }
  write_file(file(LOG_FILE_NAME), log);
  const RunResult verify = run_program(options({"verify"}));
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.out,
            "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
            " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]\n"
            " First record that differs from the signed checkpoint: record #2\n");
}

}  // namespace
}  // namespace talvenmar::testing
