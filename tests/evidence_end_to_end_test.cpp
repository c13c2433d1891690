// The transparency log of an archive directory through the built program:
// what writers publish (checked by Go's sumdb/tlog and sumdb/note through
// tests/tlog_verifier), its freshness while a server sits idle, writers killed
// in the middle of bursts, and the refusals and verdicts on a damaged archive.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "bridge/agent_bridge.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/directory_log.hpp"
#include "evidence/tile_reader.hpp"
#include "evidence/tile_tree_store.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar::testing {
namespace {

using nlohmann::json;

std::string verifier_key_of(const LogIdentity& identity) {
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  return NoteSigner(identity.origin, seed).verifier_key();
}

// The verifier key of the default log settings.
std::string default_verifier_key() { return verifier_key_of(LogIdentity{}); }

// Why `note` does not open under the key of these settings.
std::string refusal_reason(const std::string& note, const std::string& seed_text,
                           const std::string& origin) {
  return open_note(note, parse_verifier_key(verifier_key_of(LogIdentity{seed_text, origin})))
      .reason;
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

// The publication interval of the servers that the tests below watch
// publish: short, so that they wait for a publication instead of sleeping
// through the default second.
constexpr int PUBLISH_INTERVAL_MS = 50;

class EvidenceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVENMAR_REQUIRE_TOOL(go_verifier());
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

  // A server's options, publishing every PUBLISH_INTERVAL_MS.
  RunOptions server_options() const {
    RunOptions server = options({"mcp"});
    server.env["TALVENMAR_CHECKPOINT_INTERVAL_MS"] = std::to_string(PUBLISH_INTERVAL_MS);
    return server;
  }

  // The tree size of the published `checkpoint` (its second line); 0 while
  // there is none.
  std::uint64_t published_size() const {
    const std::string note = read_file(file(CHECKPOINT_FILE_NAME));
    const std::size_t start = note.find('\n');
    if (start == std::string::npos) return 0;
    return std::stoull(note.substr(start + 1, note.find('\n', start + 1) - start - 1));
  }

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

  // Go's verdict on each of `checkpoints` (signed notes) against the tree
  // `server` answers: it covers every record in the log, and a consistency
  // proof from each checkpoint to it holds.
  void check_consistency(Session& server, const std::vector<std::string>& checkpoints) {
    int id = 1000;
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
      const std::size_t size_start = checkpoints[i].find('\n') + 1;
      const std::uint64_t old_size = std::stoull(
          checkpoints[i].substr(size_start, checkpoints[i].find('\n', size_start) - size_start));
      const json reply = json::parse(
          server.exchange(tool_call(++id, "archive_consistency", {{"old_size", old_size}})));
      const json& result = reply["result"]["structuredContent"];
      ASSERT_TRUE(result.is_object()) << reply.dump();
      EXPECT_EQ(result["tree_size"], whole_records());
      const VerifierRun run =
          run_verifier({"consistency", key_, save("old", checkpoints[i]),
                        save("witness", result["witness_body"].get<std::string>())});
      EXPECT_EQ(run.status, 0) << "checkpoint " << i << " of " << old_size << ": " << run.output;
    }
  }

  ScratchDir tmp_;
  ScratchDir archive_;
  std::string key_;
};

// Every run of `ingest` ends with a checkpoint of every record, which Go
// opens with the default key and reproduces from the tiles; also one that
// fails to write its report.
TEST_F(EvidenceEndToEnd, IngestRunsEndWithAnExactCheckpoint) {
  for (int run = 0; run < 3; ++run) {
    RunOptions ingest = options({"ingest", "-p", "document " + std::to_string(run)});
    const RunResult result = run_program(ingest);
    ASSERT_EQ(result.status, 0) << result.err;
    const VerifierRun verdict = published();
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_EQ(size_of(verdict), "size " + std::to_string(whole_records()));
  }
  // A run whose report cannot be written fails, and publishes its record all
  // the same.
  RunOptions unread = options({"ingest", "-p", "report never read"});
  unread.stdout_stream = Stream::BrokenPipe;
  EXPECT_EQ(run_program(unread).status, 101);
  EXPECT_EQ(published_size(), whole_records());
  EXPECT_EQ(run_program(options({"verify"})).out,
            "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
            " Integrity: 100% Tamper-Proof & Chained [VERIFIED]\n");
}

