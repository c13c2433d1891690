// Ingest requests that reach the bridge together are appended with one flush
// of the log, yet answered exactly as one by one: same records, numbers and
// hashes, every other request seeing each ingest before it, and a batch that
// fails retried one record at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "bridge/agent_bridge.hpp"
#include "fault_injection.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

const std::string READY = READY_NOTIFICATION;

std::string ingest_request(int id, const std::string& payload) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"archive/ingest","params":{"payload":")" +
         payload + R"("}})";
}

std::string ingested(int id, const std::string& payload, int record_id) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"hash":")" +
         to_hex(as_bytes(sha256(payload))).substr(0, 32) + R"(","record_id":)" +
         std::to_string(record_id) + "}}";
}

std::string failed(int id, const std::string& message) {
  return R"({"error":{"code":-32000,"message":")" + message + R"("},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})";
}

std::string verify_request(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"archive/verify"})";
}

std::string verified(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"intact":true}})";
}

// A run of the program on the archive directory `archive`.
RunResult run_on_archive(const ScratchDir& tmp, const ScratchDir& archive, const char* command) {
  RunOptions options;
  options.args = {command};
  options.env["TMPDIR"] = tmp.path();
  options.env["TALVENMAR_ARCHIVE_DIR"] = archive.path();
  return run_program(options);
}

class GroupCommit : public ::testing::Test {
 protected:
  GroupCommit()
      : engine_(mount_archive(scratch_.path()), derive_node_keys(NodeSeeds{}, MachineNames{})) {}
  ~GroupCommit() override { heal(); }

  // One bridge session over `input`, read from a file, so that every line is
  // in the first read; the answers after the ready line.
  std::vector<std::string> run(const std::string& input) {
    const std::string base = scratch_.path() + "/session" + std::to_string(sessions_++);
    write_file(base + ".in", input);
    const int in = ::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    run_agent_bridge(engine_, in, out);
    ::close(in);
    ::close(out);
    std::vector<std::string> lines = split_lines(read_file(base + ".out"));
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), READY);
      lines.erase(lines.begin());
    }
    return lines;
  }

  ScratchDir scratch_;
  ArchiveService engine_;
  int sessions_ = 0;
};

// The second flush of the log fails: a burst that took more than one flush
// would lose a record to it. The burst takes one; the verify ends it, and the
// ingest after that takes the second.
TEST_F(GroupCommit, BurstOfIngestsIsAppendedWithOneFlushAsSingleAppendsWouldBe) {
  constexpr int BURST = 200;
  std::vector<std::string> payloads;
  std::string input;
  std::vector<std::string> expected;
  for (int i = 1; i <= BURST; ++i) {
    payloads.push_back(i % 50 == 0 ? "" : "document " + std::to_string(i));
    input += (i % 50 == 0 ? R"({"id":)" + std::to_string(i) + R"(,"method":"archive/ingest"})"
                          : ingest_request(i, payloads.back())) +
             "\n";
    expected.push_back(ingested(i, payloads.back(), i));
  }
  input += verify_request(201) + "\n" + ingest_request(202, "late") + "\n";
  expected.push_back(verified(201));
  expected.push_back(failed(202, "Input/output error (os error 5)"));

  {
    Injected second_flush_fails({{Call::Fdatasync, EIO, 0, 2}});
    EXPECT_EQ(run(input), expected);
  }
  EXPECT_EQ(engine_.engine().records_appended(), std::uint64_t{BURST});
  const std::string log = read_file(engine_.engine().log_path());
  ASSERT_EQ(log.size(), (BURST + 1) * RECORD_SIZE);
  for (int i = 1; i <= BURST; ++i) {
    RecordBytes bytes;
    std::memcpy(bytes.data(), log.data() + i * RECORD_SIZE, RECORD_SIZE);
    const ChronicleRecord record = ChronicleRecord::decode(bytes);
    const Digest digest = sha256(payloads[i - 1]);
    EXPECT_EQ(record.action_code, INGEST_ACTION_CODE) << i;
    EXPECT_TRUE(std::equal(record.payload_hash.begin(), record.payload_hash.end(), digest.begin()))
        << i;
  }
  EXPECT_TRUE(engine_.audit().intact);
}

