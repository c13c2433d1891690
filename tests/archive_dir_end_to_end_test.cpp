// The kept archive directory (TALVENMAR_ARCHIVE_DIR) through the built
// program: runs that follow one another, several writers at once, servers
// killed in the middle of a stream, torn and tampered logs, refusals that
// change nothing, an archive that another user may only read, and signals
// ending a server. Every run gets a private TMPDIR, which must stay empty:
// an archive run never makes a temporary directory.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records are fixed 64-byte blocks, so record k starts at byte k * 64. The payload hash sits at
// bytes 10 to 25 of a record and the link to the previous record at bytes 26 to 41.
constexpr std::size_t LOG_RECORD_SIZE = 64;
constexpr std::size_t PAYLOAD_HASH_AT = 10;
constexpr std::size_t PREV_HASH_AT = 26;
constexpr std::size_t SHORT_HASH_SIZE = 16;

// The exact first line every "mcp" server prints once it has mounted the archive. The tests
// compare whole output lines against it, so any change to its text breaks them all.
const char READY_LINE[] =
    R"({"jsonrpc":"2.0","method":"talvenmar_archive/ready","params":{"engines_active":13,)"
    R"("monopolies_slain":["IBM FileNet","Commvault","Keystone","Privado ID"],"status":"ready"}})";
// The exact stdout of a successful "verify". FAILED_VERDICT is its counterpart and is followed by
// lines that name the damaged records.
const char VERIFIED_REPORT[] =
    "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
    " Integrity: 100% Tamper-Proof & Chained [VERIFIED]\n";
const char FAILED_VERDICT[] =
    "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
    " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]\n";
// Every command that opens the archive directory. The refusal test runs each of them against every
// bad setup; "demo" is left out because it never opens the archive.
const char* const MOUNTING_COMMANDS[] = {"status",   "ingest",    "verify", "dedup-stats",
                                         "zk-prove", "qr-encode", "mcp"};

// The first 16 bytes of the SHA-256 digest of `bytes`: a record's payload
// hash, or the link its successor carries.
std::string short_hash(std::string_view bytes) {
  // Takes the full 32-byte digest and keeps its first SHORT_HASH_SIZE (16) bytes. The hex form in
  // an ingest answer is therefore 32 characters.
  return std::string(as_bytes(sha256(bytes)).substr(0, SHORT_HASH_SIZE));
}

std::string record_at(const std::string& log, std::size_t position) {
  // Callers must make sure the log is long enough. A position just past the end gives an empty
  // string, and one further out makes substr throw.
  return log.substr(position * LOG_RECORD_SIZE, LOG_RECORD_SIZE);
}

std::string ingest_request(int id, const std::string& payload) {
  // The payload is pasted into the JSON text as is, so it must need no escaping. Every payload
  // these tests use has no quotes, backslashes or control characters.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"archive/ingest","params":{"payload":")" + payload + R"("}})";
}
std::string ingested(int id, const std::string& payload, std::uint64_t record_id) {
  // The server's answer, byte for byte, with keys in sorted order ("id", "jsonrpc", "result"; then
  // "hash", "record_id"). Tests compare lines with string equality, so key order and spacing both
  // matter.
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"hash":")" +
         to_hex(short_hash(payload)) + R"(","record_id":)" + std::to_string(record_id) + "}}";
}

std::string dedup_report(std::uint64_t unique_blocks, const std::string& ratio) {
  // The full stdout of "dedup-stats", ratio included, as the text `ratio_text` makes or a literal
  // such as "1.71".
  return "[HOMOMORPHIC DEDUP] Archive Storage Metrics:\n Unique Blocks: " +
         std::to_string(unique_blocks) + "\n Deduplication Ratio: " + ratio + "x\n";
}

// The ratio as dedup-stats prints it: logical over stored bytes in 32-bit
// float, two decimals.
std::string ratio_text(std::uint64_t stored, std::uint64_t logical) {
  // An empty archive (logical 0) reports 1.00, and stored is clamped to at least 1 so the division
  // never fails. Example: "alpha", "be", "alpha" gives logical 5 + 2 + 5 = 12 over stored 5 + 2 =
  // 7. In float that is about 1.714, printed as "1.71".
  const float ratio = logical == 0 ? 1.0f
                                   : static_cast<float>(logical) /
                                         static_cast<float>(std::max<std::uint64_t>(stored, 1));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ratio));
  return text;
}

// A log of `count` records: the genesis record, then records for
// "document 1", "document 2", ... each linked to the one before.
std::string chained_log(std::size_t count) {
  // The genesis record is all zero bytes. A count of 0 or 1 still yields just that one record,
  // because the loop starts at 1.
  std::string log(LOG_RECORD_SIZE, '\0');
  for (std::size_t k = 1; k < count; ++k) {
    std::string record(LOG_RECORD_SIZE, '\0');
    record[0] = static_cast<char>(k);  // a time stamp; nothing reads it
    record[8] = 1;                     // action code 1
    record.replace(PAYLOAD_HASH_AT, SHORT_HASH_SIZE, short_hash("document " + std::to_string(k)));
    // The link is the short hash of the whole previous 64-byte record, the genesis record
    // included. Changing any byte of record k - 1 therefore breaks the link stored in record k.
    record.replace(PREV_HASH_AT, SHORT_HASH_SIZE, short_hash(record_at(log, k - 1)));
    log += record;
  }
  return log;
}