// A server that sits idle after a burst still publishes it within its
// interval, without any further input; its proofs pass Go's checks.
TEST_F(EvidenceEndToEnd, IdleServerPublishesAndProves) {
  Session server(server_options());
  ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += ingest_line(i + 1, "idle " + std::to_string(i)) + "\n";
  burst.pop_back();
  server.send(burst);
  for (int i = 0; i < 20; ++i) ASSERT_NE(server.read_line(), "");
  // No reply is asked for.
  EXPECT_TRUE(wait_until([&] { return published_size() == 21; })) << published_size();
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

// A client that sends ingests and does not read the answers: the server's
// output fills and its writes wait for room. Its checkpoint still follows
// the durable log within the interval, and when the client then closes the
// pipe the run ends on the failed write with `checkpoint` exact, also when
// the interval never came round while the server waited.
TEST_F(EvidenceEndToEnd, ServerWhoseAnswersAreNotReadStillPublishes) {
  constexpr int INGESTS = 20000;
  std::string burst;
  for (int i = 1; i <= INGESTS; ++i) burst += ingest_line(i, "unread " + std::to_string(i)) + "\n";
  burst.pop_back();
  const struct {
    const char* name;
    const char* interval_ms;
    bool published_while_waiting;
  } cases[] = {
      // Long enough for the output to fill well within it after the mount's
      // publication: the records answered are then published only by a
      // server that goes on publishing while it waits for room.
      {"the interval comes round while the output is full", "300", true},
      {"the run ends before the interval is over", "60000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions server_run = options({"mcp"});
    server_run.env["TALVENMAR_CHECKPOINT_INTERVAL_MS"] = c.interval_ms;
    Session server(server_run);
    ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
    const std::uint64_t before = whole_records();
    std::thread client([&] { server.send(burst); });
    if (c.published_while_waiting) {
      EXPECT_TRUE(wait_until([&] {
        return whole_records() > before && published_size() == whole_records();
      })) << published_size()
          << " of " << whole_records() << " records published";
      EXPECT_LT(whole_records(), before + INGESTS) << "the output never filled";
    } else {
      EXPECT_TRUE(wait_until([&] { return whole_records() > before; }));
    }
    server.close_output();
    client.join();  // its writes fail once the server has ended
    const RunResult end = server.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "Error: Broken pipe (os error 32)\n");
    EXPECT_EQ(published_size(), whole_records());
    const VerifierRun verdict = published();
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_EQ(size_of(verdict), "size " + std::to_string(whole_records()));
  }
}

// Writers killed at random moments of their bursts never leave a checkpoint
// that does not verify, and every checkpoint ever answered or published is a
// prefix of the final tree (so each is consistent with every later one).
TEST_F(EvidenceEndToEnd, KilledWritersNeverTellTwoStories) {
  std::mt19937 random(19);
  std::vector<std::string> checkpoints;  // signed notes, as seen
  int id = 0;
  for (int round = 0; round < 8; ++round) {
    Session server(server_options());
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
    // Anywhere in the interval and a half after the bursts.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(random() % (PUBLISH_INTERVAL_MS * 3 / 2)));
    ::kill(server.pid(), SIGKILL);
    server.finish();

    const VerifierRun verdict = published();
    ASSERT_EQ(verdict.status, 0) << "round " << round << ": " << verdict.output;
    checkpoints.push_back(read_file(file(CHECKPOINT_FILE_NAME)));
  }

  // The next writer catches up at its mount and answers the final tree.
  Session final_writer(options({"mcp"}));
  ASSERT_EQ(final_writer.read_line(), READY_NOTIFICATION);
  check_consistency(final_writer, checkpoints);
  final_writer.finish();
}

// `ingest` runs killed at random moments, several at once and one after
// another: the `checkpoint` file always verifies, the next run's mount
// succeeds and ends with a checkpoint of every record, and every checkpoint
// ever seen is a prefix of the final tree (so consistent with every later one).
TEST_F(EvidenceEndToEnd, KilledIngestRunsNeverTellTwoStories) {
  std::mt19937 random(23);
  std::vector<std::string> checkpoints;  // signed notes, as seen
  auto see_checkpoint = [&] {
    if (std::filesystem::exists(file(CHECKPOINT_FILE_NAME))) {
      checkpoints.push_back(read_file(file(CHECKPOINT_FILE_NAME)));
    }
  };
  int document = 0;
  auto ingest = [&] { return options({"ingest", "-p", "killed " + std::to_string(++document)}); };

  // How long a whole run lasts here and now: the kills fall anywhere in it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_program(ingest()).status, 0);
  const auto run_length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::uniform_int_distribution<std::int64_t> moment(0, run_length.count() * 3 / 2);

  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Three at once, each killed at its own moment.
    std::vector<std::int64_t> moments;
    for (int i = 0; i < 3; ++i) moments.push_back(moment(random));
    std::sort(moments.begin(), moments.end());
    std::vector<std::unique_ptr<Session>> writers;
    for (int i = 0; i < 3; ++i) writers.push_back(std::make_unique<Session>(ingest()));
    std::int64_t now = 0;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(moments[i] - now));
      now = moments[i];
      ::kill(writers[i]->pid(), SIGKILL);
      see_checkpoint();
    }
    for (auto& writer : writers) {
      const RunResult end = writer->finish();
      if (end.killed_by == SIGKILL) {
        ++killed;
      } else {
        EXPECT_EQ(end.status, 0) << end.err;
      }
    }
    VerifierRun verdict = published();
    ASSERT_EQ(verdict.status, 0) << verdict.output;

    // One run to its end: its mount takes what the killed ones left.
    const RunResult next = run_program(ingest());
    ASSERT_EQ(next.status, 0) << next.err;
    verdict = published();
    ASSERT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_EQ(size_of(verdict), "size " + std::to_string(whole_records()));
    see_checkpoint();

    // One alone, killed.
    Session alone(ingest());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(alone.pid(), SIGKILL);
    if (alone.finish().killed_by == SIGKILL) ++killed;
    verdict = published();
    ASSERT_EQ(verdict.status, 0) << verdict.output;
    see_checkpoint();
  }
  EXPECT_GT(killed, 0);

  // The next writer catches up at its mount and answers the final tree.
  Session final_writer(options({"mcp"}));
  ASSERT_EQ(final_writer.read_line(), READY_NOTIFICATION);
  check_consistency(final_writer, checkpoints);
  EXPECT_EQ(final_writer.finish().status, 0);
}