// The flush of a burst fails: the records may be lost whatever a later flush
// would say, so none is retried; every request of the burst gets the error,
// and the process appends nothing more (reading goes on).
TEST_F(GroupCommit, FailedFlushOfABurstAnswersEveryRequestWithItsErrorAndRetriesNone) {
  std::string input;
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    input += ingest_request(i, "document " + std::to_string(i)) + "\n";
    expected.push_back(failed(i, "Input/output error (os error 5)"));
  }
  input += verify_request(21) + "\n" + ingest_request(22, "late") + "\n";
  expected.push_back(verified(21));
  expected.push_back(failed(22,
                            "appends to the chronicle log are refused until the program is "
                            "restarted: a flush of the log failed (Input/output error (os error "
                            "5))"));
  {
    Injected flush_fails({{Call::Fdatasync, EIO}});
    EXPECT_EQ(run(input), expected);
  }
  EXPECT_EQ(engine_.engine().records_appended(), 0u);
  EXPECT_EQ(read_file(engine_.engine().log_path()).size(), RECORD_SIZE);
}

// A line that is not an ingest ends the batch before it is answered, so what
// it finds or does comes after every ingest before it.
TEST_F(GroupCommit, EveryOtherLineComesAfterTheIngestsBeforeIt) {
  const std::string find =
      R"({"id":4,"method":"tools/call","params":{"name":"archive_find","arguments":{"payload":"a"}}})";
  const std::vector<std::string> answers =
      run(ingest_request(1, "a") + "\n" + ingest_request(2, "a") + "\n" + ingest_request(3, "a") +
          "\n" + find + "\n" + ingest_request(5, "a") + "\n" + ingest_request(6, "a") + "\n");
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], ingested(1, "a", 1));
  EXPECT_EQ(answers[2], ingested(3, "a", 3));
  const nlohmann::json found = nlohmann::json::parse(answers[3]);
  std::vector<std::uint64_t> record_ids;
  for (const auto& record : found["result"]["structuredContent"]["records"]) {
    record_ids.push_back(record["record_id"]);
  }
  EXPECT_EQ(record_ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(answers[4], ingested(5, "a", 4));
  EXPECT_EQ(answers[5], ingested(6, "a", 5));

  // A line that is not UTF-8 ends the session, after the burst before it has
  // been appended and answered.
  EXPECT_EQ(run(ingest_request(7, "b") + "\n" + ingest_request(8, "b") + "\n\xff\n" +
                ingest_request(9, "b") + "\n"),
            (std::vector<std::string>{ingested(7, "b", 6), ingested(8, "b", 7)}));
  EXPECT_EQ(engine_.engine().records_appended(), 7u);
}

// Ingest requests of every shape in one burst, those the bridge reads
// straight from their text and those left to the general reader side by side:
// each answered exactly as handle_line answers it alone.
TEST_F(GroupCommit, IngestsOfEveryShapeAreAnsweredAsAlone) {
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"archive/ingest","params":{"payload":"plain"}})",
      R"({"jsonrpc":"2.0","id":2,"method":"archive/ingest","params":{"payload":"a\"b\u00e9"}})",
      R"( { "params" : { "payload" : "spaced" } , "method" : "archive/ingest" , "id" : "s" } )",
      R"({"method":"archive/ingest","params":{"payload":"no id"}})",
      R"({"id":null,"method":"archive/ingest","params":{"payload":"null id"}})",
      R"({"id":{"k":[1,-2.5]},"method":"archive/ingest","params":{"payload":"object id"}})",
      R"({"id":-7,"method":"archive/ingest","params":{"payload":"negative id"}})",
      R"({"id":18446744073709551615,"method":"archive/ingest","params":{"payload":"u64"}})",
      R"({"id":18446744073709551616,"method":"archive/ingest","params":{"payload":"double"}})",
      R"({"id":1,"id":9,"method":"archive/ingest","params":{"payload":"twice"}})",
      R"({"id":10,"method":"archive/ingest","params":{"payload":"x","extra":true}})",
      R"({"id":11,"method":"archive/ingest","params":{"payload":5}})",
      R"({"id":12,"method":"archive/ingest","params":"p"})",
      R"({"id":13,"method":"archive/ingest"})",
      "{\"id\":\"\u00e9\u4e2d\",\"method\":\"archive/"
      "ingest\",\"params\":{\"payload\":\"\U0001F600\"}}",
      R"({"id":14,"method":"archive/ingest","params":{"payload":"last"}})",
  };
  ScratchDir alone_dir;
  ArchiveService alone(mount_archive(alone_dir.path()),
                       derive_node_keys(NodeSeeds{}, MachineNames{}));
  std::string input;
  std::vector<std::string> expected;
  for (const std::string& line : lines) {
    input += line + "\r\n";
    const std::optional<std::string> answer = handle_line(alone, line);
    ASSERT_TRUE(answer) << line;
    expected.push_back(*answer);
  }
  EXPECT_EQ(run(input), expected);
  EXPECT_EQ(read_file(engine_.engine().log_path()).size(),
            read_file(alone.engine().log_path()).size());
}