// Lets the user "nobody" reach `path` and list it, without writing it.
void open_to_everyone(const std::string& path) {
  // Mode 0755: nobody else can create, rename or remove entries in the directory, but can still
  // open files in it, as far as their own modes allow.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class ArchiveDir : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every fixture test ends with this check: an archive run must not leave anything in its
    // private TMPDIR.
    EXPECT_TRUE(tmp_.entries().empty()) << "a run left files in the temporary directory";
  }

  // A run of the program on the archive at `archive` (by default the
  // fixture's). The guard ends a run that hangs instead of hanging the test.
  RunOptions options(std::vector<std::string> args, const std::string& archive = "") const {
    // Each run gets the fixture's private TMPDIR and the archive variable. Tests change further
    // fields (input, unprivileged, signal) on the returned options.
    RunOptions o;
    o.args = std::move(args);
    o.env["TMPDIR"] = tmp_.path();
    // An empty `archive` means the fixture's archive, so a test cannot pass an empty path through
    // this helper.
    o.env["TALVENMAR_ARCHIVE_DIR"] = archive.empty() ? archive_ : archive;
    // After 120 seconds the helper kills a run that has not ended. The refusal test lowers this to
    // 30, because a refusal should end at once.
    o.kill_after_seconds = 120;
    return o;
  }
  RunResult run(std::vector<std::string> args, std::string input = "") const {
    RunOptions o = options(std::move(args));
    o.input = std::move(input);
    return run_program(o);
  }

  // Ingests `payload` in a run of its own; returns the record number printed.
  std::uint64_t ingest(const std::string& payload) const {
    // Each call is a separate process, so the numbering it reports must come from what is already
    // in the archive on disk.
    const RunResult r = run({"ingest", "--payload=" + payload});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return record_id_of(r);
  }
  // Static, so worker threads can call it on results without touching the fixture.
  static std::uint64_t record_id_of(const RunResult& r) {
    const auto lines = split_lines(r.out);
    const std::string prefix = " Record ID: #";
    // An ingest report has exactly five lines, and the second is " Record ID: #N". Anything else
    // counts as a failure and gives 0. Real record numbers start at 1, so 0 never matches a
    // record.
    if (lines.size() != 5 || lines[1].rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "not an ingest report: " << r.out << r.err;
      return 0;
    }
    // stoull reads the digits after the prefix. For " Record ID: #12" it gives 12.
    return std::stoull(lines[1].substr(prefix.size()));
  }

  std::string log_path() const { return archive_ + "/chronicle_25yr.log"; }
  std::string log() const { return read_file(log_path()); }

  void expect_record(const std::string& log, std::uint64_t position, const std::string& payload) {
    // ASSERT fails only this helper and returns from it, so the caller goes on. The size check
    // must come first, because record_at cannot be called past the end.
    ASSERT_GE(log.size(), (position + 1) * LOG_RECORD_SIZE) << "no record #" << position;
    // Compares the 16-byte payload-hash field in hex, so a mismatch shows as readable text.
    EXPECT_EQ(to_hex(record_at(log, position).substr(PAYLOAD_HASH_AT, SHORT_HASH_SIZE)),
              to_hex(short_hash(payload)))
        << "record #" << position << " is not that of " << payload;
  }

  // A successful verify must give exit status 0, the exact verified report and empty stderr.
  void expect_verified() const {
    const RunResult r = run({"verify"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, VERIFIED_REPORT);
    EXPECT_EQ(r.err, "");
  }

  // The private TMPDIR for every run. TearDown requires it to be empty.
  ScratchDir tmp_;
  // Holds the archive and any other trees a test builds, such as "other", "moved" or "never".
  ScratchDir root_;
  // Must be declared after root_, since it is built from root_.path() and members are initialized
  // in declaration order. The directory itself is not created here; the first run that mounts the
  // archive makes it.
  const std::string archive_ = root_.path() + "/archive";
};

// ---------------------------------------------------------------------------
// Runs that follow one another.

