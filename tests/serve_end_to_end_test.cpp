// `talvenmar serve` run as a real process on a port the system picks, asked
// over real connections (a small Boost.Beast client that sends targets
// byte for byte, as written), then stopped with a signal; the log, the
// published tree and Go's verifier judge what it answered.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/signed_note.hpp"
#include "serve_support.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar::testing {
namespace {

class ServeEndToEnd : public ServeTest {};

// Concurrent writers on many connections: every receipt states the
// document's SHA-256 as sha256sum prints it, names a distinct record whose
// payload hash is the document's, and that record is in the log after the
// service ends; the final checkpoint covers every record.
TEST_F(ServeEndToEnd, EveryReceiptIsTheDocumentsAndIsInTheLog) {
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  constexpr int WRITERS = 8;
  constexpr int EACH = 6;
  std::vector<std::string> documents;
  for (int i = 0; i < WRITERS * EACH; ++i) {
    std::string bytes = "document " + std::to_string(i) + "\n";
    bytes += std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26));
    if (i % 5 == 0) bytes.push_back('\0');
    documents.push_back(bytes);
    write_file(scratch_.path() + "/doc" + std::to_string(i), bytes);
  }
  std::vector<Answer> answers(documents.size());
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < EACH; ++k) {
        const std::size_t i = static_cast<std::size_t>(w * EACH + k);
        answers[i] = post_document(port, documents[i], WRITE_TOKEN);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::string names;
  for (std::size_t i = 0; i < documents.size(); ++i) names += " doc" + std::to_string(i);
  const VerifierRun sums =
      run_command("cd " + shell_quote(scratch_.path()) + " && sha256sum" + names);
  ASSERT_EQ(sums.status, 0) << sums.output;
  const std::vector<std::string> lines = split_lines(sums.output);
  ASSERT_EQ(lines.size(), documents.size());

  std::set<std::uint64_t> ids;
  std::vector<json> receipts;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    ASSERT_EQ(answers[i].status, 201u) << answers[i].body;
    const json receipt = json::parse(answers[i].body);
    EXPECT_EQ(receipt["sha256"].get<std::string>(), lines[i].substr(0, 64));
    EXPECT_EQ(receipt["size"], documents[i].size());
    EXPECT_EQ(receipt["payload_hash"].get<std::string>(), lines[i].substr(0, 32));
    EXPECT_EQ(answers[i].field("location"),
              "/v1/records/" + std::to_string(receipt["record_id"].get<std::uint64_t>()));
    EXPECT_TRUE(ids.insert(receipt["record_id"].get<std::uint64_t>()).second);
    receipts.push_back(receipt);
  }
  const Answer found =
      get(port, "/v1/documents/" + receipts[3]["sha256"].get<std::string>(), READ_TOKEN);
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(json::parse(found.body)["records"][0]["record_id"], receipts[3]["record_id"]);

  ASSERT_EQ(server->finish(SIGTERM), 0) << server->err();
  const std::string log = log_bytes();
  for (const json& receipt : receipts) {
    const std::uint64_t id = receipt["record_id"];
    ASSERT_LE((id + 1) * RECORD_SIZE, log.size());
    RecordBytes bytes{};
    std::copy_n(log.data() + id * RECORD_SIZE, RECORD_SIZE, bytes.begin());
    const ChronicleRecord record = ChronicleRecord::decode(bytes);
    EXPECT_EQ(to_hex(record.payload_hash.data(), record.payload_hash.size()),
              receipt["payload_hash"].get<std::string>());
  }
  // The final checkpoint covers every record: the Go verifier reads it.
  if (!why_missing(go_verifier())) {
    const VerifierRun verdict = run_verifier({"tiles", verifier_key(), archive_});
    EXPECT_EQ(verdict.status, 0) << verdict.output;
    EXPECT_NE(verdict.output.find("size " + std::to_string(log.size() / RECORD_SIZE)),
              std::string::npos)
        << verdict.output;
  }
  // One access-log line per request, naming the token but never holding it.
  const std::string err = server->err();
  EXPECT_EQ(err.find(WRITE_TOKEN), std::string::npos);
  std::size_t posts = 0;
  for (const std::string& line : split_lines(err)) {
    if (line.empty() || line[0] != '{') continue;
    const json entry = json::parse(line);
    if (entry["route"] == "/v1/documents") {
      ++posts;
      EXPECT_EQ(entry["token"], "scanner");
      EXPECT_EQ(entry["status"], 201);
    }
  }
  EXPECT_EQ(posts, documents.size());
}