// The log has room for 10 more records: the burst of 20 cannot be appended
// together, so it is appended one record at a time, and each request gets
// the answer it would have got alone. In an archive directory the store file
// is written beside the log and counts only the records that were written.
TEST(GroupCommitEndToEnd, BatchThatFailsIsRetriedOneRecordAtATime) {
  for (const bool in_directory : {false, true}) {
    SCOPED_TRACE(in_directory ? "archive directory" : "temporary chronicle");
    ScratchDir tmp;
    ScratchDir archive;
    RunOptions options;
    options.args = {"mcp"};
    options.env["TMPDIR"] = tmp.path();
    if (in_directory) options.env["TALVENMAR_ARCHIVE_DIR"] = archive.path();
    options.file_size_limit = (1 + 10) * RECORD_SIZE;
    Session session(options);
    EXPECT_EQ(session.read_line(), READY);

    std::string burst;
    for (int i = 1; i <= 20; ++i) burst += ingest_request(i, "doc " + std::to_string(i)) + "\n";
    burst += verify_request(21);
    EXPECT_LT(burst.size(), std::size_t{PIPE_BUF});  // one write, read whole
    std::vector<std::string> answers = {session.exchange(burst)};
    for (int i = 2; i <= 21; ++i) answers.push_back(session.read_line());

    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) expected.push_back(ingested(i, "doc " + std::to_string(i), i));
    for (int i = 11; i <= 20; ++i) expected.push_back(failed(i, "File too large (os error 27)"));
    expected.push_back(verified(21));
    EXPECT_EQ(answers, expected);

    std::string log_path = archive.path() + "/chronicle_25yr.log";
    if (!in_directory) {
      const std::vector<std::string> entries = tmp.entries();
      ASSERT_EQ(entries.size(), 1u);
      log_path = tmp.path() + "/" + entries[0] + "/chronicle_25yr.log";
    }
    EXPECT_EQ(std::filesystem::file_size(log_path), (1 + 10) * RECORD_SIZE);

    const RunResult result = session.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    if (in_directory) {
      const RunResult stats = run_on_archive(tmp, archive, "dedup-stats");
      EXPECT_EQ(stats.out,
                "[HOMOMORPHIC DEDUP] Archive Storage Metrics:\n Unique Blocks: 10\n "
                "Deduplication Ratio: 1.00x\n");
    }
  }
}

// Bursts into an archive directory from two successive servers: each burst
// is answered in order with the receipts single appends give, numbered on
// from the records already in the log.
TEST(GroupCommitEndToEnd, BurstsIntoAnArchiveDirectoryNumberOnFromTheLog) {
  ScratchDir tmp;
  ScratchDir archive;
  RunOptions options;
  options.args = {"mcp"};
  options.env["TMPDIR"] = tmp.path();
  options.env["TALVENMAR_ARCHIVE_DIR"] = archive.path();
  constexpr int BURST = 100;
  for (int server = 0; server < 2; ++server) {
    SCOPED_TRACE("server " + std::to_string(server));
    Session session(options);
    EXPECT_EQ(session.read_line(), READY);
    std::string burst;
    std::vector<std::string> expected;
    for (int i = 1; i <= BURST; ++i) {
      // Every payload twice over the two servers: the second half duplicates.
      const std::string payload = "doc " + std::to_string(i);
      burst += ingest_request(i, payload) + (i < BURST ? "\n" : "");
      expected.push_back(ingested(i, payload, server * BURST + i));
    }
    std::vector<std::string> answers = {session.exchange(burst)};
    for (int i = 2; i <= BURST; ++i) answers.push_back(session.read_line());
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(session.finish().status, 0);
  }
  EXPECT_EQ(run_on_archive(tmp, archive, "verify").out,
            "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n Integrity: 100% "
            "Tamper-Proof & Chained [VERIFIED]\n");
  EXPECT_EQ(run_on_archive(tmp, archive, "dedup-stats").out,
            "[HOMOMORPHIC DEDUP] Archive Storage Metrics:\n Unique Blocks: 100\n "
            "Deduplication Ratio: 2.00x\n");
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace talvenmar::testing