TEST_F(ArchiveDir, SuccessiveRunsNumberVerifyAndCountOneArchive) {
  // The first ingest makes the directory and the genesis record, so the first payload gets record
  // number 1.
  EXPECT_EQ(ingest("alpha"), 1u);
  // Only the owner bits (0700) may be set on a directory the program made.
  EXPECT_EQ(fs::status(archive_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ingest("be"), 2u);
  EXPECT_EQ(ingest("alpha"), 3u);

  const std::string bytes = log();
  // Genesis plus three ingests gives 4 * 64 = 256 bytes.
  ASSERT_EQ(bytes.size(), 4 * LOG_RECORD_SIZE);
  EXPECT_EQ(record_at(bytes, 0), std::string(LOG_RECORD_SIZE, '\0'));
  expect_record(bytes, 1, "alpha");
  expect_record(bytes, 2, "be");
  expect_record(bytes, 3, "alpha");
  expect_verified();

  // Duplicates across runs count: 5 + 2 + 5 bytes over 5 + 2 stored.
  RunResult r = run({"dedup-stats"});
  EXPECT_EQ(r.status, 0);
  // The second "alpha" adds no stored bytes but still counts as logical bytes: 12 over 7 is
  // "1.71", and two blocks are unique.
  EXPECT_EQ(r.out, dedup_report(2, "1.71"));
  EXPECT_EQ(r.err, "");

  // A server goes on from where the runs left off; what it adds is there for
  // the next run.
  r = run({"mcp"}, ingest_request(1, "alpha") + "\n" + ingest_request(2, "cee") + "\n");
  EXPECT_EQ(r.status, 0);
  // Server record numbers carry on from the three CLI ingests, so they are 4 and 5. The ready line
  // comes first, then one answer per request line, in order.
  EXPECT_EQ(r.out, std::string(READY_LINE) + "\n" + ingested(1, "alpha", 4) + "\n" +
                       ingested(2, "cee", 5) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ingest("be"), 6u);
  r = run({"dedup-stats"});
  // Stored is alpha, be and cee (5 + 2 + 3 = 10). Logical adds every ingest: 5 + 2 + 5 + 5 + 3 + 2
  // = 22. 22 / 10 prints as "2.20", with three unique blocks.
  EXPECT_EQ(r.out, dedup_report(3, ratio_text(5 + 2 + 3, 5 + 2 + 5 + 5 + 3 + 2)));
  expect_verified();
}

TEST_F(ArchiveDir, DemoLeavesTheArchiveAlone) {
  ingest("kept");
  // Snapshots the whole root, so anything demo adds, removes or rewrites under the archive shows
  // up.
  const auto before = tree_snapshot(root_.path());

  RunOptions plain = options({"demo"});
  // The reference run is given no archive variable. The run with the variable must print the same
  // 36 lines.
  plain.env["TALVENMAR_ARCHIVE_DIR"] = std::nullopt;
  const RunResult expected = run_program(plain);
  ASSERT_EQ(expected.status, 0);
  ASSERT_EQ(split_lines(expected.out).size(), 36u);

  const RunResult r = run({"demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree_snapshot(root_.path()), before);

  // Nor does it make the directory when there is none.
  const std::string missing = root_.path() + "/never";
  EXPECT_EQ(run_program(options({"demo"}, missing)).status, 0);
  // symlink_status is used so that even a dangling link left at the path would count as something
  // made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
}

TEST_F(ArchiveDir, ServerOnALargeArchiveNumbersFromItsLength) {
  // A log written elsewhere: the genesis record and 999 chained records, and
  // no dedup entries for them.
  constexpr std::size_t RECORDS = 1000;
  fs::create_directory(archive_);
  // The log is written directly, with no dedup store or other files, so the server meets an
  // archive of 1000 records that it never wrote.
  write_file(log_path(), chained_log(RECORDS));

  Session server(options({"mcp"}));
  ASSERT_EQ(server.read_line(), READY_LINE);
  // The next record number is the count of records already in the log (genesis included), here
  // 1000. The server reads this from the log's length.
  EXPECT_EQ(server.exchange(ingest_request(7, "the next one")),
            ingested(7, "the next one", RECORDS));
  const RunResult r = server.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::string bytes = log();
  ASSERT_EQ(bytes.size(), (RECORDS + 1) * LOG_RECORD_SIZE);
  // The 1000 records that were there before must come back byte for byte: the server only appends.
  EXPECT_EQ(bytes.substr(0, RECORDS * LOG_RECORD_SIZE), chained_log(RECORDS));
  expect_record(bytes, RECORDS, "the next one");
  expect_verified();
  // Records copied in count for verify and numbering, not for dedup-stats.
  EXPECT_EQ(run({"dedup-stats"}).out, dedup_report(1, "1.00"));
}

// ---------------------------------------------------------------------------
// Several processes at once.

struct Acknowledged {
  std::string payload;
  // 0 means not yet known. expect_in_log rejects it, since real record numbers start at 1.
  std::uint64_t record_id = 0;
};

// Checks the acknowledged records against the log: each one at the position
// its answer named, no position named twice.
void expect_in_log(const std::string& log, const std::vector<Acknowledged>& acknowledged) {
  // Keyed by record number. A second payload acknowledged at the same number fails the emplace.
  std::map<std::uint64_t, std::string> by_position;
  for (const Acknowledged& a : acknowledged) {
    SCOPED_TRACE(a.payload + " acknowledged as #" + std::to_string(a.record_id));
    EXPECT_GE(a.record_id, 1u);
    EXPECT_TRUE(by_position.emplace(a.record_id, a.payload).second) << "position named twice";
    // ASSERT ends this helper at the first record past the end of the log, since record_at cannot
    // read there.
    ASSERT_GE(log.size(), (a.record_id + 1) * LOG_RECORD_SIZE) << "record missing from the log";
    EXPECT_EQ(to_hex(record_at(log, a.record_id).substr(PAYLOAD_HASH_AT, SHORT_HASH_SIZE)),
              to_hex(short_hash(a.payload)));
  }
}

// Takes one answer line of a server that was sent ingest requests (payloads
// by request id): it must be the success answer of one of them.
void acknowledge(const std::string& line, const std::map<int, std::string>& sent,
                 std::vector<Acknowledged>& acknowledged) {
  // Parses without exceptions, so a malformed line becomes a discarded value. It fails is_object
  // and ends up in the failure branch below.
  const json answer = json::parse(line, nullptr, false);
  // Each check comes before the access it guards. A line with an unknown id, an error member
  // instead of "result", or a non-integer record number is rejected without throwing.
  const bool success = answer.is_object() && answer.contains("id") &&
                       answer["id"].is_number_integer() && sent.count(answer["id"].get<int>()) &&
                       answer.contains("result") && answer["result"].is_object() &&
                       answer["result"].contains("record_id") &&
                       answer["result"]["record_id"].is_number_unsigned();
  if (!success) {
    ADD_FAILURE() << "not the answer to an ingest: " << line;
    return;
  }
  const int id = answer["id"].get<int>();
  const auto record_id = answer["result"]["record_id"].get<std::uint64_t>();
  // Beyond the fields, the whole line must match the expected answer, hash included. This ties the
  // record number to the payload that was sent under that id.
  EXPECT_EQ(line, ingested(id, sent.at(id), record_id));
  acknowledged.push_back({sent.at(id), record_id});
}

// Reads and takes `count` answers of the server.
void read_ingest_answers(Session& server, const std::map<int, std::string>& sent, int count,
                         std::vector<Acknowledged>& acknowledged) {
  for (int i = 0; i < count; ++i) {
    const std::string line = server.read_line();
    // An empty line here is taken as the server having ended before it answered every request that
    // was sent.
    ASSERT_FALSE(line.empty()) << "the server ended early";
    acknowledge(line, sent, acknowledged);
  }
}

TEST_F(ArchiveDir, SeveralWritersKeepRecordsDenseAndChained) {
  // Mounts the archive once first, so the concurrent part of this test starts from an existing
  // archive. Concurrent first use is the next test's subject.
  ASSERT_EQ(run({"status"}).status, 0);

  // CLI ingests, with an audit now and then, while two servers ingest.
  std::vector<Acknowledged> from_cli;
  std::vector<RunResult> audits;
  // Until the join, only this thread touches from_cli and audits, and the main thread reads them
  // only after the join. The two vectors need no lock.
  std::jthread cli([&] {
    for (int i = 0; i < 30; ++i) {
      const std::string payload = "cli " + std::to_string(i);
      const RunResult r = run({"ingest", "--payload=" + payload});
      if (r.status == 0) from_cli.push_back({payload, record_id_of(r)});
      // An audit on every fifth CLI iteration (i = 0, 5, ..., 25, six in all) checks that verify
      // runs during other processes' appends still see a sound chain.
      if (i % 5 == 0) audits.push_back(run({"verify"}));
    }
  });

  // Each of the two servers gets 10 bursts of 20 requests, 400 server ingests in total, on top of
  // the 30 CLI ingests.
  constexpr int SERVERS = 2, kBursts = 10, kBurst = 20;
  std::vector<std::unique_ptr<Session>> servers;
  for (int s = 0; s < SERVERS; ++s) {
    servers.push_back(std::make_unique<Session>(options({"mcp"})));
    EXPECT_EQ(servers.back()->read_line(), READY_LINE);
  }
  std::vector<Acknowledged> from_servers;
  std::map<int, std::string> payloads[SERVERS];
  for (int burst = 0; burst < kBursts; ++burst) {
    // Each server gets a whole burst before either is read, so that both
    // work at once.
    for (int s = 0; s < SERVERS; ++s) {
      for (int i = 0; i < kBurst; ++i) {
        // Ids run from 0 to 199 within each server. The payload text includes the server index, so
        // the two servers never send the same payload.
        const int id = burst * kBurst + i;
        payloads[s][id] = "server " + std::to_string(s) + " request " + std::to_string(id);
        servers[s]->send(ingest_request(id, payloads[s][id]));
      }
    }
    for (int s = 0; s < SERVERS; ++s) {
      read_ingest_answers(*servers[s], payloads[s], kBurst, from_servers);
    }
  }
  for (auto& server : servers) {
    const RunResult r = server->finish();
    EXPECT_EQ(r.status, 0);
    // Every answer was already read in the bursts, so whatever finish collects after that must be
    // empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  cli.join();

  EXPECT_EQ(from_cli.size(), 30u);
  for (const RunResult& audit : audits) {
    EXPECT_EQ(audit.status, 0);
    EXPECT_EQ(audit.out, VERIFIED_REPORT);
    EXPECT_EQ(audit.err, "");
  }
  std::vector<Acknowledged> all = from_cli;
  all.insert(all.end(), from_servers.begin(), from_servers.end());
  // 30 CLI ingests plus 2 * 10 * 20 server ingests: 430 records, every one acknowledged.
  ASSERT_EQ(all.size(), 30u + SERVERS * kBursts * kBurst);

  // Numbers 1..n, each once; the log holds exactly those records.
  const std::string bytes = log();
  // Genesis plus exactly one record per acknowledgement: 431 * 64 bytes. The log holds no lost,
  // doubled or partial records.
  EXPECT_EQ(bytes.size(), (all.size() + 1) * LOG_RECORD_SIZE);
  std::set<std::uint64_t> numbers;
  for (const Acknowledged& a : all) numbers.insert(a.record_id);
  EXPECT_EQ(numbers.size(), all.size());
  EXPECT_EQ(*numbers.begin(), 1u);
  // With 430 distinct numbers from a minimum of 1 to a maximum of 430, the numbers are exactly
  // 1..430, with no gaps.
  EXPECT_EQ(*numbers.rbegin(), all.size());
  expect_in_log(bytes, all);
  expect_verified();
  // Every payload is distinct, so each record is its own unique block and the ratio is 1.00.
  EXPECT_EQ(run({"dedup-stats"}).out, dedup_report(all.size(), "1.00"));
}

TEST_F(ArchiveDir, FirstUseBySeveralProcessesAtOnce) {
  // Processes that all find the directory missing: each one either makes it
  // or finds it made, and the log gets one genesis record.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new path each round, so every round starts with no directory at all.
    const std::string archive = root_.path() + "/first-" + std::to_string(round);
    constexpr int WRITERS = 4;
    std::vector<RunResult> results(WRITERS);
    std::vector<std::jthread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      // w is captured by value and each thread writes only its own slot of results, so the threads
      // share nothing that would need a lock.
      writers.emplace_back([&, w] {
        results[w] = run_program(options({"ingest", "--payload=w" + std::to_string(w)}, archive));
      });
    }
    // A jthread joins when destroyed, so clearing the vector waits for all four runs to end.
    writers.clear();  // joins them
    std::vector<Acknowledged> all;
    for (int w = 0; w < WRITERS; ++w) {
      EXPECT_EQ(results[w].status, 0) << results[w].err;
      EXPECT_EQ(results[w].err, "");
      all.push_back({"w" + std::to_string(w), record_id_of(results[w])});
    }
    const std::string bytes = read_file(archive + "/chronicle_25yr.log");
    // Four records after a single genesis record. Two genesis records would make the log 6 * 64
    // bytes and fail this check.
    EXPECT_EQ(bytes.size(), (WRITERS + 1) * LOG_RECORD_SIZE);
    EXPECT_EQ(record_at(bytes, 0), std::string(LOG_RECORD_SIZE, '\0'));
    expect_in_log(bytes, all);
    const RunResult audit = run_program(options({"verify"}, archive));
    EXPECT_EQ(audit.out, VERIFIED_REPORT);
  }
}

// ---------------------------------------------------------------------------
// Servers killed (SIGKILL) at random moments of a stream of ingests.

TEST_F(ArchiveDir, KilledServersLoseNoAcknowledgedRecord) {
  // Payloads of distinct lengths, repeated, so that the dedup figures tell
  // which records were counted.
  std::vector<std::string> pool;
  // Twelve payloads of 3, 10, 17, ..., 80 copies of one letter each ("aaa" up to 80 'l's). No two
  // share a length, so the byte sums below show which payloads were counted.
  for (int j = 0; j < 12; ++j) pool.push_back(std::string(3 + 7 * j, static_cast<char>('a' + j)));

  // A new seed each run. It goes into the failure trace so that a failing sequence can be
  // replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Uniform over 0..n-1. For example, below(3000) gives a sleep of 0 to 2999 microseconds.
  const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

  std::vector<Acknowledged> acknowledged;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session server(options({"mcp"}));
    // Some rounds end the server while it mounts.
    const bool at_start = round % 6 == 5;
    if (!at_start) {
      ASSERT_EQ(server.read_line(), READY_LINE);
    }
    std::map<int, std::string> sent;
    const int requests = 1 + below(40);
    for (int id = 0; id < requests; ++id) {
      sent[id] = pool[static_cast<std::size_t>(below(static_cast<int>(pool.size())))];
      server.send(ingest_request(id, sent[id]));
    }
    if (!at_start) {
      // Reads between none and all of the answers at random before the kill, so the kill falls at
      // different points of the stream.
      read_ingest_answers(server, sent, below(requests + 1), acknowledged);
      std::this_thread::sleep_for(std::chrono::microseconds(below(3000)));
    }
    // SIGKILL cannot be caught, so the server gets no chance to finish a write in progress. The
    // checks that follow must hold even so.
    kill(server.pid(), SIGKILL);
    // Answers already written were acknowledged too.
    const RunResult r = server.finish();
    // (A line cut short by the kill was never answered.)
    for (const std::string& line : split_lines(r.out.substr(0, r.out.rfind('\n') + 1))) {
      // The ready line may turn up here in rounds that never read it. Every other whole line must
      // be an ingest answer.
      if (line != READY_LINE) acknowledge(line, sent, acknowledged);
    }
    // Acknowledgements from all rounds so far are checked against the current log. A later round's
    // repair of a torn tail must never cost an earlier acknowledged record.
    expect_in_log(log(), acknowledged);
    // Stops at the first fatal failure, so the report shows the round where the log first went
    // wrong.
    if (HasFatalFailure()) return;
  }
  ASSERT_FALSE(acknowledged.empty());
  expect_verified();

  // The figures follow from the records in the log, acknowledged or not.
  const std::string bytes = log();
  // After the last round the log must consist of whole records only. A torn tail left by a kill
  // must be gone, cut by a later server when it mounted.
  ASSERT_EQ(bytes.size() % LOG_RECORD_SIZE, 0u);
  std::map<std::string, std::size_t> size_by_hash;
  for (const std::string& payload : pool) size_by_hash[short_hash(payload)] = payload.size();
  std::set<std::string> seen;
  std::uint64_t stored = 0, logical = 0;
  // Starts at 1 to skip the genesis record. A hash counts toward stored bytes only the first time
  // it is seen, and toward logical bytes every time.
  for (std::size_t k = 1; k < bytes.size() / LOG_RECORD_SIZE; ++k) {
    const std::string hash = record_at(bytes, k).substr(PAYLOAD_HASH_AT, SHORT_HASH_SIZE);
    ASSERT_TRUE(size_by_hash.count(hash)) << "record #" << k << " is none of the payloads";
    logical += size_by_hash[hash];
    if (seen.insert(hash).second) stored += size_by_hash[hash];
  }
  const RunResult r = run({"dedup-stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dedup_report(seen.size(), ratio_text(stored, logical)));
}

// ---------------------------------------------------------------------------
// Torn tails and tampering.

TEST_F(ArchiveDir, TornTailIsCutWithAWarningAndTheChainGoesOn) {
  ASSERT_EQ(ingest("first"), 1u);
  // The exact warning a writer prints when it cuts `n` torn bytes from the end of the log.
  const auto warning = [&](std::size_t n) {
    return "Warning: removed " + std::to_string(n) +
           " bytes of an unfinished record from the end of \"" + log_path() + "\"\n";
  };
  // Covers every possible torn length, from 1 to 63 bytes, against a log that grows by one record
  // each time.
  for (std::size_t n = 1; n < LOG_RECORD_SIZE; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    const std::string before = log();
    std::string tail;
    // Bytes 0x80 + i + n, for example 0x83, 0x84, 0x85 for n = 3. The highest value is 0x80 + 62 +
    // 63 = 253, which still fits a byte, and the bytes differ from one length to the next.
    for (std::size_t i = 0; i < n; ++i) tail += static_cast<char>(0x80 + i + n);
    write_file(log_path(), before + tail);

    const std::string payload = "after " + std::to_string(n);
    const RunResult r = run({"ingest", "--payload=" + payload});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning(n));
    // The number the ingest gets equals the count of whole records before the torn bytes, so the
    // torn bytes were dropped, not counted.
    const std::uint64_t position = before.size() / LOG_RECORD_SIZE;
    EXPECT_EQ(record_id_of(r), position);

    const std::string after = log();
    ASSERT_EQ(after.size(), before.size() + LOG_RECORD_SIZE);
    EXPECT_EQ(after.substr(0, before.size()), before);
    expect_record(after, position, payload);
    // The new record links to the last whole record, not to the torn bytes it replaced.
    EXPECT_EQ(to_hex(record_at(after, position).substr(PREV_HASH_AT, SHORT_HASH_SIZE)),
              to_hex(short_hash(record_at(before, position - 1))));
  }
  expect_verified();

  // The commands that only read leave it in place, audit the records
  // before it and say so; a server cuts it and says so before its first
  // answer.
  const std::string whole = log();
  for (const char* command : {"verify", "status", "dedup-stats", "zk-prove", "qr-encode"}) {
    SCOPED_TRACE(command);
    // The 7 stray bytes are written again before each command, since each command must find them
    // and leave them in place.
    write_file(log_path(), whole + std::string(7, '\x5a'));
    RunResult r = run({command});
    EXPECT_EQ(r.status, 0);
    if (std::string(command) == "verify") {
      EXPECT_EQ(r.out, VERIFIED_REPORT);
    }
    // Every read-only command prints the same warning, and the log must be unchanged afterwards.
    EXPECT_EQ(r.err, "Warning: \"" + log_path() +
                         "\" ends in 7 bytes of an unfinished record, left in place by this "
                         "command, which only reads; the audit covers the whole records before "
                         "them\n");
    EXPECT_EQ(log(), whole + std::string(7, '\x5a'));
  }

  // 63 is the largest torn length. The server cuts it before its first answer, and its record
  // number equals the count of whole records.
  write_file(log_path(), whole + std::string(63, '\x01'));
  const RunResult r = run({"mcp"}, ingest_request(1, "by the server") + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(READY_LINE) + "\n" +
                       ingested(1, "by the server", whole.size() / LOG_RECORD_SIZE) + "\n");
  EXPECT_EQ(r.err, warning(63));
  expect_verified();
}

TEST_F(ArchiveDir, TamperedByteNamesTheFirstBrokenLink) {
  for (const char* payload : {"one", "two", "three", "four", "five"}) ingest(payload);
  const std::string pristine = log();
  // Genesis plus five ingests: six records, numbered 0 to 5.
  ASSERT_EQ(pristine.size(), 6 * LOG_RECORD_SIZE);

  const struct {
    const char* name;
    std::size_t record, byte;  // the byte changed, within its record
    // The broken link is always in the record after the changed one, because that record holds the
    // changed record's hash. The exception is a change to a link field itself, which breaks that
    // record's own link.
    int broken;                // the record named, or -1 for an intact chain
  } cases[] = {
      {"genesis record", 0, 0, 1},
      {"genesis record's own link field", 0, PREV_HASH_AT, 1},
      {"time stamp", 2, 3, 3},
      {"action code", 1, 8, 2},
      {"payload hash", 3, PAYLOAD_HASH_AT + 15, 4},
      {"link field", 2, PREV_HASH_AT + 4, 2},
      {"reserved byte", 4, 63, 5},
      {"last record's payload hash", 5, PAYLOAD_HASH_AT, -1},
      {"last record's reserved byte", 5, 50, -1},
      {"last record's first link byte", 5, PREV_HASH_AT, 5},
      {"last record's last link byte", 5, PREV_HASH_AT + 15, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tampered = pristine;
    // XOR with 0x40 flips one bit, so the byte always differs from its old value.
    tampered[c.record * LOG_RECORD_SIZE + c.byte] ^= 0x40;
    write_file(log_path(), tampered);

    const RunResult r = run({"verify"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The signed checkpoint covers every record, the last one included, even
    // where no link shows the change.
    const std::string differs = " First record that differs from the signed checkpoint: record #" +
                                std::to_string(c.record) + "\n";
    // A change to the last record's payload hash or reserved bytes breaks no link, since no record
    // follows it. Only the checkpoint check names it.
    if (c.broken < 0) {
      EXPECT_EQ(r.out, std::string(FAILED_VERDICT) + differs);
    } else {
      // The byte offset is the broken record's start, record * 64; record 4 gives 256.
      EXPECT_EQ(r.out, std::string(FAILED_VERDICT) + " First broken link: record #" +
                           std::to_string(c.broken) + ", byte offset " +
                           std::to_string(c.broken * 64) + "\n" + differs);
    }
    // verify must only read, even when it fails.
    EXPECT_EQ(log(), tampered) << "the audit changed the log";
  }
}

// ---------------------------------------------------------------------------
// Refusals: nothing made, nothing changed, nothing left behind.

struct Refusal {
  // Names the case in the failure trace, together with the command.
  const char* name;
  // Prepares the scratch tree; returns the archive path to use.
  std::function<std::string(const std::string& root)> prepare;
  // The message after "Error: ", given the archive path.
  std::function<std::string(const std::string& archive)> message;
  std::vector<const char*> commands;
  // When true, the runs happen as the user "nobody" and the scratch tree is opened to that user
  // first.
  bool unprivileged;
  // The message for the writers (ingest, mcp) when it differs, given the
  // archive path: run as another user, they refuse the directory first.
  std::function<std::string(const std::string& archive)> writer_message = nullptr;
};

// What a process run as "nobody" that would write says of a directory that
// root owns.
std::string belongs_to_root(const std::string& archive) {
  // The archives in these cases are made by the test process and carry uid 0 as owner, so these
  // tests expect to run as root.
  return "archive directory belongs to another user (uid 0, not " +
         std::to_string(getpwnam("nobody")->pw_uid) + ") at path \"" + archive + "\"";
}

// The two commands that append to the archive. writer_message, when set, replaces the message for
// just these two.
bool writes(const std::string& command) { return command == "ingest" || command == "mcp"; }

std::string log_in(const std::string& archive) { return archive + "/chronicle_25yr.log"; }

std::string not_a_regular_file(const std::string& kind, const std::string& archive) {
  // `kind` is the word the program uses for the file type, for example "a symbolic link" or "a
  // named pipe".
  return "chronicle log is not a regular file (" + kind + ") at path \"" + log_in(archive) + "\"";
}

// An archive directory at root/archive with a valid log of two records.
std::string archive_with_records(const std::string& root, const std::string& name = "archive") {
  const std::string archive = root + "/" + name;
  // The log holds a genesis record and one record for "document 1", a valid chain for the refusals
  // to leave untouched.
  fs::create_directory(archive);
  write_file(log_in(archive), chained_log(2));
  return archive;
}

TEST_F(ArchiveDir, RefusalsLeaveEverythingAsItWas) {
  const std::vector<const char*> all(std::begin(MOUNTING_COMMANDS), std::end(MOUNTING_COMMANDS));
  const std::vector<const char*> writers = {"ingest", "mcp"};
  const auto at_path = [](const std::string& reason, const std::string& path) {
    return reason + " at path \"" + path + "\"";
  };
  const Refusal refusals[] = {
      {"path is a regular file",
       [](const std::string& root) {
         write_file(root + "/file", "not a directory");
         return root + "/file";
       },
       [&](const std::string& archive) {
         return at_path("Not a directory (os error 20)", archive);
       },
       all, false},
      {"path under a regular file",
       [](const std::string& root) {
         write_file(root + "/file", "not a directory");
         return root + "/file/archive";
       },
       [&](const std::string& archive) {
         return at_path("Not a directory (os error 20)", archive);
       },
       all, false},
      {"parent missing", [](const std::string& root) { return root + "/missing/archive"; },
       [&](const std::string& archive) {
         return at_path("No such file or directory (os error 2)", archive);
       },
       all, false},
      {"log is a link to a valid log elsewhere",
       [](const std::string& root) {
         const std::string elsewhere = archive_with_records(root, "elsewhere");
         fs::create_directory(root + "/archive");
         // A link is refused even when its target is a valid log, so the refusal depends on the
         // type of the entry itself, not on where it points.
         fs::create_symlink(log_in(elsewhere), log_in(root + "/archive"));
         return root + "/archive";
       },
       [](const std::string& archive) { return not_a_regular_file("a symbolic link", archive); },
       all, false},
      {"log is a dangling link",
       [](const std::string& root) {
         fs::create_directory(root + "/archive");
         fs::create_symlink(root + "/nowhere", log_in(root + "/archive"));
         return root + "/archive";
       },
       [](const std::string& archive) { return not_a_regular_file("a symbolic link", archive); },
       all, false},
      {"log is a directory",
       [](const std::string& root) {
         fs::create_directories(log_in(root + "/archive"));
         write_file(log_in(root + "/archive") + "/inside", "x");
         return root + "/archive";
       },
       [](const std::string& archive) { return not_a_regular_file("a directory", archive); }, all,
       false},
      {"log is a named pipe",
       [](const std::string& root) {
         fs::create_directory(root + "/archive");
         // A pipe with no writer could block an open that waits for one. The shorter guard on each
         // run ends such a hang.
         EXPECT_EQ(mkfifo(log_in(root + "/archive").c_str(), 0600), 0);
         return root + "/archive";
       },
       [](const std::string& archive) { return not_a_regular_file("a named pipe", archive); }, all,
       false},
      {"log is a socket",
       [](const std::string& root) {
         fs::create_directory(root + "/archive");
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = log_in(root + "/archive");
         // A socket path must fit in sun_path. The copy leaves the last byte untouched, and it
         // stays zero because the address was value-initialized.
         EXPECT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         // bind creates the socket file at the log's path. Closing the descriptor leaves that file
         // in place.
         EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         close(fd);
         return root + "/archive";
       },
       [](const std::string& archive) { return not_a_regular_file("a socket", archive); }, all,
       false},
      {"log unreadable",
       [](const std::string& root) {
         const std::string archive = archive_with_records(root);
         open_to_everyone(archive);
         // Mode 0000 on the log with the directory 0755. "nobody" can reach the log but cannot
         // open it, so readers fail on the log path. Writers are refused earlier, because the
         // directory belongs to root.
         fs::permissions(log_in(archive), fs::perms::none);
         return archive;
       },
       [&](const std::string& archive) {
         return at_path("Permission denied (os error 13)", log_in(archive));
       },
       all, true, belongs_to_root},
      {"archive directory that cannot be searched",
       [](const std::string& root) {
         const std::string archive = archive_with_records(root);
         // Mode 0704: others may list the directory but not search it, so "nobody" cannot open the
         // log inside, and the error names the log.
         fs::permissions(archive, fs::perms::owner_all | fs::perms::others_read);
         return archive;
       },
       [&](const std::string& archive) {
         return at_path("Permission denied (os error 13)", log_in(archive));
       },
       all, true, belongs_to_root},
      {"another user's archive, for a writer",
       [](const std::string& root) {
         const std::string archive = archive_with_records(root);
         open_to_everyone(archive);
         // Log 0644 in a 0755 directory: "nobody" could read it, so only the two writers are run,
         // and they refuse a directory owned by root.
         fs::permissions(log_in(archive), fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
         return archive;
       },
       belongs_to_root, writers, true},
      {"directory missing and its parent not writable",
       [](const std::string& root) {
         fs::create_directory(root + "/closed");
         // "closed" is 0755 and owned by root, so "nobody" cannot create the archive inside it.
         open_to_everyone(root + "/closed");
         return root + "/closed/archive";
       },
       [&](const std::string& archive) {
         return at_path("Permission denied (os error 13)", archive);
       },
       all, true},
  };
  for (const Refusal& c : refusals) {
    ScratchDir scratch;
    // Without this, "nobody" could not even reach the archive path inside the scratch directory,
    // and every case would fail at the same place.
    if (c.unprivileged) open_to_everyone(scratch.path());
    const std::string archive = c.prepare(scratch.path());
    const auto before = tree_snapshot(scratch.path());
    for (const char* command : c.commands) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      RunOptions o = options({command}, archive);
      o.unprivileged = c.unprivileged;
      o.kill_after_seconds = 30;
      const RunResult r = run_program(o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Chooses writer_message for ingest and mcp when the case has one, otherwise the common
      // message.
      const auto& message = c.writer_message && writes(command) ? c.writer_message : c.message;
      EXPECT_EQ(r.err, "Error: " + message(archive) + "\n");
      // Compared after every command, so the first command that changes anything is the one named
      // in the trace.
      EXPECT_EQ(tree_snapshot(scratch.path()), before);
      EXPECT_TRUE(tmp_.entries().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// What others could change: a process that writes refuses it; readers read.

TEST_F(ArchiveDir, WritersRefuseWhatAnotherUserCouldChange) {
  const uid_t nobody = getpwnam("nobody")->pw_uid;
  const std::string uid_text = std::to_string(nobody);
  // gid_t(-1) leaves the group as it is, so only the owner changes.
  const auto give_away = [nobody](const std::string& path) {
    ASSERT_EQ(chown(path.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  };
  const auto mode = [](const std::string& path, mode_t bits) {
    ASSERT_EQ(chmod(path.c_str(), bits), 0);
  };
  const std::string store_name = "dedup_store.bin";
  const struct {
    const char* name;
    std::function<void(const std::string& archive)> make;
    std::string file;  // "" for the directory itself
    std::string reason;
  } cases[] = {
      {"directory of another user", give_away, "",
       "archive directory belongs to another user (uid " + uid_text + ", not 0)"},
      {"directory anyone may write", [&](const std::string& a) { mode(a, 01777); }, "",
       "archive directory can be written by its group or others (mode 1777)"},
      {"directory its group may write", [&](const std::string& a) { mode(a, 0770); }, "",
       "archive directory can be written by its group or others (mode 0770)"},
      {"log of another user", [&](const std::string& a) { give_away(log_in(a)); },
       "chronicle_25yr.log", "chronicle log belongs to another user (uid " + uid_text + ", not 0)"},
      {"log others may write", [&](const std::string& a) { mode(log_in(a), 0602); },
       "chronicle_25yr.log", "chronicle log can be written by its group or others (mode 0602)"},
      {"log with a second name",
       [](const std::string& a) { fs::create_hard_link(log_in(a), a + "/../second name"); },
       "chronicle_25yr.log", "chronicle log has 2 hard links"},
      {"store of another user", [&](const std::string& a) { give_away(a + "/" + store_name); },
       store_name, "dedup store belongs to another user (uid " + uid_text + ", not 0)"},
      {"store its group may write", [&](const std::string& a) { mode(a + "/" + store_name, 0660); },
       store_name, "dedup store can be written by its group or others (mode 0660)"},
      {"store with a second name",
       [&](const std::string& a) { fs::create_hard_link(a + "/" + store_name, a + "/../copy"); },
       store_name, "dedup store has 2 hard links"},
      {"tree hashes of another user", [&](const std::string& a) { give_away(a + "/tree.hashes"); },
       "tree.hashes", "tree hashes file belongs to another user (uid " + uid_text + ", not 0)"},
      {"tree hashes others may write",
       [&](const std::string& a) { mode(a + "/tree.hashes", 0606); }, "tree.hashes",
       "tree hashes file can be written by its group or others (mode 0606)"},
      {"tree hashes with a second name",
       [&](const std::string& a) { fs::create_hard_link(a + "/tree.hashes", a + "/../hashes"); },
       "tree.hashes", "tree hashes file has 2 hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string archive = scratch.path() + "/archive";
    RunOptions first = options({"ingest", "--payload=first"}, archive);
    // The first ingest makes the directory, the log, the dedup store and tree.hashes. Every make
    // step below needs its file to exist, and give_away asserts that chown succeeds.
    ASSERT_EQ(run_program(first).status, 0);
    c.make(archive);
    // The error names the entry that is at fault: the directory itself, or the file within it.
    const std::string path = c.file.empty() ? archive : archive + "/" + c.file;
    const auto before = tree_snapshot(scratch.path());
    for (const char* command : {"ingest", "mcp"}) {
      SCOPED_TRACE(command);
      RunOptions o = options({command}, archive);
      // The input is for mcp; ingest without --payload still has to be refused before it reads any
      // payload.
      o.input = ingest_request(1, "second") + "\n";
      const RunResult r = run_program(o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + c.reason + " at path \"" + path + "\"\n");
      EXPECT_EQ(tree_snapshot(scratch.path()), before);
    }
    // Reading goes on: the owner may let others read.
    for (const char* command : {"verify", "dedup-stats", "status"}) {
      SCOPED_TRACE(command);
      const RunResult r = run_program(options({command}, archive));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(tree_snapshot(scratch.path()), before);
    }
  }
}

TEST_F(ArchiveDir, WhatTheProgramCreatesOnlyItsOwnerMayUse) {
  // umask returns the previous mask, so this checks that it was 022 and sets it to 0 for one
  // ingest. The modes checked below then come from the program itself and not from the mask.
  ASSERT_EQ(umask(0), 022);
  ingest("first");
  umask(022);
  const auto mode_of = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  // Directory 0700, files 0600: no group or other bits, even with a umask of 0.
  EXPECT_EQ(mode_of(archive_), 0700u);
  EXPECT_EQ(mode_of(log_path()), 0600u);
  EXPECT_EQ(mode_of(archive_ + "/dedup_store.bin"), 0600u);
}

// ---------------------------------------------------------------------------
// The directory is opened once: what the path leads to later changes nothing.

TEST_F(ArchiveDir, ServerKeepsToTheDirectoryItOpened) {
  const std::string other = root_.path() + "/other";
  fs::create_directory(other);
  // A log of 1001 records, so a server that followed the path would number its next record 1001,
  // not 2.
  write_file(log_in(other), chained_log(1001));
  const auto other_before = tree_snapshot(other);
  const std::string moved = root_.path() + "/moved";

  Session server(options({"mcp"}));
  ASSERT_EQ(server.read_line(), READY_LINE);
  EXPECT_EQ(server.exchange(ingest_request(1, "before")), ingested(1, "before", 1));
  // The archive moves away and a link to another archive takes its place.
  fs::rename(archive_, moved);
  // fs::rename keeps the open directory under its new name, and the old name now leads to "other".
  fs::create_directory_symlink(other, archive_);
  EXPECT_EQ(server.exchange(ingest_request(2, "after")), ingested(2, "after", 2));
  // The server audits the directory it opened, which now holds the "before" and "after" records.
  EXPECT_EQ(server.exchange(R"({"jsonrpc":"2.0","id":3,"method":"archive/verify"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"intact":true}})");
  // Even a directory of the same name, emptied, changes nothing.
  fs::remove(archive_);
  fs::create_directory(archive_);
  EXPECT_EQ(server.exchange(ingest_request(4, "last")), ingested(4, "last", 3));
  const RunResult r = server.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::string kept = read_file(log_in(moved));
  ASSERT_EQ(kept.size(), 4 * LOG_RECORD_SIZE);
  expect_record(kept, 1, "before");
  expect_record(kept, 2, "after");
  expect_record(kept, 3, "last");
  EXPECT_EQ(tree_snapshot(other), other_before);
  // The server created nothing in the directory that now has the old name.
  EXPECT_TRUE(fs::is_empty(archive_));
}

// ---------------------------------------------------------------------------
// An archive that the user running the program may only read.

TEST_F(ArchiveDir, ReadOnlyArchiveServesReadersAndChangesNothing) {
  ingest("alpha");
  ingest("be");
  ingest("alpha");
  open_to_everyone(root_.path());
  open_to_everyone(archive_);
  // Every file in the archive becomes 0644, readable by "nobody" but owned by root.
  for (const auto& entry : fs::directory_iterator(archive_)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  }
  const auto as_nobody = [&](const char* command) {
    RunOptions o = options({command});
    o.unprivileged = true;
    return run_program(o);
  };
  const std::string refused = "Error: " + belongs_to_root(archive_) + "\n";

  // The first pass uses whole records. The second appends the 9 bytes of "torn tail", which stay
  // in place through the rest of that pass, since nothing here may write.
  for (const std::string tail : {"", "torn tail"}) {
    SCOPED_TRACE(tail.empty() ? "whole records" : "a torn tail");
    if (!tail.empty()) write_file(log_path(), log() + tail);
    const std::string warning =
        tail.empty() ? ""
                     : "Warning: \"" + log_path() + "\" ends in " + std::to_string(tail.size()) +
                           " bytes of an unfinished record, left in place by this command, which "
                           "only reads; the audit covers the whole records before them\n";
    const auto before = tree_snapshot(root_.path());

    RunResult r = as_nobody("verify");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, VERIFIED_REPORT);
    EXPECT_EQ(r.err, warning);
    r = as_nobody("dedup-stats");
    EXPECT_EQ(r.status, 0);
    // The same three ingests as the first test: two unique blocks, 12 over 7 bytes.
    EXPECT_EQ(r.out, dedup_report(2, "1.71"));
    EXPECT_EQ(r.err, warning);
    for (const char* command : {"status", "zk-prove", "qr-encode"}) {
      SCOPED_TRACE(command);
      r = as_nobody(command);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, warning);
    }
    for (const char* command : {"ingest", "mcp"}) {
      SCOPED_TRACE(command);
      r = as_nobody(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Writers are refused because the directory belongs to root, before they look at the torn
      // tail.
      EXPECT_EQ(r.err, refused);
    }
    EXPECT_EQ(tree_snapshot(root_.path()), before);
  }
}

// ---------------------------------------------------------------------------
// Signals and the bridge's handshake.

TEST_F(ArchiveDir, SignalEndingAServerKeepsTheArchive) {
  // Counts the records across the three signals, each sent to a new server, so the expected
  // numbers are 1, 2 and 3.
  std::uint64_t position = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string payload = std::string("kept through ") + strsignal(sig);
    RunOptions o = options({"mcp"});
    o.input = ingest_request(1, payload) + "\n";
    // The run is ended by this signal after the input has been sent. The exit status expected is
    // 128 plus the signal number.
    o.signal = sig;
    const RunResult r = run_program(o);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out, std::string(READY_LINE) + "\n" + ingested(1, payload, ++position) + "\n");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::is_directory(archive_));
    expect_record(log(), position, payload);
  }
  // The log is genesis plus one record per signal, with nothing torn or doubled.
  EXPECT_EQ(fs::file_size(log_path()), (position + 1) * LOG_RECORD_SIZE);
  expect_verified();
}

// An engine failure whose message names a path that is not UTF-8 is still
// answered (the path's bad bytes shown as U+FFFD), and the server reads on.
TEST_F(ArchiveDir, FailureNamingAPathThatIsNotUtf8IsAnswered) {
  // Byte 0xff can never appear in UTF-8, so the archive path is not valid UTF-8.
  const std::string archive = root_.path() + "/ar\xff" + "chive";
  Session server(options({"mcp"}, archive));
  ASSERT_EQ(server.read_line(), READY_LINE);
  // With the log gone from the mounted directory, the next ingest fails inside the engine, and its
  // message names a path in the archive.
  fs::remove(archive + "/chronicle_25yr.log");
  const json answer = json::parse(
      server.exchange(R"({"id":1,"method":"archive/ingest","params":{"payload":"x"}})"));
  EXPECT_EQ(answer["error"]["code"], -32000);
  // The bad byte shows as U+FFFD, followed by a slash, so the message names a file inside that
  // directory.
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("/ar\uFFFDchive/"),
            std::string::npos)
      << answer.dump();
  // The answer to ping shows the server read on after the failure.
  EXPECT_EQ(server.exchange(R"({"id":2,"method":"ping"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(server.finish().status, 0);
}

TEST_F(ArchiveDir, InitializeNamesTheArchive) {
  const RunResult r = run(
      {"mcp"},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n");
  EXPECT_EQ(r.status, 0);
  const auto lines = split_lines(r.out);
  // The ready line, then the answer to initialize.
  ASSERT_EQ(lines.size(), 2u);
  const json answer = json::parse(lines[1], nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("result")) << lines[1];
  const json& instructions = answer["result"]["instructions"];
  ASSERT_TRUE(instructions.is_string()) << lines[1];
  // The instructions text must contain the archive's path as given in the variable.
  EXPECT_NE(instructions.get<std::string>().find(archive_), std::string::npos) << instructions;
}

}  // namespace
}  // namespace talvenmar::testing