// What each token may do: 401 with a Bearer challenge without a valid
// token, 403 naming the missing scope for a reader's write, and nothing
// asked of the published tree and /healthz.
TEST_F(ServeEndToEnd, TokensAndScopesDecideWhatIsServed) {
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(post_document(port, "seed document", WRITE_TOKEN).status, 201u);
  const struct {
    const char* what;
    Request request;
    unsigned status;
    const char* challenge;  // part of WWW-Authenticate, "" for none
  } kCases[] = {
      {"no token", {.method = "POST", .target = "/v1/documents", .body = "x"}, 401, "Bearer"},
      {"unknown token",
       {.method = "POST", .target = "/v1/documents", .body = "x", .token = "guess"},
       401,
       "Bearer"},
      {"token in a Basic header",
       {.method = "POST",
        .target = "/v1/documents",
        .body = "x",
        .fields = {{"Authorization", "Basic d3JpdGVyLXNlY3JldC10b2tlbg=="}}},
       401,
       "Bearer"},
      {"reader writes",
       {.method = "POST", .target = "/v1/documents", .body = "x", .token = READ_TOKEN},
       403,
       "error=\"insufficient_scope\""},
      {"reader reads", {.target = "/v1/records/1", .token = READ_TOKEN}, 200, ""},
      {"writer reads", {.target = "/v1/status", .token = WRITE_TOKEN}, 200, ""},
      {"anonymous read", {.target = "/v1/records/1"}, 401, "Bearer"},
      {"anonymous metrics", {.target = "/metrics"}, 401, "Bearer"},
      {"reader's metrics", {.target = "/metrics", .token = READ_TOKEN}, 200, ""},
      {"anonymous checkpoint", {.target = "/checkpoint"}, 200, ""},
      {"anonymous health", {.target = "/healthz"}, 200, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Answer answer = ask(port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (*c.challenge != '\0') {
      EXPECT_NE(answer.field("www-authenticate").find(c.challenge), std::string::npos)
          << answer.field("www-authenticate");
    }
  }
  // Nothing but the first document was recorded, and the figures say so.
  EXPECT_EQ(log_bytes().size(), 2 * RECORD_SIZE);
  const std::string metrics = get(port, "/metrics", READ_TOKEN).body;
  for (const char* series :
       {"talvenmar_ingests_total 1\n", "talvenmar_commit_batch_size_count 1\n",
        "talvenmar_http_requests_total{route=\"/v1/documents\",status=\"401\"} 3\n",
        "talvenmar_http_requests_total{route=\"/v1/documents\",status=\"403\"} 1\n",
        "talvenmar_open_connections 1\n", "talvenmar_checkpoint_age_seconds "}) {
    EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
  }
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// The refusals to start, with status 2 and nothing served.
TEST_F(ServeEndToEnd, UnsafeConfigurationsAreRefusedAtStart) {
  const std::string loose = scratch_.path() + "/loose-tokens";
  write_file(loose, token_line(WRITE_TOKEN, "write", "w"));
  ::chmod(loose.c_str(), 0644);
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {"no tokens and no --open", {"--listen", "127.0.0.1:0"}, "serving needs a tokens file"},
      {"--open beyond loopback",
       {"--listen", "0.0.0.0:0", "--open"},
       "--open is refused on \"0.0.0.0:0\", which is not a loopback address"},
      {"beyond loopback without TLS",
       {"--listen", "0.0.0.0:0", "--tokens", tokens_path_},
       "which is not a loopback address, needs TLS"},
      {"tokens file others may read",
       {"--listen", "127.0.0.1:0", "--tokens", loose},
       "may be read or written by others than its owner"},
      {"not an address", {"--listen", "somewhere", "--open"}, "invalid listen address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ServeProcess server(scratch_.path(), c.args, env());
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(server.finish(0), 2);
    EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
  }
}

// The published tree as tile clients read it, and nothing else of the
// directory however the path is spelled.
TEST_F(ServeEndToEnd, PublishedTreeIsServedAndNoOtherFile) {
  auto server = start({}, {{"TALVENMAR_CHECKPOINT_INTERVAL_MS", "1"}});
  const int port = server->port();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 300; i += 50) {
    // Batches of 50 on one connection each keep the test short.
    std::vector<std::thread> writers;
    for (int k = 0; k < 50; ++k) {
      writers.emplace_back([&, i, k] {
        post_document(port, "tile document " + std::to_string(i + k), WRITE_TOKEN);
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  // The checkpoint follows the last commit within the interval.
  Answer checkpoint;
  ASSERT_TRUE(wait_until([&] {
    checkpoint = get(port, "/checkpoint");
    return checkpoint.status == 200u && split_lines(checkpoint.body).at(1) == "301";
  })) << checkpoint.body;
  EXPECT_EQ(checkpoint.field("access-control-allow-origin"), "*");
  EXPECT_NE(checkpoint.field("cache-control").find("max-age="), std::string::npos);
  // 301 records: one full level-0 tile and a partial one of 45.
  const Answer full = get(port, "/tile/0/000");
  ASSERT_EQ(full.status, 200u) << full.body;
  EXPECT_EQ(full.body.size(), 256u * 32u);
  EXPECT_EQ(full.field("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(get(port, "/tile/entries/000").status, 200u);
  EXPECT_EQ(get(port, "/tile/0/001.p/45").status, 200u);

  const std::string private_files[] = {read_file(archive_ + "/chronicle_25yr.log"),
                                       read_file(archive_ + "/tree.hashes"),
                                       read_file(archive_ + "/dedup_store.bin")};
  const char* PATHS[] = {
      "/chronicle_25yr.log",
      "/tree.hashes",
      "/dedup_store.bin",
      "/checkpoint.lock",
      "/tile/../chronicle_25yr.log",
      "/tile/0/../../tree.hashes",
      "/tile/%2e%2e/dedup_store.bin",
      "/tile/%2E%2E/chronicle_25yr.log",
      "/%2e%2e/archive/tree.hashes",
      "//checkpoint",
      "/tile//0/000",
      "/tile/0//000",
      "/tile/0/000/",
      "/tile/0/./000",
      "/tile/00/000",
      "/tile/0/0",
      "/tile/0/x000/000",
      "/tile/0/001.p/256",
      "/tile/0/001.p/045",
      "/tile/64/000",
      "/tile/entries/../../tree.hashes",
      "/tile/entries/001.p/0",
      "/tile/8/0/000",
      "/checkpoint/",
      "/checkpoint%00",
      "/tile/0/000%2f..%2f..%2ftree.hashes",
  };
  for (const char* path : PATHS) {
    SCOPED_TRACE(path);
    const Answer answer = get(port, path, READ_TOKEN);
    EXPECT_EQ(answer.status, 404u);
    for (const std::string& secret : private_files) {
      EXPECT_EQ(answer.body.find(secret.substr(0, 64)), std::string::npos);
    }
  }
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// Go's verifier and README's auditor, pointed at the service's URL, check
// the published tree and a served proof; a served consistency proof extends an older
// checkpoint.
TEST_F(ServeEndToEnd, GoVerifierChecksTheServedTreeAndProofs) {
  TALVENMAR_REQUIRE_TOOL(go_verifier());
  auto server = start({}, {{"TALVENMAR_CHECKPOINT_INTERVAL_MS", "1"}});
  const int port = server->port();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(post_document(port, "verified " + std::to_string(i), WRITE_TOKEN).status, 201u);
  }
  const std::string old_checkpoint = get(port, "/checkpoint").body;
  write_file(scratch_.path() + "/old-checkpoint", old_checkpoint);
  for (int i = 20; i < 30; ++i) {
    ASSERT_EQ(post_document(port, "verified " + std::to_string(i), WRITE_TOKEN).status, 201u);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const VerifierRun tiles = run_verifier({"tiles", verifier_key(), url});
  EXPECT_EQ(tiles.status, 0) << tiles.output;

  // README's auditor, built from README.md, pointed at the service's URL
  // with the checkpoint kept from before the last ten documents.
  if (!why_missing(go_build())) {
    const std::string readme = read_file(TALVENMAR_README);
    const std::size_t start = readme.find("```go\n// audit ");
    ASSERT_NE(start, std::string::npos) << "README.md has no auditor's program";
    const std::size_t code = start + std::string("```go\n").size();
    const std::string work = scratch_.path() + "/audit";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    write_file(work + "/audit.go", readme.substr(code, readme.find("```\n", code) - code));
    const VerifierRun built =
        run_command("cd " + shell_quote(work) + " && " + TALVENMAR_GO_BUILD + " -o audit audit.go");
    ASSERT_EQ(built.status, 0) << built.output;
    const std::string kept = scratch_.path() + "/kept";
    write_file(kept, old_checkpoint);
    const VerifierRun audited =
        run_command(shell_quote(work + "/audit") + " " + shell_quote(verifier_key()) + " " +
                    shell_quote(url) + " " + shell_quote(kept));
    EXPECT_EQ(audited.status, 0) << audited.output;
  }

  const Answer proof = get(port, "/v1/records/7/proof", READ_TOKEN);
  ASSERT_EQ(proof.status, 200u) << proof.body;
  write_file(scratch_.path() + "/proof", proof.body);
  write_file(scratch_.path() + "/document", "verified 6");
  const VerifierRun standalone = run_verifier(
      {"standalone", verifier_key(), scratch_.path() + "/proof", scratch_.path() + "/document"});
  EXPECT_EQ(standalone.status, 0) << standalone.output;

  const std::string old_size = split_lines(old_checkpoint).at(1);
  const Answer witness = get(port, "/v1/consistency?old=" + old_size, READ_TOKEN);
  ASSERT_EQ(witness.status, 200u) << witness.body;
  write_file(scratch_.path() + "/witness", witness.body);
  const VerifierRun extends =
      run_verifier({"consistency", verifier_key(), scratch_.path() + "/old-checkpoint",
                    scratch_.path() + "/witness"});
  EXPECT_EQ(extends.status, 0) << extends.output;
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// Failures answered as HTTP, with nothing recorded for a refused document.
TEST_F(ServeEndToEnd, LimitsAndUnknownsAreAnsweredWithTheirStatus) {
  auto server = start({}, {{"TALVENMAR_MAX_DOCUMENT_BYTES", "1000"}});
  const int port = server->port();
  ASSERT_NE(port, 0);
  const std::size_t before = log_bytes().size();
  const struct {
    const char* what;
    Request request;
    unsigned status;
  } kCases[] = {
      {"a document at the limit",
       {.method = "POST",
        .target = "/v1/documents",
        .body = std::string(1000, 'a'),
        .token = WRITE_TOKEN},
       201},
      {"a document one byte over, by its length",
       {.method = "POST",
        .target = "/v1/documents",
        .body = std::string(1001, 'b'),
        .token = WRITE_TOKEN},
       413},
      {"a chunked document over the limit",
       {.method = "POST",
        .target = "/v1/documents",
        .body = std::string(5000, 'c'),
        .token = WRITE_TOKEN,
        .chunked = true},
       413},
      {"a header over 16 KiB",
       {.target = "/healthz", .fields = {{"X-Padding", std::string(17000, 'p')}}},
       431},
      {"a record beyond the log", {.target = "/v1/records/99", .token = READ_TOKEN}, 404},
      {"a proof beyond the log", {.target = "/v1/records/99/proof", .token = READ_TOKEN}, 404},
      {"a document never recorded",
       {.target = "/v1/documents/" + std::string(64, 'a'), .token = READ_TOKEN},
       404},
      {"an old size that is no number",
       {.target = "/v1/consistency?old=ten", .token = READ_TOKEN},
       400},
      {"an old size beyond the log",
       {.target = "/v1/consistency?old=50", .token = READ_TOKEN},
       400},
      {"a page over the largest",
       {.target = "/v1/documents/" + std::string(64, '0') + "?limit=1001", .token = READ_TOKEN},
       400},
      {"GET of the documents", {.target = "/v1/documents", .token = READ_TOKEN}, 405},
      {"an unknown path", {.target = "/v2/anything", .token = READ_TOKEN}, 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Answer answer = ask(port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Every answer is a JSON object: the failure's text, or an empty page.
    const json body = json::parse(answer.body);
    if (c.status >= 400) {
      EXPECT_TRUE(body.contains("error") || body["total"] == 0) << answer.body;
    }
  }
  // Only the document at the limit was recorded.
  EXPECT_EQ(log_bytes().size(), before + RECORD_SIZE);
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// SIGTERM answers what was accepted and publishes the final checkpoint even
// when the interval would have waited a minute; SIGINT ends it the same way.
TEST_F(ServeEndToEnd, SignalsPublishTheFinalCheckpointAndExitZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto server = start({}, {{"TALVENMAR_CHECKPOINT_INTERVAL_MS", "60000"}});
    const int port = server->port();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(
          post_document(port, "late " + std::to_string(signal) + std::to_string(i), WRITE_TOKEN)
              .status,
          201u);
    }
    EXPECT_EQ(server->finish(signal), 0) << server->err();
    const std::uint64_t records = log_bytes().size() / RECORD_SIZE;
    const std::vector<std::string> checkpoint = split_lines(read_file(archive_ + "/checkpoint"));
    ASSERT_GE(checkpoint.size(), 2u);
    EXPECT_EQ(checkpoint[1], std::to_string(records));
  }
}

// TLS with a certificate made by a certificate authority of the test's own:
// an address beyond loopback is served once TLS and tokens are both set, a
// client that trusts the authority records a document and reads the tree,
// Go's verifier checks it over HTTPS, and a client that does not trust it
// gets nothing.
TEST_F(ServeEndToEnd, TlsServesClientsThatTrustTheCertificate) {
  const std::string dir = scratch_.path();
  const std::string q = shell_quote(dir);
  const VerifierRun made = run_command(
      "(cd " + q +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
      " -out ca.pem -days 2 -subj /CN=serve-test-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
      " -out server.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile san)");
  ASSERT_EQ(made.status, 0) << made.output;
  ServeProcess server(dir,
                      {"--listen", "0.0.0.0:0", "--tokens", tokens_path_, "--tls-cert",
                       dir + "/server.pem", "--tls-key", dir + "/server.key"},
                      env());
  const int port = server.port();
  ASSERT_NE(port, 0) << server.err();
  EXPECT_NE(server.err().find("listening on https://0.0.0.0:"), std::string::npos);
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  write_file(dir + "/document", "sent over TLS");
  const VerifierRun posted =
      run_command("curl -sS --cacert " + shell_quote(dir + "/ca.pem") +
                  " -H 'Authorization: Bearer " + WRITE_TOKEN + "' --data-binary @" +
                  shell_quote(dir + "/document") + " " + url + "/v1/documents");
  ASSERT_EQ(posted.status, 0) << posted.output;
  EXPECT_EQ(json::parse(posted.output)["sha256"],
            to_hex(sha256("sent over TLS").data(), DIGEST_SIZE));
  const VerifierRun untrusted = run_command("curl -sS " + url + "/checkpoint");
  EXPECT_NE(untrusted.status, 0) << untrusted.output;
  if (!why_missing(go_verifier())) {
    const VerifierRun tiles = run_command("SSL_CERT_FILE=" + shell_quote(dir + "/ca.pem") + " " +
                                          shell_quote(TALVENMAR_TLOG_VERIFIER) + " tiles " +
                                          shell_quote(verifier_key()) + " " + url);
    EXPECT_EQ(tiles.status, 0) << tiles.output;
  }
  EXPECT_EQ(server.finish(SIGTERM), 0) << server.err();
}

// SIGHUP reads the tokens file again: a token added is taken, one removed
// is refused, and a file that may no longer be used leaves the tokens in
// force with a warning.
TEST_F(ServeEndToEnd, HangupReadsTheTokensFileAgain) {
  write_file(tokens_path_, token_line(READ_TOKEN, "read", "auditor"));
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(post_document(port, "before", WRITE_TOKEN).status, 401u);

  write_file(tokens_path_, token_line(WRITE_TOKEN, "write", "scanner"));
  ::kill(server->pid(), SIGHUP);
  EXPECT_TRUE(wait_until([&] { return post_document(port, "after", WRITE_TOKEN).status == 201u; }));
  EXPECT_EQ(get(port, "/v1/status", READ_TOKEN).status, 401u);

  ::chmod(tokens_path_.c_str(), 0644);
  ::kill(server->pid(), SIGHUP);
  EXPECT_TRUE(wait_until([&] {
    return server->err().find("the tokens in force stay") != std::string::npos;
  })) << server->err();
  EXPECT_EQ(post_document(port, "still", WRITE_TOKEN).status, 201u);
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// Clients that send their headers a byte at a time hold no worker: a normal
// request is answered while they are all still connected.
TEST_F(ServeEndToEnd, SlowClientsDoNotHoldOthersUp) {
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> slow;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port));
  for (int i = 0; i < 200; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    socket->connect(endpoint);
    asio::write(*socket, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHo")));
    slow.push_back(std::move(socket));
  }
  const Answer answer = get(port, "/v1/status", READ_TOKEN);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  // They are still connected: the rest of a header is still read.
  asio::write(*slow.front(), asio::buffer(std::string("st: x\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(*slow.front(), buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// One JSON-RPC message to /mcp, as the SDK's client sends it.
Answer mcp(int port, const std::string& body, const std::string& session, const std::string& token,
           std::vector<std::pair<std::string, std::string>> fields = {}) {
  fields.emplace_back("Accept", "application/json, text/event-stream");
  fields.emplace_back("Content-Type", "application/json");
  if (!session.empty()) fields.emplace_back("Mcp-Session-Id", session);
  return ask(port,
             {.method = "POST", .target = "/mcp", .body = body, .token = token, .fields = fields});
}

std::string mcp_session(int port, const std::string& token) {
  const Answer answer = mcp(port,
                            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                            R"("protocolVersion":"2025-11-25","capabilities":{},)"
                            R"("clientInfo":{"name":"test","version":"1"}}})",
                            "", token);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return answer.field("mcp-session-id");
}

std::string mcp_ingest(const std::string& payload, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"archive_ingest","arguments":{"payload":)" +
         json(payload).dump() + "}}}";
}

// A write that fails (here: beyond the file size limit) refuses every later
// write with 503, and once the accepted work is answered the service ends
// with status 1; every document answered 201 is in the log.
TEST_F(ServeEndToEnd, FailedWriteRefusesWritesAndEndsWithStatusOne) {
  ServeProcess server(scratch_.path(), {"--listen", "127.0.0.1:0", "--tokens", tokens_path_}, env(),
                      {.file_size_limit = rlim_t{16384}});
  const int port = server.port();
  ASSERT_NE(port, 0) << server.err();
  std::vector<json> receipts;
  Answer refused;
  for (int i = 0; i < 1000 && refused.status == 0; ++i) {
    const Answer answer = post_document(port, "filling " + std::to_string(i), WRITE_TOKEN);
    if (answer.status == 201u) {
      receipts.push_back(json::parse(answer.body));
    } else {
      refused = answer;
    }
  }
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_FALSE(receipts.empty());
  EXPECT_EQ(server.finish(0), 1) << server.err();
  const std::string log = log_bytes();
  for (const json& receipt : receipts) {
    const std::uint64_t id = receipt["record_id"];
    ASSERT_LE((id + 1) * RECORD_SIZE, log.size());
  }
}

// A full file system: 507 for the documents that do not fit, nothing of
// them recorded, every document answered 201 readable from the log, and the
// service goes on serving (it is not a failed flush).
TEST_F(ServeEndToEnd, FullDiskIsAnswered507AndLosesNothingAnswered) {
  ServeProcess server(scratch_.path(), {"--listen", "127.0.0.1:0", "--tokens", tokens_path_}, env(),
                      {.tmpfs_at = archive_, .tmpfs_options = "size=192k,mode=0700"});
  const int port = server.port();
  if (port == 0 && server.finish(0) == 77) {
    if (all_checks_required()) FAIL() << server.err();
    GTEST_SKIP() << server.err();
  }
  ASSERT_NE(port, 0) << server.err();
  std::vector<json> receipts;
  Answer full;
  for (int i = 0; i < 20000 && full.status == 0; ++i) {
    const Answer answer = post_document(port, "crowding " + std::to_string(i), WRITE_TOKEN);
    if (answer.status == 201u) {
      receipts.push_back(json::parse(answer.body));
    } else {
      full = answer;
    }
  }
  ASSERT_EQ(full.status, 507u) << full.body;
  EXPECT_FALSE(receipts.empty());
  EXPECT_EQ(get(port, "/healthz").status, 200u);
  // An agent's ingest meets the same full disk: its tool result says so,
  // inside a 200.
  const std::string session = mcp_session(port, WRITE_TOKEN);
  const Answer agent = mcp(port, mcp_ingest("crowding as an agent", 1), session, WRITE_TOKEN);
  EXPECT_EQ(agent.status, 200u);
  EXPECT_TRUE(json::parse(agent.body)["result"]["isError"].get<bool>()) << agent.body;
  // The log lives in the service's own mount: it is read through the service.
  for (const json& receipt : receipts) {
    const Answer record = get(port, "/v1/records/" + receipt["record_id"].dump(), READ_TOKEN);
    ASSERT_EQ(record.status, 200u) << record.body;
    EXPECT_EQ(json::parse(record.body)["payload_hash"], receipt["payload_hash"]);
  }
  const Answer beyond = get(port, "/v1/records/" + std::to_string(receipts.size() + 1), READ_TOKEN);
  EXPECT_EQ(beyond.status, 404u) << beyond.body;
  EXPECT_EQ(server.finish(SIGTERM), 0) << server.err();
}

// The agent bridge over HTTP: tokens and scopes as for the documents API,
// its ingests recorded through the one commit queue beside the documents
// posted at the same time, each answered with a distinct record that is in
// the log.
TEST_F(ServeEndToEnd, McpIngestsShareTheCommitQueueWithDocuments) {
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  const std::string reader = mcp_session(port, READ_TOKEN);
  const Answer tools =
      mcp(port, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", reader, READ_TOKEN);
  ASSERT_EQ(tools.status, 200u) << tools.body;
  EXPECT_NE(tools.body.find("\"archive_ingest\""), std::string::npos);
  const Answer refused = mcp(port, mcp_ingest("x", 2), reader, READ_TOKEN);
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_NE(refused.field("www-authenticate").find("insufficient_scope"), std::string::npos);
  EXPECT_EQ(mcp(port, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", reader, "guess").status, 401u);

  const std::string writer = mcp_session(port, WRITE_TOKEN);
  constexpr int EACH = 12;
  std::vector<Answer> agents(EACH);
  std::vector<Answer> documents(EACH);
  std::vector<std::thread> clients;
  for (int i = 0; i < EACH; ++i) {
    clients.emplace_back([&, i] {
      agents[i] = mcp(port, mcp_ingest("agent " + std::to_string(i), 10 + i), writer, WRITE_TOKEN);
    });
    clients.emplace_back(
        [&, i] { documents[i] = post_document(port, "poster " + std::to_string(i), WRITE_TOKEN); });
  }
  for (std::thread& client : clients) client.join();
  std::set<std::uint64_t> ids;
  for (int i = 0; i < EACH; ++i) {
    ASSERT_EQ(agents[i].status, 200u) << agents[i].body;
    const json answer = json::parse(agents[i].body);
    EXPECT_EQ(answer["id"], 10 + i);
    ids.insert(answer["result"]["structuredContent"]["record_id"].get<std::uint64_t>());
    ASSERT_EQ(documents[i].status, 201u) << documents[i].body;
    ids.insert(json::parse(documents[i].body)["record_id"].get<std::uint64_t>());
  }
  EXPECT_EQ(ids.size(), 2u * EACH);
  EXPECT_LE((*ids.rbegin() + 1) * RECORD_SIZE, log_bytes().size());
  const std::string metrics = get(port, "/metrics", READ_TOKEN).body;
  EXPECT_NE(metrics.find("talvenmar_ingests_total " + std::to_string(2 * EACH) + "\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("talvenmar_mcp_sessions 2\n"), std::string::npos) << metrics;
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// What a browser may do: its own origin (the listen address's, localhost
// for a loopback one) and those allowed are served with CORS fields that
// expose the session; any other origin is refused, as is GET, a body over
// the bridge's longest line and an ended session.
TEST_F(ServeEndToEnd, McpOriginsSessionsAndLimits) {
  auto server =
      start({"--allow-origin", "https://app.example.org"}, {{"TALVENMAR_MAX_LINE_BYTES", "4096"}});
  const int port = server->port();
  ASSERT_NE(port, 0);
  const std::string session = mcp_session(port, READ_TOKEN);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string own = "http://localhost:" + std::to_string(port);
  const struct {
    const char* what;
    std::string origin;
    unsigned status;
  } kOrigins[] = {
      {"no Origin", "", 200},
      {"localhost on the port", own, 200},
      {"the address itself", "http://127.0.0.1:" + std::to_string(port), 200},
      {"an allowed origin", "https://app.example.org", 200},
      {"another port", "http://localhost:1", 403},
      {"a rebinding name", "http://evil.example.com:" + std::to_string(port), 403},
  };
  for (const auto& c : kOrigins) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.origin.empty()) fields.emplace_back("Origin", c.origin);
    const Answer answer = mcp(port, ping, session, READ_TOKEN, fields);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200 && !c.origin.empty()) {
      EXPECT_EQ(answer.field("access-control-allow-origin"), c.origin);
      EXPECT_EQ(answer.field("access-control-expose-headers"), "Mcp-Session-Id");
    }
  }
  const Answer preflight =
      ask(port, {.method = "OPTIONS", .target = "/mcp", .fields = {{"Origin", own}}});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.field("access-control-allow-origin"), own);
  EXPECT_NE(preflight.field("access-control-allow-headers").find("Mcp-Session-Id"),
            std::string::npos);
  EXPECT_EQ(ask(port, {.method = "OPTIONS",
                       .target = "/mcp",
                       .fields = {{"Origin", "http://evil.example.com"}}})
                .status,
            403u);

  const Answer stream = get(port, "/mcp", READ_TOKEN);
  EXPECT_EQ(stream.status, 405u);
  EXPECT_EQ(stream.field("allow"), "POST, DELETE, OPTIONS");
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" +
                          std::string(4096, 'x') + "\"}}";
  EXPECT_EQ(mcp(port, big, session, READ_TOKEN).status, 413u);

  const Answer ended = ask(port, {.method = "DELETE",
                                  .target = "/mcp",
                                  .token = READ_TOKEN,
                                  .fields = {{"Mcp-Session-Id", session}}});
  EXPECT_EQ(ended.status, 200u) << ended.body;
  const Answer gone = mcp(port, ping, session, READ_TOKEN);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_NE(gone.body.find("-32001"), std::string::npos) << gone.body;
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

// Readiness for a service manager: READY=1 arrives on the NOTIFY_SOCKET
// datagram socket only once the port answers, STOPPING=1 once a signal
// starts the end.
TEST_F(ServeEndToEnd, ReadinessIsToldOnceThePortAnswers) {
  const std::string socket_path = scratch_.path() + "/notify";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const struct timeval patience = {60, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto receive = [&] {
    char buffer[256];
    const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
    return got < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(got));
  };

  ServeProcess server(scratch_.path(), {"--listen", "127.0.0.1:0", "--tokens", tokens_path_},
                      env({{"NOTIFY_SOCKET", socket_path}}));
  EXPECT_EQ(receive(), "READY=1");
  // Told ready: the address is printed and answers at once.
  const std::string err = server.err();
  const std::size_t at = err.find("listening on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const int port = std::stoi(err.substr(err.find(':', at + 20) + 1));
  EXPECT_EQ(get(port, "/healthz").status, 200u);
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(server.finish(0), 0);
  ::close(sock);
}

// The resident memory of process `pid`, in bytes (VmRSS).
std::uint64_t resident_bytes(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

// 10,000 keep-alive connections, each of which has had one request
// answered, held idle by a separate client process: the service keeps them
// all within 8 KiB of its own memory each (the bound README states), and
// still answers a new client at once.
TEST_F(ServeEndToEnd, TenThousandIdleConnectionsStayWithinTheirMemoryBound) {
#ifdef TALVENMAR_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the resident size";
#endif
  constexpr int CONNECTIONS = 10000;
  constexpr std::uint64_t BYTES_EACH = 8192;
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < CONNECTIONS + 200) {
    if (all_checks_required()) FAIL() << "the hard limit on open files is " << limit.rlim_max;
    GTEST_SKIP() << "the hard limit on open files (" << limit.rlim_max << ") is below "
                 << CONNECTIONS + 200;
  }
  auto server = start();
  const int port = server->port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(get(port, "/healthz").status, 200u);
  const std::uint64_t before = resident_bytes(server->pid());

  // The client: connects, asks, keeps every connection open until its
  // input closes; tells the parent how many were answered.
  int told[2];
  int hold[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(told[0]);
    ::close(hold[1]);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char request[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < CONNECTIONS; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
        break;
      }
      char buffer[512];
      std::size_t got = 0;
      while (got < sizeof buffer) {
        const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (std::string_view(buffer, got).find("\"ok\"}") != std::string_view::npos) break;
      }
      if (std::string_view(buffer, got).find("\"ok\"}") == std::string_view::npos) break;
      ++answered;
    }
    static_cast<void>(::write(told[1], &answered, sizeof answered));
    char end;
    static_cast<void>(::read(hold[0], &end, 1));
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(hold[0]);
  int answered = 0;
  ASSERT_EQ(::read(told[0], &answered, sizeof answered), static_cast<ssize_t>(sizeof answered));
  EXPECT_EQ(answered, CONNECTIONS);

  const Answer fresh = get(port, "/metrics", READ_TOKEN);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_NE(fresh.body.find("talvenmar_open_connections " + std::to_string(CONNECTIONS + 1)),
            std::string::npos)
      << fresh.body;
  const std::uint64_t after = resident_bytes(server->pid());
  EXPECT_LT(after, before + CONNECTIONS * BYTES_EACH)
      << "before " << before << " bytes, after " << after;
  std::cout << "[ memory   ] " << (after - std::min(after, before)) / CONNECTIONS
            << " bytes of resident memory per idle connection\n";

  ::close(hold[1]);
  ::waitpid(client, nullptr, 0);
  ::close(told[0]);
  EXPECT_EQ(server->finish(SIGTERM), 0);
}

}  // namespace
}  // namespace talvenmar::testing