// The auditor's program that README.md shows, built from README.md itself:
// it accepts what writers publish and a kept checkpoint the log grew from,
// and catches the new story told after `checkpoint` and `tile/` were deleted
// and the log rewritten, which nothing in the directory can.
TEST_F(EvidenceEndToEnd, AuditorsCheckFromTheReadme) {
  const std::string readme = read_file(TALVENMAR_README);
  const std::size_t start = readme.find("```go\n// audit ");
  ASSERT_NE(start, std::string::npos) << "README.md has no auditor's program";
  const std::size_t code = start + std::string("```go\n").size();
  const std::string source = readme.substr(code, readme.find("```\n", code) - code);
  const std::string work = tmp_.path() + "/audit";
  std::filesystem::create_directory(work);
  write_file(work + "/audit.go", source);
  const VerifierRun built =
      run_command("cd " + shell_quote(work) + " && " + TALVENMAR_GO_BUILD + " -o audit audit.go");
  ASSERT_EQ(built.status, 0) << built.output;

  const std::string kept = tmp_.path() + "/kept-checkpoint";
  auto audit = [&] {
    return run_command(shell_quote(work + "/audit") + " " + shell_quote(key_) + " " +
                       shell_quote(archive_.path()) + " " + shell_quote(kept));
  };
  auto report = [&] {
    const std::string note = read_file(file(CHECKPOINT_FILE_NAME));
    const std::vector<std::string> lines = split_lines(note);
    return lines[0] + ": " + lines[1] + " records, root " + lines[2] + "\n";
  };
  auto ingest = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(run_program(options({"ingest", "-p", "audited " + std::to_string(i)})).status, 0);
    }
  };

  ingest(3);
  VerifierRun run = audit();  // the first audit: nothing kept yet
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, report());
  EXPECT_EQ(read_file(kept), read_file(file(CHECKPOINT_FILE_NAME)));

  ingest(2);
  run = audit();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, report());
  const std::string six = read_file(kept);
  EXPECT_EQ(six, read_file(file(CHECKPOINT_FILE_NAME)));

  // Someone with write access tells another story: the writers see a new
  // archive, and so does an auditor who kept nothing.
  std::filesystem::remove(file(CHECKPOINT_FILE_NAME));
  std::filesystem::remove_all(file("tile"));
  ASSERT_EQ(::truncate(file(LOG_FILE_NAME).c_str(), 2 * RECORD_SIZE), 0);
  ingest(6);
  EXPECT_EQ(run_command(shell_quote(work + "/audit") + " " + shell_quote(key_) + " " +
                        shell_quote(archive_.path()))
                .status,
            0);
  run = audit();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "audit failed: invalid transparency proof\n");
  EXPECT_EQ(read_file(kept), six);
}

// A tile put where a server's next full tile goes, with other bytes: the
// publication stops, the tile is kept, every later append is refused until
// the program is restarted, and the next writer's mount refuses the archive,
// since the tile lies beyond its signed checkpoint.
TEST_F(EvidenceEndToEnd, WriterStopsOnATilePublishedFromOtherRecords) {
  ASSERT_EQ(run_program(options({"ingest", "-p", "first"})).status, 0);
  RunOptions server_run = options({"mcp"});
  server_run.env["TALVENMAR_CHECKPOINT_INTERVAL_MS"] = "60000";
  Session server(server_run);
  ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
  ASSERT_EQ(published_size(), 2u);
  const std::string other(FULL_TILE_BYTES, 'x');
  write_file(file("tile/0/000"), other);
  std::string burst;
  for (int i = 1; i <= 300; ++i) burst += ingest_line(i, "filling " + std::to_string(i)) + "\n";
  burst.pop_back();
  server.send(burst);
  for (int i = 1; i <= 300; ++i) {
    const json answer = json::parse(server.read_line());
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
  }
  const std::string conflict =
      "Tile tile/0/000 already holds other bytes than the log's records make, and published "
      "tiles never change at path " +
      debug_quote(file("tile/0/000"));
  const json checkpoint =
      json::parse(server.exchange(tool_call(301, "archive_checkpoint", json::object())));
  EXPECT_EQ(checkpoint["result"]["isError"], true) << checkpoint.dump();
  EXPECT_EQ(checkpoint["result"]["content"][0]["text"], conflict);
  const json refused = json::parse(server.exchange(ingest_line(302, "refused")));
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_EQ(refused["error"]["message"],
            "appends to the chronicle log are refused until the program is restarted: the "
            "published tiles disagree with the log (" +
                conflict + ")");
  EXPECT_EQ(server.finish().status, 0);
  EXPECT_EQ(whole_records(), 302u);
  EXPECT_EQ(published_size(), 2u);
  EXPECT_EQ(read_file(file("tile/0/000")), other);

  const RunResult next = run_program(options({"ingest", "-p", "next"}));
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(next.err,
            "Error: Record #0 differs from tile tile/0/000 published beyond the signed checkpoint "
            "of 2 records at path " +
                debug_quote(file("tile/0/000")) + "\n");
  EXPECT_EQ(whole_records(), 302u);
}

// Damage to an archive directory, through the built program: a writer
// (`ingest`) refuses it with the exact text, status 1 and nothing changed,
// whatever the damage; `verify` reports the records against the checkpoint
// (the chain alone cannot see a changed last record, a recomputed chain or
// records cut from the end) and changes nothing either.
TEST_F(EvidenceEndToEnd, DamagedArchiveIsRefusedAndReported) {
  // 301 records: tile/0/000 is full, the edge is tile/0/001.p/45, tile/1/000.p/1;
  // a checkpoint of 151 records was signed on the way.
  std::string older_note;
  for (const int first : {0, 150}) {
    Session server(options({"mcp"}));
    ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
    std::string burst;
    for (int i = first; i < first + 150; ++i) {
      burst += ingest_line(i + 1, "record " + std::to_string(i)) + "\n";
    }
    burst.pop_back();
    server.send(burst);
    for (int i = 0; i < 150; ++i) ASSERT_NE(server.read_line(), "");
    ASSERT_EQ(server.finish().status, 0);
    if (first == 0) older_note = read_file(file(CHECKPOINT_FILE_NAME));
  }
  ASSERT_EQ(whole_records(), 301u);
  ASSERT_EQ(size_of(published()), "size 301");
  ASSERT_EQ(published_size(), 301u);
  const std::string pristine = tmp_.path() + "/pristine";
  std::filesystem::copy(archive_.path(), pristine, std::filesystem::copy_options::recursive);

  const LogIdentity identity;
  const std::string note = read_file(file(CHECKPOINT_FILE_NAME));
  const std::string body = note.substr(0, note.find("\n\n") + 1);
  const std::string root_line = body.substr(body.find("301\n"));
  Ed25519Seed other_seed = log_key_seed("another seed");
  const std::string other_key_note = NoteSigner(identity.origin, other_seed).sign(body);
  Ed25519Seed own_seed = log_key_seed(identity.signing_seed);
  const std::string other_origin_note =
      NoteSigner(identity.origin, own_seed).sign("other.example/log\n" + root_line);

  auto change_byte = [&](const std::string& relative, std::uint64_t offset) {
    flip_bit(file(relative), offset);
  };
  auto cut = [&](const std::string& relative, std::uint64_t length) {
    ASSERT_EQ(::truncate(file(relative).c_str(), static_cast<off_t>(length)), 0);
  };
  // Record `k` changed and the chain recomputed after it: only a checkpoint
  // or a tile still tells.
  auto rewrite_from = [&](std::size_t k) { rewrite_records_from(file(LOG_FILE_NAME), k); };
  auto replace = [&](const std::string& relative, const std::string& kind) {
    replace_file_with(file(relative), kind, pristine + "/" + relative);
  };
  const std::string other_signer =
      "talvenmar-archive.invalid/chronicle+" +
      verifier_key_of({"another seed", identity.origin}).substr(identity.origin.size() + 1, 8);
  const std::string default_signer =
      "talvenmar-archive.invalid/chronicle+" + key_.substr(identity.origin.size() + 1, 8);
  auto other_signers = [&](const std::string& signer) {
    return "Warning: the checkpoint of " + debug_quote(archive_.path()) + " is signed by " +
           signer +
           ", not by the public default key, so the verdict comes from the records' chain "
           "alone: set TALVENMAR_LOG_VERIFIER_KEY to the log's verifier key to check the "
           "records against the checkpoint\n";
  };
  auto tiles_warning = [&](const std::string& problem) {
    return "Warning: the records of " + debug_quote(archive_.path()) +
           " match the signed checkpoint, but tile clients cannot check them: " + problem + "\n";
  };
  const std::string q_log = debug_quote(file(LOG_FILE_NAME));
  const std::string q_checkpoint = debug_quote(file(CHECKPOINT_FILE_NAME));
  const std::string not_signed = "Error: The checkpoint is not signed by this archive's log key ";
  const std::string intact =
      "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
      " Integrity: 100% Tamper-Proof & Chained [VERIFIED]\n";
  const std::string failed =
      "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
      " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]\n";
  auto differs = [&](int record) {
    return failed + " First record that differs from the signed checkpoint: record #" +
           std::to_string(record) + "\n";
  };
  auto does_not_open = [&](const std::string& problem) {
    return failed + " The signed checkpoint does not open: " + problem + "\n";
  };
  const std::string seed_key = " (the key of TALVENMAR_LOG_SIGNING_SEED and TALVENMAR_LOG_ORIGIN)";

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::map<std::string, std::optional<std::string>> env;
    // The writer's refusal on standard error; empty: the writer's checks
    // (a few reads at the right edge) do not reach the damage, and it writes.
    std::string refusal;
    std::string verdict;   // `verify`'s report
    std::string warnings;  // `verify`'s standard error
  };
  const std::vector<Case> cases = {
      {"last record changed",
       [&] { change_byte(LOG_FILE_NAME, 300 * RECORD_SIZE); },
       {},
       "Error: Record #300 differs from the signed checkpoint at path " + q_log + "\n",
       differs(300),
       ""},
      // Every record after it changes with its link, the last one too.
      {"record deep inside changed, chain recomputed after it",
       [&] { rewrite_from(2); },
       {},
       "Error: Record #300 differs from the signed checkpoint at path " + q_log + "\n",
       differs(2),
       ""},
      {"record deep inside changed",
       [&] { change_byte(LOG_FILE_NAME, 2 * RECORD_SIZE); },
       {},
       "",
       "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
       " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]\n"
       " First broken link: record #3, byte offset 192\n"
       " First record that differs from the signed checkpoint: record #2\n",
       ""},
      {"log cut below the checkpoint",
       [&] { cut(LOG_FILE_NAME, 250 * RECORD_SIZE); },
       {},
       "Error: The log holds 250 whole records, fewer than the 301 of the signed checkpoint: it "
       "was cut or damaged at path " +
           q_log + "\n",
       differs(250),
       ""},
      // A partial record that a writer would cut as a torn tail, were the
      // checkpoint not beyond it.
      {"torn tail below the checkpoint",
       [&] { cut(LOG_FILE_NAME, 300 * RECORD_SIZE + 10); },
       {},
       "Error: The log holds 300 whole records, fewer than the 301 of the signed checkpoint: it "
       "was cut or damaged at path " +
           q_log + "\n",
       differs(300),
       "Warning: " + q_log +
           " ends in 10 bytes of an unfinished record, left in place by this command, which only "
           "reads; the audit covers the whole records before them\n"},
      {"edge tile removed",
       [&] { std::filesystem::remove(file("tile/0/001.p/45")); },
       {},
       "Error: Tile tile/0/001.p/45 of the tree of 301 records is missing at path " +
           debug_quote(file("tile/0/001.p/45")) + "\n",
       intact,
       tiles_warning("Tile tile/0/001.p/45 of the tree of 301 records is missing at path " +
                     debug_quote(file("tile/0/001.p/45")))},
      {"edge tile changed",
       [&] { change_byte("tile/1/000.p/1", 7); },
       {},
       "Error: The tiles do not reproduce the root of the signed checkpoint of 301 records at "
       "path " +
           debug_quote(file("tile")) + "\n",
       intact,
       tiles_warning("Tile tile/1/000.p/1 does not hold the hashes the records make at path " +
                     debug_quote(file("tile/1/000.p/1")))},
      // Under the public default key, which proves nothing, another key's
      // checkpoint is named; the verdict is the chain's.
      {"checkpoint signed by another key",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), other_key_note); },
       {},
       not_signed + "(TALVENMAR_LOG_ORIGIN " + debug_quote(identity.origin) +
           " and TALVENMAR_LOG_SIGNING_SEED): " +
           refusal_reason(other_key_note, identity.signing_seed, identity.origin) + " at path " +
           q_checkpoint + "\n",
       intact,
       other_signers(other_signer)},
      {"checkpoint signed by another key, held to the default verifier key",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), other_key_note); },
       {{"TALVENMAR_LOG_VERIFIER_KEY", key_}},
       not_signed + "(TALVENMAR_LOG_ORIGIN " + debug_quote(identity.origin) +
           " and TALVENMAR_LOG_SIGNING_SEED): " +
           refusal_reason(other_key_note, identity.signing_seed, identity.origin) + " at path " +
           q_checkpoint + "\n",
       does_not_open("no signature by the key " + default_signer +
                     " (the key of TALVENMAR_LOG_VERIFIER_KEY)"),
       ""},
      // An auditor holds it to the key that signed it, without its seed.
      {"checkpoint signed by another key, held to that key",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), other_key_note); },
       {{"TALVENMAR_LOG_VERIFIER_KEY", verifier_key_of({"another seed", identity.origin})}},
       not_signed + "(TALVENMAR_LOG_ORIGIN " + debug_quote(identity.origin) +
           " and TALVENMAR_LOG_SIGNING_SEED): " +
           refusal_reason(other_key_note, identity.signing_seed, identity.origin) + " at path " +
           q_checkpoint + "\n",
       intact,
       ""},
      {"checkpoint for another origin",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), other_origin_note); },
       {},
       "Error: The checkpoint names the origin \"other.example/log\", not TALVENMAR_LOG_ORIGIN " +
           debug_quote(identity.origin) + " at path " + q_checkpoint + "\n",
       does_not_open("it names the origin \"other.example/log\", not " +
                     debug_quote(identity.origin) + ", the name of its key"),
       ""},
      {"writer with another seed",
       [] {},
       {{"TALVENMAR_LOG_SIGNING_SEED", "another seed"}},
       not_signed + "(TALVENMAR_LOG_ORIGIN " + debug_quote(identity.origin) +
           " and TALVENMAR_LOG_SIGNING_SEED): " +
           refusal_reason(note, "another seed", identity.origin) + " at path " + q_checkpoint +
           "\n",
       does_not_open(refusal_reason(note, "another seed", identity.origin) + seed_key),
       ""},
      {"writer for another origin",
       [] {},
       {{"TALVENMAR_LOG_ORIGIN", "other.example/log"}},
       not_signed +
           "(TALVENMAR_LOG_ORIGIN \"other.example/log\" and TALVENMAR_LOG_SIGNING_SEED): " +
           refusal_reason(note, identity.signing_seed, "other.example/log") + " at path " +
           q_checkpoint + "\n",
       intact,
       other_signers(default_signer)},
      {"checkpoint that is not a signed note",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), "junk\n"); },
       {},
       not_signed + "(TALVENMAR_LOG_ORIGIN " + debug_quote(identity.origin) +
           " and TALVENMAR_LOG_SIGNING_SEED): malformed note: no empty line before the "
           "signatures at path " +
           q_checkpoint + "\n",
       does_not_open("malformed note: no empty line before the signatures"),
       ""},
      {"checkpoint too large",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), note + std::string(70000, 'x')); },
       {},
       "Error: checkpoint holds " + std::to_string(note.size() + 70000) +
           " bytes, more than the 65536 it may hold at path " + q_checkpoint + "\n",
       does_not_open("it holds " + std::to_string(note.size() + 70000) +
                     " bytes, more than the 65536 a checkpoint may hold"),
       ""},
      {"checkpoint replaced by a named pipe",
       [&] { replace(CHECKPOINT_FILE_NAME, "named pipe"); },
       {},
       "Error: checkpoint is not a regular file (a named pipe) at path " + q_checkpoint + "\n",
       does_not_open("it is not a regular file (a named pipe)"),
       ""},
      {"checkpoint replaced by a directory",
       [&] { replace(CHECKPOINT_FILE_NAME, "directory"); },
       {},
       "Error: checkpoint is not a regular file (a directory) at path " + q_checkpoint + "\n",
       does_not_open("it is not a regular file (a directory)"),
       ""},
      // What was published after an older checkpoint put back shows the
      // records rewritten since.
      {"older checkpoint put back, records after it rewritten",
       [&] {
         write_file(file(CHECKPOINT_FILE_NAME), older_note);
         rewrite_from(200);
       },
       {},
       "Error: Record #200 differs from tile tile/0/000 published beyond the signed checkpoint "
       "of 151 records at path " +
           debug_quote(file("tile/0/000")) + "\n",
       failed + " First record that differs from the tiles published beyond the signed "
                "checkpoint: record #200\n",
       ""},
      {"older checkpoint put back, records cut after it",
       [&] {
         write_file(file(CHECKPOINT_FILE_NAME), older_note);
         cut(LOG_FILE_NAME, 160 * RECORD_SIZE);
       },
       {},
       "Error: The log holds 160 whole records, fewer than the 256 of tile tile/0/000 published "
       "beyond the signed checkpoint of 151 records: it was cut or damaged at path " +
           q_log + "\n",
       failed + " First record that differs from the tiles published beyond the signed "
                "checkpoint: record #160\n",
       ""},
      // The same records: the writer signs the tree it signed before.
      {"older checkpoint put back",
       [&] { write_file(file(CHECKPOINT_FILE_NAME), older_note); },
       {},
       "",
       intact,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(archive_.path());
    std::filesystem::copy(pristine, archive_.path(), std::filesystem::copy_options::recursive);
    c.damage();
    const auto before = tree_snapshot(archive_.path());

    RunOptions verify = options({"verify"});
    for (const auto& [name, value] : c.env) verify.env[name] = value;
    const RunResult verdict = run_program(verify);
    EXPECT_EQ(verdict.status, 0) << verdict.err;
    EXPECT_EQ(verdict.out, c.verdict);
    EXPECT_EQ(verdict.err, c.warnings);
    EXPECT_EQ(tree_snapshot(archive_.path()), before);

    if (c.refusal.empty()) {
      // A writer goes on; the hashes the checkpoint covers come from the
      // tiles, not from the changed record, so what it signs still extends
      // the checkpoint, and `verify` still names the record.
      Session writer(options({"mcp"}));
      ASSERT_EQ(writer.read_line(), READY_NOTIFICATION);
      ASSERT_NE(writer.exchange(ingest_line(1, "after the damage")), "");
      const json reply =
          json::parse(writer.exchange(tool_call(2, "archive_consistency", {{"old_size", 301}})));
      const json& result = reply["result"]["structuredContent"];
      ASSERT_TRUE(result.is_object()) << reply.dump();
      EXPECT_EQ(result["tree_size"], 302);
      const VerifierRun run =
          run_verifier({"consistency", key_, save("old", note),
                        save("witness", result["witness_body"].get<std::string>())});
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(writer.finish().status, 0);
      EXPECT_EQ(run_program(options({"verify"})).out, c.verdict);
      continue;
    }
    RunOptions ingest = options({"ingest", "-p", "after the damage"});
    for (const auto& [name, value] : c.env) ingest.env[name] = value;
    const RunResult refused = run_program(ingest);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.refusal);
    EXPECT_EQ(tree_snapshot(archive_.path()), before);
  }

  // Damage to the published tiles alone, also below the edge a writer checks,
  // and to the private file of stored hashes: the records still make the
  // signed root, so the verdict stands, and a warning says what is wrong.
  struct TileCase {
    const char* what;
    std::function<void()> damage;
    std::string warnings;
  };
  const auto missing = [&](const std::string& tile) {
    return tiles_warning("Tile " + tile + " of the tree of 301 records is missing at path " +
                         debug_quote(file(tile)));
  };
  const auto not_regular = [&](const std::string& tile, const std::string& kind) {
    return tiles_warning("Tile " + tile + " is not a regular file (" + kind + ") at path " +
                         debug_quote(file(tile)));
  };
  const std::vector<TileCase> tile_cases = {
      {"full tile removed", [&] { std::filesystem::remove(file("tile/0/000")); },
       missing("tile/0/000")},
      {"full tile changed", [&] { change_byte("tile/0/000", 5 * 32); },
       tiles_warning("the level-0 tiles differ from the records from record #5 on")},
      {"edge tile removed", [&] { std::filesystem::remove(file("tile/0/001.p/45")); },
       missing("tile/0/001.p/45")},
      {"full tile replaced by a named pipe", [&] { replace("tile/0/000", "named pipe"); },
       not_regular("tile/0/000", "a named pipe")},
      {"full tile replaced by a directory", [&] { replace("tile/0/000", "directory"); },
       not_regular("tile/0/000", "a directory")},
      {"full tile replaced by a link to its copy", [&] { replace("tile/0/000", "link"); },
       not_regular("tile/0/000", "a symbolic link")},
      {"edge tile replaced by a link to its copy", [&] { replace("tile/1/000.p/1", "link"); },
       not_regular("tile/1/000.p/1", "a symbolic link")},
      {"full entry bundle changed", [&] { change_byte("tile/entries/000", 7 * 66 + 10); },
       tiles_warning(
           "the entry bundles differ from the records from record #7 on, in tile/entries/000")},
      {"edge entry bundle changed", [&] { change_byte("tile/entries/001.p/45", 44 * 66 + 2); },
       tiles_warning("the entry bundles differ from the records from record #300 on, in "
                     "tile/entries/001.p/45")},
      {"stored hash below the edge overwritten",
       [&] { change_byte(TREE_HASHES_FILE_NAME, 10 * 32 + 3); },
       "Warning: " + debug_quote(file(TREE_HASHES_FILE_NAME)) +
           ", the writers' private copy of the tree's hashes, is wrong: it holds another hash "
           "than the records make at index 10 (hash 11 of the " +
           std::to_string(stored_hash_count(301)) +
           " of the tree of 301 records); proofs read from it would not verify (the records' "
           "verdict stands): remove it, and the next writer's mount makes it again from the "
           "tiles\n"},
  };
  for (const TileCase& c : tile_cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(archive_.path());
    std::filesystem::copy(pristine, archive_.path(), std::filesystem::copy_options::recursive);
    c.damage();
    const RunResult verdict = run_program(options({"verify"}));
    EXPECT_EQ(verdict.status, 0);
    EXPECT_EQ(verdict.out, intact);
    EXPECT_EQ(verdict.err, c.warnings);
  }
}

// A proof is held against the signed root before it is answered: a hash
// overwritten in the private "tree.hashes" is taken again from the tiles (the
// answers Go verifies, and the file is whole again), and a record changed in
// the log gets no proof at all, while the records beside it still do.
TEST_F(EvidenceEndToEnd, ProofsAreHeldAgainstTheSignedRoot) {
  auto ingest = [&](int count, int first) {
    Session server(options({"mcp"}));
    ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
    std::string burst;
    for (int i = first; i < first + count; ++i) {
      burst += ingest_line(i + 1, "record " + std::to_string(i)) + "\n";
    }
    burst.pop_back();
    server.send(burst);
    for (int i = 0; i < count; ++i) ASSERT_NE(server.read_line(), "");
    ASSERT_EQ(server.finish().status, 0);
  };
  ingest(100, 0);
  const std::string old_checkpoint = save("old", read_file(file(CHECKPOINT_FILE_NAME)));
  ingest(200, 100);
  ASSERT_EQ(size_of(published()), "size 301");
  const std::string pristine = tmp_.path() + "/pristine";
  std::filesystem::copy(archive_.path(), pristine, std::filesystem::copy_options::recursive);
  const std::string hashes = read_file(file(TREE_HASHES_FILE_NAME));
  ASSERT_EQ(hashes.size(), stored_hash_count(301) * HASH_SIZE);

  auto change_byte = [&](const std::string& relative, std::uint64_t offset) {
    std::string bytes = read_file(file(relative));
    bytes[offset] ^= 0x01;
    write_file(file(relative), bytes);
  };
  auto prove = [&](Session& server, int record_id) {
    return json::parse(server.exchange(
        tool_call(record_id, "archive_prove", {{"record_id", record_id}})))["result"];
  };
  auto holds = [&](const json& result, int record_id) {
    const json& proof = result["structuredContent"];
    if (!proof.is_object()) return VerifierRun{-1, result.dump()};
    const std::string record =
        read_file(file(LOG_FILE_NAME)).substr(record_id * RECORD_SIZE, RECORD_SIZE);
    return run_verifier({"inclusion", key_, save("proof", proof["proof"].get<std::string>()),
                         save("record", record)});
  };
  // Record 5's path: leaf 4, then the nodes over leaves 6-7, 0-3, 8-15, ...
  const struct {
    const char* what;
    std::uint64_t index;
  } overwritten[] = {
      {"leaf 4", stored_hash_index(0, 4)},
      {"the node over leaves 0-3", stored_hash_index(2, 0)},
  };
  for (const auto& c : overwritten) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(archive_.path());
    std::filesystem::copy(pristine, archive_.path(), std::filesystem::copy_options::recursive);
    change_byte(TREE_HASHES_FILE_NAME, c.index * HASH_SIZE + 7);
    Session server(options({"mcp"}));
    ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
    const VerifierRun inclusion = holds(prove(server, 5), 5);
    EXPECT_EQ(inclusion.status, 0) << inclusion.output;
    EXPECT_EQ(read_file(file(TREE_HASHES_FILE_NAME)), hashes);
    const json consistency = json::parse(
        server.exchange(tool_call(9, "archive_consistency", {{"old_size", 101}})))["result"];
    ASSERT_TRUE(consistency["structuredContent"].is_object()) << consistency.dump();
    const VerifierRun extends = run_verifier(
        {"consistency", key_, old_checkpoint,
         save("witness", consistency["structuredContent"]["witness_body"].get<std::string>())});
    EXPECT_EQ(extends.status, 0) << extends.output;
    EXPECT_EQ(server.finish().status, 0);
  }

  std::filesystem::remove_all(archive_.path());
  std::filesystem::copy(pristine, archive_.path(), std::filesystem::copy_options::recursive);
  change_byte(LOG_FILE_NAME, 5 * RECORD_SIZE + 20);
  Session server(options({"mcp"}));
  ASSERT_EQ(server.read_line(), READY_NOTIFICATION);
  EXPECT_EQ(prove(server, 5),
            json({{"content",
                   {{{"type", "text"},
                     {"text", "Record #5 differs from the signed checkpoint at path " +
                                  debug_quote(file(LOG_FILE_NAME))}}}},
                  {"isError", true}}));
  for (const int beside : {4, 6, 300}) {
    const VerifierRun inclusion = holds(prove(server, beside), beside);
    EXPECT_EQ(inclusion.status, 0) << beside << ": " << inclusion.output;
  }
  EXPECT_EQ(server.finish().status, 0);
}

}  // namespace
}  // namespace talvenmar::testing
