// talvenmar through the built program: its frame (help, version, usage
// errors and exit statuses), `key`, and `check` on standalone proofs of an
// archive's records (from talvenmar-archive's archive_prove and the
// standalone writer), good and altered one byte at a time, against Go's
// sumdb/tlog and sumdb/note (tests/tlog_verifier); `rekey` and `publish`,
// whose results Go reads from the directory and over HTTP; `add` and `find`.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive_engine.hpp"
#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "bridge/agent_bridge.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "chronicle/content_dedup.hpp"
#include "chronicle/dedup_store_file.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/transparency_log.hpp"
#include "talvenmar/program.hpp"
#include "talvenmar/report.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every end-to-end case goes through here. The built binary runs as a child with these arguments,
// these environment entries and this text on standard input. It is killed after 120 seconds, so a
// command that hangs cannot hold up the suite.
RunResult talvenmar(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    std::string input = "") {
  RunOptions options;
  options.executable = TALVENMAR_PEOPLE_BINARY;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  options.kill_after_seconds = 120;
  return run_program(options);
}

// Derives the expected verifier key independently of the program, so tests can compare what
// talvenmar prints against it. The seed string goes through log_key_seed, then NoteSigner under
// the identity's origin. LogIdentity{} yields the public default seed and origin, as the key
// test's warning shows.
std::string verifier_key_of(const LogIdentity& identity) {
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  return NoteSigner(identity.origin, seed).verifier_key();
}

// Checks that each spelling of help gives the same text at the top level, per command and per
// group. Then checks that every usage error has the same shape: status 2, nothing on standard
// output, and the message followed by a pointer to the right help.
TEST(TalvenmarProgram, HelpVersionAndUsageErrors) {
  const RunResult version = talvenmar({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line is compared whole, so any change to its format fails here.
  EXPECT_EQ(version.out, std::string("talvenmar ") + TALVENMAR_VERSION + "\n");

  const RunResult help = talvenmar({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the first line of the help is pinned, so the help body can change without breaking the
  // test.
  EXPECT_TRUE(help.out.starts_with("Usage: talvenmar [OPTIONS] COMMAND\n")) << help.out;
  EXPECT_EQ(talvenmar({"-h"}).out, help.out);
  EXPECT_EQ(talvenmar({"help"}).out, help.out);
  const RunResult check_help = talvenmar({"help", "check"});
  EXPECT_EQ(check_help.status, 0);
  EXPECT_TRUE(check_help.out.starts_with(
      "Usage: talvenmar check [OPTIONS] (--key VERIFIER_KEY | --key-file FILE) PROOF\n"))
      << check_help.out;
  EXPECT_EQ(talvenmar({"check", "--help"}).out, check_help.out);
  EXPECT_EQ(talvenmar({"key", "-h"}).out, talvenmar({"help", "key"}).out);
  // A group of commands has help at every level.
  const RunResult qr_help = talvenmar({"qr", "--help"});
  EXPECT_EQ(qr_help.status, 0);
  EXPECT_TRUE(qr_help.out.starts_with("Usage: talvenmar qr [OPTIONS] COMMAND\n")) << qr_help.out;
  // The qr group's help must list the send subcommand, indented by two spaces on a line of its
  // own.
  EXPECT_NE(qr_help.out.find("\n  send "), std::string::npos) << qr_help.out;
  EXPECT_EQ(talvenmar({"help", "qr"}).out, qr_help.out);
  const RunResult send_help = talvenmar({"help", "qr", "send"});
  EXPECT_TRUE(send_help.out.starts_with("Usage: talvenmar qr send [OPTIONS] --output DIR FILE\n"))
      << send_help.out;
  EXPECT_EQ(talvenmar({"qr", "send", "-h"}).out, send_help.out);
  EXPECT_TRUE(talvenmar({"qr", "receive", "--help"})
                  .out.starts_with("Usage: talvenmar qr receive [OPTIONS] PICTURE...\n"));

  // Each message names the level where parsing stopped: a qr error points at 'talvenmar qr --help'
  // and an option error at the command's own help. Misspellings get a "did you mean" suggestion.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } errors[] = {
      {{},
       "talvenmar: a command is required (add, find, check, key, prove, checkpoint, consistency, "
       "status, verify, publish, rekey, serve, qr, help)\nTry 'talvenmar --help' for more "
       "information.\n"},
      {{"qr"},
       "talvenmar: a command is required (send, receive)\nTry 'talvenmar qr --help' for more "
       "information.\n"},
      {{"qr", "recieve"},
       "talvenmar: unknown command 'recieve' for 'qr' (did you mean 'receive'?)\nTry 'talvenmar "
       "qr --help' for more information.\n"},
      {{"chek"},
       "talvenmar: unknown command 'chek' (did you mean 'check'?)\nTry 'talvenmar --help' for more "
       "information.\n"},
      {{"key", "--jsn"},
       "talvenmar: unknown option '--jsn' (did you mean '--json'?)\nTry 'talvenmar key --help' for "
       "more information.\n"},
      {{"check", "p.tlog-proof"},
       "talvenmar: one of '--key' and '--key-file' is required\nTry 'talvenmar check --help' for "
       "more information.\n"},
      {{"check", "--key", "k"},
       "talvenmar: missing PROOF\nTry 'talvenmar check --help' for more information.\n"},
      {{"key", "extra"},
       "talvenmar: unexpected argument 'extra'\nTry 'talvenmar key --help' for more "
       "information.\n"},
  };
  // The whole message is compared, suggestion and hint line included.
  for (const auto& c : errors) {
    SCOPED_TRACE(c.err);
    const RunResult run = talvenmar(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// The key is the one talvenmar-archive signs with: its settings as it reads
// them, the public default warned about.
TEST(TalvenmarProgram, KeyIsTheVerifierKeyOfTheSettings) {
  // With no seed or origin in the environment the default identity is used; the command still
  // succeeds but warns on standard error that the key is public.
  const RunResult by_default = talvenmar({"key"});
  EXPECT_EQ(by_default.status, 0);
  EXPECT_EQ(by_default.out, verifier_key_of(LogIdentity{}) + "\n");
  EXPECT_EQ(by_default.err,
            "talvenmar: warning: checkpoints are signed with the public default key, which anyone "
            "can use; set TALVENMAR_LOG_SIGNING_SEED\n");

  // Setting both variables gives a key of their own, and the warning disappears (err is exactly
  // empty below).
  const std::map<std::string, std::optional<std::string>> own = {
      {"TALVENMAR_LOG_SIGNING_SEED", "our own seed"}, {"TALVENMAR_LOG_ORIGIN", "example.org/log"}};
  const std::string key = verifier_key_of(LogIdentity{"our own seed", "example.org/log"});
  const RunResult text = talvenmar({"key"}, own);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, key + "\n");
  EXPECT_EQ(text.err, "");
  const RunResult as_json = talvenmar({"key", "--json"}, own);
  // The JSON form has exactly these three members; public_default_key is false because a seed is
  // set.
  EXPECT_EQ(
      json::parse(as_json.out),
      json({{"verifier_key", key}, {"origin", "example.org/log"}, {"public_default_key", false}}));

  // An origin with a space is rejected before anything is printed: a usage error (2) whose message
  // names the variable. Only its prefix and that name are checked.
  const RunResult bad = talvenmar({"key"}, {{"TALVENMAR_LOG_ORIGIN", "a b"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("talvenmar: ")) << bad.err;
  EXPECT_NE(bad.err.find("TALVENMAR_LOG_ORIGIN"), std::string::npos) << bad.err;
}

// An archive of a few documents, their standalone proofs and Go's verifier.
class TalvenmarCheck : public ::testing::Test {
 protected:
  // Four ingested documents plus record 0 give an archive of 5 records. Hence the tree_size
  // DOCUMENTS + 1 expected throughout.
  static constexpr int DOCUMENTS = 4;

  // One agent-bridge session ingests the documents, then asks archive_prove for records 0 to 4.
  // Each answer's record bytes, its plain proof and a standalone proof are kept; the standalone
  // proof is rebuilt from the parsed proof with the record attached. The Go verifier must be
  // available or the tests do not run.
  void SetUp() override {
    TALVENMAR_REQUIRE_TOOL(go_verifier());
    key_ = verifier_key_of(LogIdentity{});
    RunOptions server;
    server.args = {"mcp"};
    // TMPDIR points into the test's scratch directory, so the bridge's temporary files stay inside
    // it.
    server.env["TMPDIR"] = tmp_.path();
    server.env["TALVENMAR_ARCHIVE_DIR"] = archive_.path();
    Session mcp(server);
    // The bridge announces itself with a ready line before taking requests. Reading it first keeps
    // each later exchange paired with its own reply.
    ASSERT_EQ(mcp.read_line(), READY_NOTIFICATION);
    // Ingest requests carry ids 1 to 4 and payloads "document 1\n" to "document 4\n"; each must
    // answer with a result, not an error.
    for (int i = 1; i <= DOCUMENTS; ++i) {
      const json reply = json::parse(mcp.exchange(json{
          {"id", i},
          {"method", "archive/ingest"},
          {"params", {{"payload", document(i)}}}}.dump()));
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
    }
    // The loop starts at 0 so the genesis record gets a proof too; prove requests use ids from 100
    // up.
    for (int i = 0; i <= DOCUMENTS; ++i) {
      const json reply = json::parse(mcp.exchange(
          json{{"jsonrpc", "2.0"},
               {"id", 100 + i},
               {"method", "tools/call"},
               {"params", {{"name", "archive_prove"}, {"arguments", {{"record_id", i}}}}}}
              .dump()));
      const json& result = reply["result"]["structuredContent"];
      ASSERT_TRUE(result.is_object()) << reply.dump();
      // The proof text is parsed to recover index, path and checkpoint note. The base64 record is
      // decoded and copied into a fixed-size RecordBytes.
      const RecordProof proof = parse_record_proof(result["proof"].get<std::string>());
      const std::string record = *decode_base64(result["record"].get<std::string>());
      RecordBytes bytes;
      std::copy(record.begin(), record.end(), bytes.begin());
      records_.push_back(bytes);
      plain_proofs_.push_back(result["proof"].get<std::string>());
      // standalone_proof_text adds the record as the proof's extra line. plain_proofs_ keeps
      // archive_prove's text without it, for the "no extra line" case.
      proofs_.push_back(
          standalone_proof_text(proof.index, bytes, proof.path, proof.checkpoint_note));
    }
    // The session must end with status 0, or the archive built here is not trusted by the tests.
    ASSERT_EQ(mcp.finish().status, 0);
  }

  // Record i's payload hash must equal the first 16 bytes of this text's SHA-256.
  static std::string document(int i) { return "document " + std::to_string(i) + "\n"; }

  // The proof of record 1 whose extra line is a byte short of a record.
  std::string short_extra() const {
    // Starts from record 1's standalone proof and drops the last byte of its extra data. That
    // leaves 63 bytes where a 64-byte record belongs, the exact count the check message reports.
    RecordProof proof = parse_record_proof(proofs_[1]);
    proof.extra->pop_back();
    return record_proof_text(proof);
  }

  // Writes into tmp_ under a fixed name, so a later save with the same name overwrites the earlier
  // file.
  std::string save(const std::string& name, const std::string& bytes) const {
    const std::string path = tmp_.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }

  // Ours and Go's verdicts on one proof (and document) under one key.
  struct Verdicts {
    // The exit status and streams of talvenmar check for one case.
    RunResult ours;
    // The Go verifier's run of the same case.
    VerifierRun go;
  };
  // Writes the proof once and hands the same file to both programs. Ours gets "check PROOF --key
  // KEY"; Go gets "standalone KEY PROOF". A document is saved too and added as --document for ours
  // and as a trailing argument for Go. Each call overwrites the previous case's files.
  Verdicts both(const std::string& proof, const std::string& key,
                const std::optional<std::string>& document = std::nullopt) const {
    const std::string proof_path = save("case.tlog-proof", proof);
    std::vector<std::string> args = {"check", proof_path, "--key", key};
    std::vector<std::string> go = {"standalone", key, proof_path};
    if (document) {
      const std::string path = save("case.document", *document);
      args.insert(args.end(), {"--document", path});
      go.push_back(path);
    }
    return {talvenmar(args), run_verifier(go)};
  }

  // Scratch directory for saved proofs, documents and outputs; separate from the archive, so
  // checks on it never touch the archive.
  ScratchDir tmp_;
  // The archive the bridge built in SetUp.
  ScratchDir archive_;
  // Verifier key of the public default identity, the one that signed the checkpoint.
  std::string key_;
  // Raw records indexed by record id, 0 to 4.
  std::vector<RecordBytes> records_;
  // archive_prove's proof texts, without the record line.
  std::vector<std::string> plain_proofs_;
  // Standalone proofs with the record as extra line, indexed like records_; prove must print
  // exactly these.
  std::vector<std::string> proofs_;
};

// prove, checkpoint and consistency on the archive: the same proofs as the
// bridge's, which Go checks standalone; a record that is not there or not the
// one signed gets status 1 and the reason, and no proof.
TEST_F(TalvenmarCheck, ProveCheckpointAndConsistencyFromTheArchive) {
  // With the default key, every command that reads the archive writes this warning to standard
  // error first, even when it succeeds.
  const std::string warning =
      "talvenmar: warning: checkpoints are signed with the public default key, which anyone can "
      "use; set TALVENMAR_LOG_SIGNING_SEED\n";
  // --archive goes before the command, as a global option.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--archive", archive_.path()});
    return talvenmar(args);
  };
  // prove must print, byte for byte, the standalone proof built from the bridge's answer, and Go
  // must accept it under the default key.
  for (int i = 0; i <= DOCUMENTS; ++i) {
    SCOPED_TRACE(i);
    const RunResult proved = run({"prove", std::to_string(i)});
    EXPECT_EQ(proved.status, 0) << proved.err;
    EXPECT_EQ(proved.out, proofs_[static_cast<std::size_t>(i)]);
    EXPECT_EQ(proved.err, warning);
    const VerifierRun go = run_verifier({"standalone", key_, save("p", proved.out)});
    EXPECT_EQ(go.status, 0) << go.output;
  }
  // --file: the latest record of the document's exact bytes.
  const RunResult by_file = run({"prove", "--file", save("document 2", document(2))});
  EXPECT_EQ(by_file.status, 0) << by_file.err;
  EXPECT_EQ(by_file.out, proofs_[2]);
  // A file that was never archived is a negative answer (1): no proof, the warning and a message
  // with the quoted path.
  const RunResult unknown = run({"prove", "--file", save("unknown", "not archived\n")});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, warning + "talvenmar: no record of " +
                             debug_quote(tmp_.path() + "/unknown") + " in the archive\n");
  // prove needs a record id or --file, but not both; either mistake is a usage error (2).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"prove"}, std::vector<std::string>{"prove", "1", "--file", "x"}}) {
    EXPECT_EQ(run(args).status, 2);
  }
  // With -o the proof goes to the file and standard output stays empty.
  const std::string out = tmp_.path() + "/record.tlog-proof";
  const RunResult to_file = run({"prove", "2", "-o", out});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_file(out), proofs_[2]);

  // checkpoint prints the archive's checkpoint file unchanged.
  const std::string note = read_file(archive_.path() + "/checkpoint");
  EXPECT_EQ(run({"checkpoint"}).out, note);
  const json checkpoint = json::parse(run({"checkpoint", "--json"}).out);
  EXPECT_EQ(checkpoint["checkpoint"], note);
  // The tree covers 5 records: DOCUMENTS plus the genesis record.
  EXPECT_EQ(checkpoint["tree_size"], DOCUMENTS + 1);
  EXPECT_EQ(checkpoint["origin"], LogIdentity{}.origin);
  EXPECT_EQ(checkpoint["verifier_key"], key_);
  // Consistency from an old tree of 2 records to the current one. The JSON witness_body must be
  // the very text the plain form prints.
  const RunResult consistency = run({"consistency", "2"});
  EXPECT_EQ(consistency.status, 0);
  const json witness = json::parse(run({"consistency", "2", "--json"}).out);
  EXPECT_EQ(witness["witness_body"], consistency.out);
  EXPECT_EQ(witness["old_size"], 2);
  EXPECT_EQ(witness["checkpoint"], note);

  // Ids run 0 to 4, so record 5 is one past the end. An old size of 6 is larger than the tree of
  // 5.
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } negative[] = {
      {{"prove", "5"}, "Record #5 is beyond the log of 5 records"},
      {{"consistency", "6"}, "Old size 6 is beyond the log of 5 records"},
  };
  // Each refusal is status 1 with nothing on standard output and the reason after the warning.
  for (const auto& c : negative) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, warning + "talvenmar: " + c.reason + "\n");
  }
  // Flips one bit in byte 12 of record 2 (offset 2 * RECORD_SIZE + 12) in the log itself. prove
  // must then refuse record 2 as differing from the signed checkpoint and name the log's path.
  const std::string log_path = archive_.path() + "/" + LOG_FILE_NAME;
  std::string log = read_file(log_path);
  log[2 * RECORD_SIZE + 12] ^= 0x01;
  write_file(log_path, log);
  const RunResult changed = run({"prove", "2", "-o", tmp_.path() + "/changed.tlog-proof"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, warning +
                             "talvenmar: Record #2 differs from the signed checkpoint at path " +
                             debug_quote(log_path) + "\n");
  // A refused prove leaves no output file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/changed.tlog-proof"));
  // The damage to record 2 does not stop prove for record 3, which still prints its original
  // proof.
  EXPECT_EQ(run({"prove", "3"}).out, proofs_[3]);
}

// status: one fact per line, the same facts as JSON; a checkpoint that does
// not open under the configured key is a negative verdict that says why.
TEST_F(TalvenmarCheck, StatusTellsTheArchivesState) {
  // Reads the archive's status in text and JSON. Then checks the answer under a seed that does not
  // match the checkpoint, and the answer for a directory that does not exist.
  const RunResult text = talvenmar({"--archive", archive_.path(), "status"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string note = read_file(archive_.path() + "/checkpoint");
  // The checkpoint note has the size line "5" followed by the root hash line. A 32-byte hash in
  // base64 is 44 characters, so that many characters after "\n5\n" are the root.
  const std::string root = note.substr(note.find("\n5\n") + 3, 44);
  // Each fact must appear as its own "name value" line; their order is not checked.
  for (const std::string& fact :
       {"archive " + archive_.path(), std::string("records 5"), std::string("tree_size 5"),
        "root_hash " + root, "verifier_key " + key_, std::string("public_default_key yes")}) {
    EXPECT_NE(text.out.find(fact + "\n"), std::string::npos) << fact << "\n" << text.out;
  }
  const json object =
      json::parse(talvenmar({"--archive", archive_.path(), "status", "--json"}).out);
  EXPECT_EQ(object["records"], 5);
  EXPECT_EQ(object["tree_size"], 5);
  EXPECT_EQ(object["root_hash"], root);
  EXPECT_EQ(object["public_default_key"], true);
  EXPECT_EQ(object["verifier_key"], key_);
  // The private bytes include the log of five records, so they exceed 5 * RECORD_SIZE. The
  // published bytes include more than the checkpoint note alone.
  EXPECT_GT(object["private_bytes"].get<std::uint64_t>(), 5u * RECORD_SIZE);
  EXPECT_GT(object["published_bytes"].get<std::uint64_t>(), note.size());
  EXPECT_TRUE(object["timestamp"].is_number_unsigned());

  // Under another seed the checkpoint does not open: status 1, no tree facts, and a
  // checkpoint_problem that says why. public_default_key is false because a seed is set.
  const RunResult other = talvenmar({"--archive", archive_.path(), "status", "--json"},
                                    {{"TALVENMAR_LOG_SIGNING_SEED", "another seed"}});
  EXPECT_EQ(other.status, 1);
  const json refused = json::parse(other.out);
  EXPECT_FALSE(refused.contains("tree_size"));
  EXPECT_EQ(refused["public_default_key"], false);
  EXPECT_TRUE(refused["checkpoint_problem"].get<std::string>().starts_with(
      "The checkpoint is not signed by this archive's log key"))
      << refused.dump();
  // A missing archive directory is a usage error (2), and status does not create it.
  const RunResult missing = talvenmar({"--archive", tmp_.path() + "/none", "status"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "talvenmar: no archive directory at " + debug_quote(tmp_.path() + "/none") + "\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/none"));
}

// For every record, both programs accept its proof. Ours prints the record's facts in a fixed
// order: id, tree size, time, origin, payload hash and action code.
TEST_F(TalvenmarCheck, GoodProofsHoldWithTheirRecordsFacts) {
  for (int i = 0; i <= DOCUMENTS; ++i) {
    SCOPED_TRACE(i);
    // The raw bytes are decoded here so the expected lines can be built from the record's own
    // timestamp, hash and action code.
    const ChronicleRecord record = ChronicleRecord::decode(records_[i]);
    // The payload hash is shown as hex of the record's stored bytes, 16 bytes giving 32 hex
    // digits.
    const std::string payload_hash = to_hex(record.payload_hash.data(), record.payload_hash.size());
    // The genesis record stands for no document.
    const std::optional<std::string> doc = i > 0 ? std::optional(document(i)) : std::nullopt;
    const Verdicts verdicts = both(proofs_[i], key_, doc);
    EXPECT_EQ(verdicts.go.status, 0) << verdicts.go.output;
    EXPECT_EQ(verdicts.ours.status, 0) << verdicts.ours.err;
    EXPECT_EQ(verdicts.ours.err, "");
    EXPECT_EQ(verdicts.ours.out, "valid\nrecord_id " + std::to_string(i) + "\ntree_size " +
                                     std::to_string(DOCUMENTS + 1) + "\ntime " +
                                     people::rfc3339_utc(record.timestamp) +
                                     "\norigin talvenmar-archive.invalid/chronicle\npayload_hash " +
                                     payload_hash + "\naction_code " +
                                     std::to_string(record.action_code) + "\n");
    // For a document, those 16 bytes are the first 16 of the SHA-256 of its text.
    if (i > 0) {
      const Digest digest = sha256(document(i));
      EXPECT_EQ(payload_hash, to_hex(digest.data(), 16));
    }
    // Without --document, the JSON says document_checked is false. It gives the timestamp both raw
    // and as RFC 3339 UTC.
    const RunResult as_json =
        talvenmar({"check", "--json", "--key", key_, save("p.tlog-proof", proofs_[i])});
    EXPECT_EQ(as_json.status, 0);
    json expected = {{"valid", true},
                     {"record_id", i},
                     {"tree_size", DOCUMENTS + 1},
                     {"origin", "talvenmar-archive.invalid/chronicle"},
                     {"payload_hash", payload_hash},
                     {"action_code", record.action_code},
                     {"document_checked", false},
                     {"timestamp", record.timestamp},
                     {"time", people::rfc3339_utc(record.timestamp)}};
    EXPECT_EQ(json::parse(as_json.out), expected);
  }
}

// Every byte of a proof changed in turn: whatever still holds for Go holds
// for us, and nothing else does.
TEST_F(TalvenmarCheck, ProofsAlteredOneByteAtATimeAgreeWithGo) {
  // Alters record 2's proof one byte at a time. A line feed (0x0a) becomes a space (0x0a ^ 0x2a =
  // 0x20) rather than a control character; every other byte has its lowest bit flipped.
  const std::string& proof = proofs_[2];
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < proof.size(); ++at) {
    std::string altered = proof;
    altered[at] = static_cast<char>(altered[at] ^ (altered[at] == '\n' ? 0x2a : 0x01));
    const Verdicts verdicts = both(altered, key_);
    // The trace carries both programs' output for the failing byte.
    SCOPED_TRACE("byte " + std::to_string(at) + ": " + verdicts.go.output + verdicts.ours.out);
    // Only acceptance has to agree with Go; the reasons may differ.
    EXPECT_EQ(verdicts.ours.status == 0, verdicts.go.status == 0);
    // A proof that no longer parses is still a verdict (1), never a usage error (2).
    EXPECT_NE(verdicts.ours.status, 2) << verdicts.ours.err;
    // Each refused proof begins its output with "invalid: ", and each one is counted.
    if (verdicts.ours.status == 1) {
      ++rejected;
      EXPECT_TRUE(verdicts.ours.out.starts_with("invalid: ")) << verdicts.ours.out;
    }
  }
  // Only the signature lines' unknown names can change and leave a valid
  // signature by the pinned key; everything before them is covered.
  EXPECT_GE(rejected, proof.rfind("\n\n"));
}

// Records, documents and keys changed one byte at a time.
TEST_F(TalvenmarCheck, RecordsDocumentsAndKeysAlteredOneByteAtATimeFail) {
  // Record 3's bytes are altered in their top bit one at a time and wrapped with the original path
  // and note. No record changed this way can still hash to the signed root.
  const RecordProof proof = parse_record_proof(proofs_[3]);
  for (std::size_t at = 0; at < RECORD_SIZE; ++at) {
    RecordBytes record = records_[3];
    record[at] ^= 0x80;
    const Verdicts verdicts =
        both(standalone_proof_text(proof.index, record, proof.path, proof.checkpoint_note), key_);
    SCOPED_TRACE("record byte " + std::to_string(at));
    EXPECT_NE(verdicts.go.status, 0);
    EXPECT_EQ(verdicts.ours.status, 1);
    EXPECT_EQ(verdicts.ours.out,
              "invalid: inclusion: the record and the path do not lead to the checkpoint's root\n");
  }
  const std::string doc = document(3);
  // Each changed byte of "document 3\n" changes its SHA-256. The record's payload hash no longer
  // matches, and the proof itself stays good.
  for (std::size_t at = 0; at < doc.size(); ++at) {
    std::string altered = doc;
    altered[at] ^= 0x01;
    const Verdicts verdicts = both(proofs_[3], key_, altered);
    SCOPED_TRACE("document byte " + std::to_string(at));
    EXPECT_NE(verdicts.go.status, 0);
    EXPECT_EQ(verdicts.ours.status, 1);
    EXPECT_EQ(verdicts.ours.out,
              "invalid: document: the first 16 bytes of its SHA-256 are not the record's payload "
              "hash\n");
  }
  // A key that no longer reads as a verifier key is an error (2), one that
  // does but is not the signer's a negative verdict (1); Go refuses both.
  for (std::size_t at = 0; at < key_.size(); ++at) {
    // Flips the lowest bit of one character of the key at a time.
    std::string key = key_;
    key[at] ^= 0x01;
    const Verdicts verdicts = both(proofs_[3], key);
    SCOPED_TRACE("key byte " + std::to_string(at) + ": " + verdicts.go.output + verdicts.ours.err);
    EXPECT_NE(verdicts.go.status, 0);
    // Go's output decides which altered keys count as unreadable. Ours must call those a usage
    // error (2) and the rest a negative verdict (1).
    const bool unreadable = verdicts.go.output.find("verifier key:") != std::string::npos;
    EXPECT_EQ(verdicts.ours.status, unreadable ? 2 : 1);
    if (unreadable) {
      EXPECT_TRUE(verdicts.ours.err.starts_with("talvenmar: the verifier key is not valid: "));
    }
  }
}

// Runs one table of input cases, each fixed to an exit status, a prefix of standard output and a
// prefix of standard error. The cases cover inputs from files, from '-' and from a key file, and
// the faults each can have.
TEST_F(TalvenmarCheck, InputsFromFilesAndStandardInputAndTheirFaults) {
  const std::string proof = save("p.tlog-proof", proofs_[1]);
  const std::string key_file = save("key", key_ + "\n");
  const std::string doc = save("doc", document(1));
  const std::string missing = tmp_.path() + "/missing";
  // An empty err means standard error must be exactly empty; otherwise it must start with err and
  // end with a newline.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_start;
    std::string err;
  } cases[] = {
      {{"check", proof, "--key-file", key_file, "--document", doc}, "", 0, "valid\n", ""},
      {{"check", "-", "--key-file", key_file}, proofs_[1], 0, "valid\n", ""},
      {{"check", proof, "--key", key_, "--document", "-"}, document(1), 0, "valid\n", ""},
      {{"check", "--archive", missing, proof, "--key", key_}, "", 0, "valid\n", ""},
      {{"check", "-", "--key", key_, "--document", "-"},
       "",
       2,
       "",
       "talvenmar: the proof and the document cannot both be read from standard input\n"},
      {{"check", missing, "--key", key_},
       "",
       2,
       "",
       "talvenmar: cannot read \"" + missing + "\": No such file or directory (os error 2)\n"},
      {{"check", tmp_.path(), "--key", key_},
       "",
       2,
       "",
       "talvenmar: cannot read \"" + tmp_.path() + "\": Is a directory (os error 21)\n"},
      {{"check", proof, "--key", key_, "--document", missing},
       "",
       2,
       "",
       "talvenmar: cannot read \"" + missing + "\": No such file or directory (os error 2)\n"},
      {{"check", proof, "--key-file", missing},
       "",
       2,
       "",
       "talvenmar: cannot read \"" + missing + "\": No such file or directory (os error 2)\n"},
      {{"check", proof, "--key-file", save("two", key_ + "\n" + key_ + "\n")},
       "",
       2,
       "",
       "talvenmar: the key file \"" + tmp_.path() + "/two\" holds more than one line\n"},
      {{"check", proof, "--key", "not a key"},
       "",
       2,
       "",
       "talvenmar: the verifier key is not valid: "},
      {{"check", proof, "--key", verifier_key_of(LogIdentity{"other seed", DEFAULT_LOG_ORIGIN})},
       "",
       1,
       "invalid: checkpoint: ",
       ""},
      {{"check", proof, "--key",
        verifier_key_of(LogIdentity{DEFAULT_LOG_SIGNING_SEED, "other.org/log"})},
       "",
       1,
       "invalid: checkpoint: ",
       ""},
      // The proof archive_prove answers carries no record.
      {{"check", save("plain", plain_proofs_[1]), "--key", key_},
       "",
       1,
       "invalid: proof: it has no extra line holding the record\n",
       ""},
      {{"check", save("long", std::string((1 << 20) + 1, 'x')), "--key", key_},
       "",
       1,
       "invalid: proof: it is longer than 1048576 bytes\n",
       ""},
      {{"check", save("empty", ""), "--key", key_}, "", 1, "invalid: proof: ", ""},
      {{"check", save("short", short_extra()), "--key", key_},
       "",
       1,
       "invalid: proof: its extra data is 63 bytes, not a record's 64\n",
       ""},
  };
  for (const auto& c : cases) {
    // The trace names the proof argument and the last argument, enough to tell the cases apart.
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const RunResult run = talvenmar(c.args, {}, c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Only a prefix is pinned where the rest of the reason depends on the key or the parser, as in
    // "invalid: checkpoint: ".
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n"));
    }
  }
  // In JSON a negative verdict is valid false with the reason that the text form gives after
  // "invalid: ".
  const RunResult as_json =
      talvenmar({"check", "--json", save("plain", plain_proofs_[1]), "--key", key_});
  EXPECT_EQ(json::parse(as_json.out),
            json({{"valid", false}, {"reason", "proof: it has no extra line holding the record"}}));
}

using Env = std::map<std::string, std::optional<std::string>>;

// The same warning text as in the check tests, shared by the publishing and verify cases below.
const char DEFAULT_KEY_WARNING_TEXT[] =
    "talvenmar: warning: checkpoints are signed with the public default key, which anyone can "
    "use; set TALVENMAR_LOG_SIGNING_SEED\n";

// Archives made through the agent bridge, rekeyed and published with
// talvenmar, and read back by Go's verifier.
class TalvenmarPublishing : public ::testing::Test {
 protected:
  // These tests read results with Go's verifier and do not run without it.
  void SetUp() override { TALVENMAR_REQUIRE_TOOL(go_verifier()); }

  // Environment that sets both the signing seed and the origin.
  static Env own_key(const std::string& seed = "our own seed",
                     const std::string& origin = "example.org/log") {
    return {{"TALVENMAR_LOG_SIGNING_SEED", seed}, {"TALVENMAR_LOG_ORIGIN", origin}};
  }
  // Rebuilds the identity the program sees from an environment map: defaults unless the map sets a
  // variable. The values are dereferenced, so each entry used here must hold a value.
  static LogIdentity identity_of(const Env& env) {
    LogIdentity identity;
    if (env.contains("TALVENMAR_LOG_SIGNING_SEED")) {
      identity.signing_seed = *env.at("TALVENMAR_LOG_SIGNING_SEED");
    }
    if (env.contains("TALVENMAR_LOG_ORIGIN")) identity.origin = *env.at("TALVENMAR_LOG_ORIGIN");
    return identity;
  }

  // Every archive and site of a test lives under the same scratch directory.
  std::string path(const std::string& name) const { return tmp_.path() + "/" + name; }

  // Appends `count` documents named after `tag` to the archive at `archive`
  // through the agent bridge, which signs under `env`.
  void add_documents(const std::string& archive, int count, Env env,
                     const std::string& tag = "document") const {
    // Sends count ingest requests, one JSON line each, as the standard input of a single bridge
    // run. The payloads are "tag 0" to "tag count-1". The environment is taken by value, so the
    // archive and TMPDIR entries added here stay out of the caller's map. Four documents into a
    // new archive give a tree of 5.
    RunOptions options;
    options.args = {"mcp"};
    for (int i = 0; i < count; ++i) {
      options.input += json{{"id", i},
                            {"method", "archive/ingest"},
                            {"params", {{"payload", tag + " " + std::to_string(i)}}}}
                           .dump() +
                       "\n";
    }
    env["TMPDIR"] = tmp_.path();
    env["TALVENMAR_ARCHIVE_DIR"] = archive;
    options.env = std::move(env);
    const RunResult run = run_program(options);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // Runs a talvenmar command on one archive, with --archive placed before the command.
  static RunResult on(const std::string& archive, std::vector<std::string> args, const Env& env) {
    args.insert(args.begin(), {"--archive", archive});
    return talvenmar(args, env);
  }

  // The tree of the archive's `checkpoint` as Go's verifier prints it.
  static std::string tree_line(const std::string& directory) {
    // Only the note's body is parsed, up to and including the line feed before the blank line, so
    // the signatures are left out. The result has the "size N root BASE64" form that Go's tiles
    // verifier prints.
    const std::string note = read_file(directory + "/checkpoint");
    const Checkpoint tree = parse_checkpoint_text(note.substr(0, note.find("\n\n") + 1));
    return "size " + std::to_string(tree.size) + " root " +
           to_base64(tree.root.data(), tree.root.size()) + "\n";
  }

  ScratchDir tmp_;
};

// The tree signed with the public default key is signed again under the
// configured seed (and origin): the same size and root, which Go reads under
// the new key only; writers under the new key take the archive on, and a
// copy published before the rekey takes the new checkpoint.
TEST_F(TalvenmarPublishing, RekeyMovesTheTreeFromThePublicDefaultKeyToTheConfiguredOne) {
  // One case rekeys to a new seed only, the other to a new seed and origin; the text and JSON
  // forms of the output alternate.
  const struct {
    std::string name;
    Env env;
    bool json;
  } cases[] = {
      {"a new seed", {{"TALVENMAR_LOG_SIGNING_SEED", "our new seed"}}, false},
      {"a new seed and origin", own_key("our new seed", "example.org/log"), true},
  };
  // Key of the public default identity, the one the archives below are first signed with.
  const std::string public_key = verifier_key_of(LogIdentity{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = path(c.name);
    const std::string site = path(c.name + " site");
    // The archive is first built and published under the default key. The site therefore holds a
    // pre-rekey checkpoint that a later publish must replace.
    add_documents(archive, 4, {});
    const RunResult published = on(archive, {"publish", site}, {});
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.err, DEFAULT_KEY_WARNING_TEXT);
    const std::string tree = tree_line(archive);
    // The root is the 44 base64 characters after " root " in Go's line.
    const std::string root = tree.substr(tree.find(" root ") + 6, 44);

    const LogIdentity identity = identity_of(c.env);
    const std::string key = verifier_key_of(identity);
    std::vector<std::string> args = {"rekey"};
    if (c.json) args.push_back("--json");
    // Rekey runs under the case's environment and warns of nothing, since the configured seed is
    // not the default.
    const RunResult rekeyed = on(archive, args, c.env);
    EXPECT_EQ(rekeyed.status, 0) << rekeyed.err;
    EXPECT_EQ(rekeyed.err, "");
    // JSON also reports the previous origin; the text form gives only the previous verifier key.
    if (c.json) {
      EXPECT_EQ(json::parse(rekeyed.out), json({{"tree_size", 5},
                                                {"root_hash", root},
                                                {"origin", identity.origin},
                                                {"verifier_key", key},
                                                {"previous_origin", DEFAULT_LOG_ORIGIN},
                                                {"previous_verifier_key", public_key}}));
    } else {
      EXPECT_EQ(rekeyed.out, "tree_size 5\nroot_hash " + root + "\norigin " + identity.origin +
                                 "\nverifier_key " + key + "\nprevious_verifier_key " + public_key +
                                 "\n");
    }
    // Go reads the same size and root under the new key and refuses the tree under the public key.
    EXPECT_EQ(run_verifier({"tiles", key, archive}).output, tree);
    EXPECT_NE(run_verifier({"tiles", public_key, archive}).status, 0);

    // A writer run under the rekeyed environment appends one record. Go then reads a tree of 6
    // under the new key, so writers accept the rekeyed checkpoint.
    RunOptions ingest;
    ingest.args = {"ingest", "--payload", "after the rekey"};
    ingest.env = c.env;
    ingest.env["TALVENMAR_ARCHIVE_DIR"] = archive;
    const RunResult added = run_program(ingest);
    EXPECT_EQ(added.status, 0) << added.err;
    const VerifierRun grown = run_verifier({"tiles", key, archive});
    EXPECT_EQ(grown.status, 0) << grown.output;
    EXPECT_TRUE(grown.output.starts_with("size 6 root ")) << grown.output;

    // The site published before the rekey takes the new checkpoint and tiles, and Go reads the
    // grown tree from it.
    const RunResult republished = on(archive, {"publish", site}, c.env);
    EXPECT_EQ(republished.status, 0) << republished.err;
    EXPECT_EQ(run_verifier({"tiles", key, site}).output, grown.output);
  }
}

// Every refusal of rekey is an error that leaves the archive as it was.
TEST_F(TalvenmarPublishing, RekeyRefusalsChangeNothing) {
  // Each case prepares an archive, runs rekey and checks that the archive's files are exactly as
  // before.
  const Env mine = own_key();
  struct Case {
    std::string name;
    // Runs on the fresh archive before the rekey under test.
    std::function<void(const std::string&)> prepare;
    Env env;
    // Builds the expected standard error from the archive's path.
    std::function<std::string(const std::string&)> err;
  };
  const auto quoted = [](const std::string& archive, const std::string& name) {
    return debug_quote(archive + "/" + name);
  };
  // Flips the lowest bit of one byte of a file in place.
  const auto flip = [](const std::string& file, std::size_t at) {
    std::string bytes = read_file(file);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    write_file(file, bytes);
  };
  const Case cases[] = {
      {"the configured seed is the public default",
       [](const std::string&) {},
       {},
       [](const std::string&) {
         return std::string(DEFAULT_KEY_WARNING_TEXT) +
                "talvenmar: Nothing to rekey to: TALVENMAR_LOG_SIGNING_SEED is the public "
                "default; set it to the new secret seed\n";
       }},
      {"rekeyed already",
       [&](const std::string& archive) { ASSERT_EQ(on(archive, {"rekey"}, mine).status, 0); }, mine,
       [&](const std::string& archive) {
         return "talvenmar: The checkpoint is already signed by the configured key "
                "(TALVENMAR_LOG_ORIGIN \"example.org/log\" and TALVENMAR_LOG_SIGNING_SEED): "
                "nothing to rekey at path " +
                quoted(archive, "checkpoint") + "\n";
       }},
      {"signed by another real key",
       [&](const std::string& archive) {
         ASSERT_EQ(on(archive, {"rekey"}, own_key("an earlier seed")).status, 0);
       },
       mine,
       [&](const std::string& archive) {
         return "talvenmar: The checkpoint is not signed by the public default key: rotating a "
                "real key makes a new log and is not supported at path " +
                quoted(archive, "checkpoint") + "\n";
       }},
      {"a record changed below the checkpoint",
       [&](const std::string& archive) {
         // The bit flipped is in byte 12 of record 2. The message names record #2 as the first
         // that fails to make the checkpoint's root.
         flip(archive + "/" + LOG_FILE_NAME, 2 * RECORD_SIZE + 12);
       },
       mine,
       [&](const std::string& archive) {
         return "talvenmar: The records do not make the root of the checkpoint of 5 records (the "
                "first that differs is record #2): nothing was changed at path " +
                quoted(archive, LOG_FILE_NAME) + "\n";
       }},
      {"a level-0 tile changed",
       [&](const std::string& archive) { flip(archive + "/tile/0/000.p/5", 3 * 32); }, mine,
       [&](const std::string&) {
         return std::string(
             "talvenmar: The tiles do not hold the records of the checkpoint of 5 records, "
             "nothing was changed: the level-0 tiles differ from the records from record #3 "
             "on\n");
       }},
      {"no checkpoint",
       [&](const std::string& archive) { std::filesystem::remove(archive + "/checkpoint"); }, mine,
       [&](const std::string& archive) {
         return "talvenmar: The archive has no checkpoint to rekey: its next writer signs one "
                "under the configured key at path " +
                quoted(archive, "checkpoint") + "\n";
       }},
  };
  // Every archive starts with four documents under the default key. The snapshot is taken after
  // the preparation, so only rekey's own effect is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = path(c.name);
    add_documents(archive, 4, {});
    c.prepare(archive);
    const auto before = tree_snapshot(archive);
    const RunResult refused = on(archive, {"rekey"}, c.env);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err(archive));
    EXPECT_EQ(tree_snapshot(archive), before);
  }
  // rekey does not create a missing archive directory.
  const RunResult missing = on(path("none"), {"rekey"}, mine);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "talvenmar: no archive directory at " + debug_quote(path("none")) + "\n");
  EXPECT_FALSE(std::filesystem::exists(path("none")));
}

// publish copies exactly `checkpoint` and the tiles of its tree, readable by
// anyone whatever the umask, which Go reads from the directory and over
// HTTP; again later it writes only the tiles that are new, keeps the full
// ones and drops the partial tiles a full one replaced.
TEST_F(TalvenmarPublishing, PublishCopiesTheSignedTreeAndNothingElse) {
  // Three hundred documents plus the genesis record make 301 records: one full tile of 256 and a
  // partial one of 45. That is five tiles: tile/0/000, tile/0/001.p/45, tile/1/000.p/1,
  // tile/entries/000 and tile/entries/001.p/45.
  const Env env = own_key();
  const std::string key = verifier_key_of(identity_of(env));
  const std::string archive = path("archive");
  const std::string site = path("site");
  add_documents(archive, 300, env);

  // Publishing under umask 077 still has to give 644 files and 755 directories, so the modes must
  // be set by publish itself. The umask is restored right after.
  const mode_t umask = ::umask(077);
  const RunResult first = on(archive, {"publish", site}, env);
  ::umask(umask);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "checkpoint 301\ntiles_written 5\ntiles_kept 0\n");
  // tree_snapshot returns an ordered map, so the names below come in lexicographic order.
  const auto snapshot = tree_snapshot(site);
  std::vector<std::string> names;
  for (const auto& [name, description] : snapshot) {
    names.push_back(name);
    const bool directory = std::filesystem::is_directory(site + "/" + name);
    EXPECT_TRUE(description.starts_with(directory ? "755 directory" : "644 file"))
        << name << ": " << description;
    if (!directory) {
      // Each published file has the same bytes as its counterpart in the archive.
      EXPECT_EQ(read_file(site + "/" + name), read_file(archive + "/" + name));
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"checkpoint", "tile", "tile/0", "tile/0/000", "tile/0/001.p",
                                      "tile/0/001.p/45", "tile/1", "tile/1/000.p", "tile/1/000.p/1",
                                      "tile/entries", "tile/entries/000", "tile/entries/001.p",
                                      "tile/entries/001.p/45"}));
  // The site directory itself is 0755 as well.
  struct stat st;
  ASSERT_EQ(::stat(site.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string tree = tree_line(archive);
  EXPECT_EQ(run_verifier({"tiles", key, site}).output, tree);
  {
    // The server is scoped to this block. An empty base means it did not start, and its banner
    // says why.
    const StaticWebServer server(site);
    ASSERT_NE(server.base(), "") << server.banner();
    const VerifierRun over_http = run_verifier({"tiles", key, server.base()});
    EXPECT_EQ(over_http.output, tree);
  }

  // The inode of the full tile is recorded so the second publish can be shown to keep the file
  // rather than write it again.
  ASSERT_EQ(::stat((site + "/tile/0/000").c_str(), &st), 0);
  const ino_t full_tile = st.st_ino;
  // 300 more documents make 601 records = 2 * 256 + 89. Newly written are tile/0/001,
  // tile/0/002.p/89, tile/1/000.p/2, tile/entries/001 and tile/entries/002.p/89, five in all. The
  // full tile/0/000 and tile/entries/000 are kept, two in all.
  add_documents(archive, 300, env, "more");
  const RunResult second = on(archive, {"publish", site, "--json"}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(json::parse(second.out),
            json({{"checkpoint", 601}, {"tiles_written", 5}, {"tiles_kept", 2}}));
  ASSERT_EQ(::stat((site + "/tile/0/000").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, full_tile);
  // The partial tiles of 001 are removed now that full tiles of the same index are published.
  EXPECT_FALSE(std::filesystem::exists(site + "/tile/0/001.p"));
  EXPECT_FALSE(std::filesystem::exists(site + "/tile/entries/001.p"));
  const VerifierRun grown = run_verifier({"tiles", key, site});
  EXPECT_EQ(grown.output, tree_line(archive));
  EXPECT_TRUE(grown.output.starts_with("size 601 root ")) << grown.output;

  // A third publish of an unchanged archive writes nothing and keeps all seven tiles; the site's
  // snapshot stays the same.
  const auto before = tree_snapshot(site);
  const RunResult again = on(archive, {"publish", site}, env);
  EXPECT_EQ(again.out, "checkpoint 601\ntiles_written 0\ntiles_kept 7\n");
  EXPECT_EQ(tree_snapshot(site), before);
}

// A copy of another log, of a fork or of a longer tree, and a target that is,
// holds or lies in the archive, are refused with nothing changed anywhere.
TEST_F(TalvenmarPublishing, PublishRefusesAnotherLogAForkAndTheArchiveItself) {
  // The archive has 5 records under our key. Three other archives serve as publish targets: one
  // under another seed (5 records), a fork under our key (3 records of other payloads) and a
  // longer one under our key (8 records).
  const Env env = own_key();
  const Env other_key = own_key("another seed");
  const std::string archive = path("archive");
  add_documents(archive, 4, env);
  const std::string other = path("other");
  add_documents(other, 4, other_key, "other");
  const std::string fork = path("fork");
  add_documents(fork, 2, env, "fork");
  const std::string longer = path("longer");
  add_documents(longer, 7, env, "longer");
  // Publishes a source archive into a target to prepare it; the preparation itself must succeed.
  const auto publish = [](const std::string& from, const Env& with, const std::string& to) {
    ASSERT_EQ(on(from, {"publish", to}, with).status, 0);
  };

  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string target;
    std::string err;
  };
  const std::string a = debug_quote(archive);
  // Builds the " at path ..." ending that names a file inside a target.
  const auto at = [&](const std::string& name, const std::string& file) {
    return " at path " + debug_quote(path(name) + "/" + file);
  };
  const Case cases[] = {
      {"another log", [&](const std::string& to) { publish(other, other_key, to); },
       path("another log"),
       "The checkpoint in " + debug_quote(path("another log")) +
           " is signed neither by this archive's log key nor by the public default key: it is "
           "another log's" +
           at("another log", "checkpoint")},
      {"a fork", [&](const std::string& to) { publish(fork, env, to); }, path("a fork"),
       "The archive's checkpoint of 5 records does not extend the one of 3 records in " +
           debug_quote(path("a fork")) + ": another log, or a fork" + at("a fork", "checkpoint")},
      {"a longer tree", [&](const std::string& to) { publish(longer, env, to); },
       path("a longer tree"),
       "The checkpoint in " + debug_quote(path("a longer tree")) +
           " covers 8 records, more than the 5 of the archive's: it is another log's" +
           at("a longer tree", "checkpoint")},
      {"another log's tiles",
       [&](const std::string& to) {
         // Only the other log's tiles are left, so the refusal must come from comparing tile bytes
         // rather than the checkpoint.
         publish(other, other_key, to);
         std::filesystem::remove(to + "/checkpoint");
       },
       path("tiles"),
       "Tile tile/0/000.p/5 in " + debug_quote(path("tiles")) +
           " holds other bytes than the archive's: another log, or a fork" +
           at("tiles", "tile/0/000.p/5")},
      {"the archive", [](const std::string&) {}, archive,
       "The directory " + a +
           " is the archive directory or lies inside it: publish into a directory of its own"},
      {"inside the archive", [](const std::string&) {}, archive + "/site",
       "The directory " + debug_quote(archive + "/site") +
           " is the archive directory or lies inside it: publish into a directory of its own"},
      {"around the archive", [](const std::string&) {}, tmp_.path(),
       "The archive directory " + a + " lies inside " + debug_quote(tmp_.path()) +
           ": whatever serves it would serve the private log and store"},
      {"a missing parent", [](const std::string&) {}, path("none/site"),
       "No such file or directory (os error 2) at path " + debug_quote(path("none/site"))},
  };
  // The snapshot covers the whole scratch directory, so a refusal may change neither the archive
  // nor any target, and may not create the missing parent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.target);
    const auto before = tree_snapshot(tmp_.path());
    const RunResult refused = on(archive, {"publish", c.target}, env);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "talvenmar: " + c.err + "\n");
    EXPECT_EQ(tree_snapshot(tmp_.path()), before);
  }
}

// ---------------------------------------------------------------------------
// add and find on an archive directory.

const std::map<std::string, std::optional<std::string>> OWN_KEY = {
    {"TALVENMAR_LOG_SIGNING_SEED", "a seed of the tests"}, {"TALVENMAR_ARCHIVE_DIR", std::nullopt}};

// An archive directory, a folder of documents and what the log and the
// store hold.
class TalvenmarArchive : public ::testing::Test {
 protected:
  // talvenmar COMMAND --archive DIR ARGS...
  RunResult run(const std::string& command, std::vector<std::string> args,
                std::string input = "") const {
    // OWN_KEY gives the archive variable no value, so the archive comes only from --archive. The
    // add test without an archive relies on exactly this.
    args.insert(args.begin(), {command, "--archive", archive()});
    return talvenmar(args, OWN_KEY, std::move(input));
  }
  std::string archive() const { return scratch_.path() + "/archive"; }
  std::string log_path() const { return archive() + "/" + LOG_FILE_NAME; }
  std::string store_path() const { return archive() + "/" + DEDUP_STORE_FILE_NAME; }
  std::string save(const std::string& name, const std::string& bytes) const {
    const std::string path = docs_.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }
  // Reads the whole log and decodes the RECORD_SIZE bytes at position * RECORD_SIZE.
  ChronicleRecord record(std::uint64_t position) const {
    const std::string log = read_file(log_path());
    RecordBytes bytes;
    std::copy_n(log.begin() + static_cast<std::ptrdiff_t>(position * RECORD_SIZE), RECORD_SIZE,
                bytes.begin());
    return ChronicleRecord::decode(bytes);
  }
  // Whole records in the log; a trailing partial record is not counted.
  std::uint64_t record_count() const { return read_file(log_path()).size() / RECORD_SIZE; }
  // Returns nothing when the store is too short to hold the entry. Position 2, for example, needs
  // at least 3 * STORE_ENTRY_SIZE bytes.
  std::optional<StoreEntry> entry(std::uint64_t position) const {
    const std::string store = read_file(store_path());
    if (store.size() < (position + 1) * STORE_ENTRY_SIZE) return std::nullopt;
    return decode_store_entry(
        reinterpret_cast<const std::uint8_t*>(store.data()) + position * STORE_ENTRY_SIZE,
        position);
  }

  ScratchDir scratch_;
  ScratchDir docs_;
};

std::string hex_of(const Digest& digest) { return to_hex(digest.data(), digest.size()); }

// A receipt line without its record number: what sha256sum prints, a leading
// backslash kept.
std::string without_record_id(const std::string& line) {
  // A receipt is "ID  DIGEST  NAME", or the same line after a backslash when the name is escaped.
  // The id and the two spaces after it are cut and the backslash is kept. "\3  abc  x" becomes
  // "\abc  x", the line sha256sum prints for that name.
  const std::size_t start = line.starts_with('\\') ? 1 : 0;
  const std::size_t gap = line.find("  ", start);
  return line.substr(0, start) + line.substr(gap + 2);
}

// Each document's exact bytes are archived: the receipt is sha256sum's line
// after the record number, the record holds the digest's first 16 bytes and
// action code 1, and the store entry its whole digest, size and weighted sum.
TEST_F(TalvenmarArchive, AddArchivesExactBytesWithSha256sumLines) {
  // Contents with every byte value 0 to 255 once, plus embedded NUL bytes, no final newline and an
  // empty file. File names carry a space, a line feed, a backslash and a carriage return.
  std::string every_byte(256, '\0');
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<char>(i);
  const struct {
    std::string name;
    std::string bytes;
  } documents[] = {
      {"every-byte", every_byte},
      {"nul", std::string("\0\0a\0", 4)},
      {"no-final-newline", "last line"},
      {"empty", ""},
      {"with space.txt", "spaced\n"},
      {"line\nbreak", "a name with a line feed\n"},
      {"back\\slash", "a name with a backslash\n"},
      {"carriage\rreturn", "a name with a carriage return\n"},
  };
  std::vector<std::string> args;
  std::vector<std::string> contents;
  for (const auto& d : documents) {
    args.push_back(save(d.name, d.bytes));
    contents.push_back(d.bytes);
  }
  const std::string input = "from standard input\n";
  // '-' goes in as the third argument and its text at the same place in contents. sha256sum below
  // gets the same arguments and the same input, so both read standard input at that position.
  args.insert(args.begin() + 2, "-");
  contents.insert(contents.begin() + 2, input);

  const RunResult added = run("add", args, input);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  RunOptions sha256sum;
  // The system's sha256sum is the reference for digests and for how each name is escaped.
  sha256sum.executable = "/usr/bin/sha256sum";
  sha256sum.args = args;
  sha256sum.input = input;
  const RunResult reference = run_program(sha256sum);
  ASSERT_EQ(reference.status, 0) << reference.err;

  const std::vector<std::string> lines = split_lines(added.out);
  const std::vector<std::string> expected = split_lines(reference.out);
  ASSERT_EQ(lines.size(), args.size()) << added.out;
  ASSERT_EQ(expected.size(), args.size());
  // Record 0 is the genesis record, so the documents take ids 1 to 9 and the log holds 10 records.
  EXPECT_EQ(record_count(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::uint64_t id = i + 1;
    // Lines for escaped names start with a backslash before the record id.
    EXPECT_TRUE(lines[i].starts_with(std::to_string(id) + "  ") ||
                lines[i].starts_with("\\" + std::to_string(id) + "  "));
    EXPECT_EQ(without_record_id(lines[i]), expected[i]);
    const Digest digest = sha256(contents[i]);
    const ChronicleRecord archived = record(id);
    // The record keeps the digest's first 16 bytes, the first 32 of its 64 hex digits.
    EXPECT_EQ(to_hex(archived.payload_hash.data(), 16), hex_of(digest).substr(0, 32));
    EXPECT_EQ(archived.action_code, INGEST_ACTION_CODE);
    // The store entry at the same position holds the whole digest, the size and homomorphic_hash
    // of the bytes.
    EXPECT_EQ(entry(id), (StoreEntry{digest, contents[i].size(), homomorphic_hash(contents[i])}));
  }
}

TEST_F(TalvenmarArchive, AddJsonHasEveryMemberOfEachReceipt) {
  // Adds two files with --json and checks that each receipt line has exactly seven members, each
  // matching the file and its record.
  const std::string text = save("text", "some text\n");
  // A name that is not UTF-8 is shown with U+FFFD.
  const std::string odd = save("odd\xff", "odd\n");
  const RunResult added = run("add", {"--json", text, odd});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> lines = split_lines(added.out);
  ASSERT_EQ(lines.size(), 2u);
  // The invalid byte 0xff at the end of the path is shown as U+FFFD, whose UTF-8 form is EF BF BD.
  const std::string names[] = {text, odd.substr(0, odd.size() - 1) + "\xef\xbf\xbd"};
  const std::string bytes[] = {"some text\n", "odd\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const json object = json::parse(lines[i]);
    const ChronicleRecord archived = record(i + 1);
    const std::string digest = hex_of(sha256(bytes[i]));
    EXPECT_EQ(object.size(), 7u);
    EXPECT_EQ(object["record_id"], i + 1);
    EXPECT_EQ(object["sha256"], digest);
    EXPECT_EQ(object["name"], names[i]);
    EXPECT_EQ(object["payload_hash"], digest.substr(0, 32));
    EXPECT_EQ(object["size"], bytes[i].size());
    EXPECT_EQ(object["timestamp"], archived.timestamp);
    EXPECT_EQ(object["time"], people::rfc3339_utc(archived.timestamp));
  }
}

// Usage errors and files that cannot be read: status 2, the message, and the
// archive unchanged byte for byte (nothing recorded, even when the file comes
// after others that were read).
TEST_F(TalvenmarArchive, AddStopsBeforeAnythingIsRecorded) {
  // One file is added first so the archive exists. The snapshot taken below then covers a real log
  // and store that the failed runs must not change.
  const std::string first = save("first", "first\n");
  ASSERT_EQ(run("add", {first}).status, 0);
  const std::string a = save("a", "a\n");
  const std::string missing = docs_.path() + "/missing";
  const std::string usage = "Try 'talvenmar add --help' for more information.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{a, missing, first},
       "talvenmar: cannot read \"" + missing + "\": No such file or directory (os error 2)\n"},
      {{a, first, docs_.path()},
       "talvenmar: cannot read \"" + docs_.path() + "\": Is a directory (os error 21)\n"},
      {{a, "-", first, "-"},
       "talvenmar: '-' is given more than once: standard input can be read only once\n" + usage},
      {{a, "--sha256", "00"}, "talvenmar: unknown option '--sha256'\n" + usage},
  };
  // The snapshot is taken once before all cases. A case that read "a" before failing must still
  // have recorded nothing.
  const std::map<std::string, std::string> before = tree_snapshot(archive());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult run_result = run("add", c.args);
    EXPECT_EQ(run_result.status, 2);
    EXPECT_EQ(run_result.out, "");
    EXPECT_EQ(run_result.err, c.err);
    EXPECT_EQ(tree_snapshot(archive()), before);
  }
}

// A terminal on standard input is never read without "-"; a pipe is.
TEST_F(TalvenmarArchive, AddWithoutFileReadsStandardInputUnlessItIsATerminal) {
  // Opens a pseudo-terminal and gives the child its slave side as standard input. Without '-', add
  // must refuse to read from it.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  RunOptions options;
  options.executable = TALVENMAR_PEOPLE_BINARY;
  options.args = {"add", "--archive", archive()};
  options.env = OWN_KEY;
  options.stdin_path = ptsname(terminal);
  const RunResult on_terminal = run_program(options);
  // The master side is closed only after the child has finished.
  close(terminal);
  EXPECT_EQ(on_terminal.status, 2);
  EXPECT_EQ(on_terminal.out, "");
  EXPECT_EQ(on_terminal.err,
            "talvenmar: missing FILE (standard input is a terminal: give - to read it)\n"
            "Try 'talvenmar add --help' for more information.\n");

  // From a pipe, add with no file reads standard input. Nothing was recorded by the refused run,
  // so this is record 1, named "-".
  const RunResult piped = run("add", {}, "piped\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "1  " + hex_of(sha256("piped\n")) + "  -\n");

  // No archive at all: a usage error before anything is read.
  const RunResult nowhere = talvenmar({"add", "-"}, OWN_KEY, "x");
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err,
            "talvenmar: no archive: give --archive DIR or set TALVENMAR_ARCHIVE_DIR\n"
            "Try 'talvenmar add --help' for more information.\n");
}

// Lines of text output of find for the records at `ids`.
std::string find_lines(const std::vector<std::pair<std::uint64_t, ChronicleRecord>>& records) {
  // Each line is the record id, its time in RFC 3339 UTC and its action code, separated by two
  // spaces.
  std::string text;
  for (const auto& [id, record] : records) {
    text += std::to_string(id) + "  " + people::rfc3339_utc(record.timestamp) + "  " +
            std::to_string(record.action_code) + "\n";
  }
  return text;
}

TEST_F(TalvenmarArchive, FindListsTheRecordsOfADocument) {
  // twice is added in both runs and once only in the first. That gives twice records 1 and 3 and
  // once record 2.
  const std::string twice = save("twice", "archived twice\n");
  const std::string once = save("once", "archived once\n");
  const std::string never = save("never", "never archived\n");
  ASSERT_EQ(run("add", {twice, once}).status, 0);
  ASSERT_EQ(run("add", {twice}).status, 0);
  const std::string twice_lines = find_lines({{1, record(1)}, {3, record(3)}});
  const std::string once_lines = find_lines({{2, record(2)}});
  const std::string twice_hex = hex_of(sha256("archived twice\n"));
  const std::string usage = "Try 'talvenmar find --help' for more information.\n";
  // Uppercase hex is accepted for --sha256. A document that was never archived gives status 1 and
  // empty output, in JSON too. Malformed digests and a missing or doubled target are usage errors.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{twice}, "", 0, twice_lines, ""},
      {{once}, "", 0, once_lines, ""},
      {{"-"}, "archived once\n", 0, once_lines, ""},
      {{"--sha256", twice_hex}, "", 0, twice_lines, ""},
      {{"--sha256", to_upper(twice_hex)}, "", 0, twice_lines, ""},
      {{never}, "", 1, "", ""},
      {{"--json", never}, "", 1, "", ""},
      {{"--sha256", hex_of(sha256("x"))}, "", 1, "", ""},
      {{docs_.path() + "/missing"},
       "",
       2,
       "",
       "talvenmar: cannot read \"" + docs_.path() +
           "/missing\": No such file or directory (os "
           "error 2)\n"},
      {{}, "", 2, "", "talvenmar: missing FILE (or option '--sha256')\n" + usage},
      {{twice, "--sha256", twice_hex},
       "",
       2,
       "",
       "talvenmar: FILE and option '--sha256' cannot be used together\n" + usage},
      {{"--sha256", twice_hex.substr(1)},
       "",
       2,
       "",
       "talvenmar: invalid value '" + twice_hex.substr(1) +
           "' for '--sha256': expected 64 hexadecimal digits\n" + usage},
      {{"--sha256", "g" + twice_hex.substr(1)},
       "",
       2,
       "",
       "talvenmar: invalid value 'g" + twice_hex.substr(1) +
           "' for '--sha256': expected 64 hexadecimal digits\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const RunResult found = run("find", c.args, c.input);
    EXPECT_EQ(found.status, c.status);
    EXPECT_EQ(found.out, c.out);
    EXPECT_EQ(found.err, c.err);
  }

  // In JSON each record is one line of exactly four members.
  const RunResult as_json = run("find", {"--json", twice});
  ASSERT_EQ(as_json.status, 0);
  const std::vector<std::string> lines = split_lines(as_json.out);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint64_t id = i == 0 ? 1 : 3;
    const json object = json::parse(lines[i]);
    EXPECT_EQ(object.size(), 4u);
    EXPECT_EQ(object["record_id"], id);
    EXPECT_EQ(object["action_code"], 1);
    EXPECT_EQ(object["timestamp"], record(id).timestamp);
    EXPECT_EQ(object["time"], people::rfc3339_utc(record(id).timestamp));
  }
}

// The whole SHA-256 decides where the store has the record's entry; without
// one the record's 16 bytes do; a broken chain changes nothing.
TEST_F(TalvenmarArchive, FindHoldsTheWholeDigestAgainstTheStore) {
  // Checks which digest decides a match in find. The whole SHA-256 decides while the store is
  // there, and the record's first 16 bytes decide after the store is removed. A broken chain in
  // the log does not change the answer.
  const std::string document = save("document", "the document\n");
  ASSERT_EQ(run("add", {document, save("other", "other\n")}).status, 0);
  // Changing only the last hex digit keeps the first 16 bytes (32 digits) and changes the whole
  // digest. The store therefore knows this twin is not the document.
  std::string twin = hex_of(sha256("the document\n"));
  twin.back() = twin.back() == '0' ? '1' : '0';  // the same first 16 bytes
  const std::string lines = find_lines({{1, record(1)}});
  EXPECT_EQ(run("find", {document}).out, lines);
  EXPECT_EQ(run("find", {"--sha256", twin}).status, 1);

  // Record 2's reserved bytes altered: the chain breaks after record 1.
  std::string log = read_file(log_path());
  // One bit of record 2's reserved bytes is flipped, so the chain breaks after record 1. find
  // still returns record 1 with status 0.
  log[2 * RECORD_SIZE + RESERVED_OFFSET] ^= 1;
  write_file(log_path(), log);
  const RunResult broken = run("find", {document});
  EXPECT_EQ(broken.status, 0) << broken.err;
  EXPECT_EQ(broken.out, lines);

  // The store is gone: the 16 bytes decide.
  ASSERT_EQ(std::remove(store_path().c_str()), 0);
  EXPECT_EQ(run("find", {document}).out, lines);
  const RunResult fallback = run("find", {"--sha256", twin});
  EXPECT_EQ(fallback.status, 0);
  EXPECT_EQ(fallback.out, lines);
}

// The calls on the log made while the seam records them.
std::vector<std::string> g_log_calls;

// Looks up which file the descriptor refers to through the /proc/self/fd link. Only calls on the
// log are noted, not those on the store or other files.
void note_if_log(int fd, const char* call) {
  const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
  if (file.filename() == LOG_FILE_NAME) g_log_calls.emplace_back(call);
}

// The command run in this process, its system calls on the log recorded:
// the records of every file go to the log in one write and one flush.
TEST_F(TalvenmarArchive, AddOfSeveralFilesWritesAndFlushesTheLogOnce) {
  // A child first creates the archive with one document, so the log already holds records 0 and 1.
  // The three files added in this process ("", "x" and "xx") then bring it to 5 records.
  ASSERT_EQ(run("add", {save("first", "first\n")}).status, 0);
  std::vector<std::string> args = {"talvenmar", "add", "--archive", archive()};
  for (int i = 0; i < 3; ++i) args.push_back(save("f" + std::to_string(i), std::string(i, 'x')));
  const std::vector<std::string_view> views(args.begin(), args.end());
  // The in-process run gets the seed from this reader and no archive variable, like OWN_KEY.
  const EnvReader env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TALVENMAR_LOG_SIGNING_SEED") return "a seed of the tests";
    return std::nullopt;
  };

  // Starts from the real calls and wraps pwrite, fdatasync and fsync. Each notes the call when it
  // touches the log, then forwards to the real call. fsync and fdatasync both count as a flush.
  SysCalls recording = real_sys();
  recording.pwrite = [](int fd, const void* buffer, std::size_t size, off_t offset) {
    note_if_log(fd, "write");
    return real_sys().pwrite(fd, buffer, size, offset);
  };
  recording.fdatasync = [](int fd) {
    note_if_log(fd, "flush");
    return real_sys().fdatasync(fd);
  };
  recording.fsync = [](int fd) {
    note_if_log(fd, "flush");
    return real_sys().fsync(fd);
  };
  const std::string out_path = scratch_.path() + "/out";
  // Standard output is flushed and descriptor 1 pointed at a file, so the receipts can be counted.
  // The original descriptor is put back after the run.
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  dup2(out, 1);
  close(out);
  g_log_calls.clear();
  // The recording calls are in force only for the run and are restored before any assertion.
  sys() = recording;
  const int status = people::run_talvenmar(views, env);
  sys() = real_sys();
  dup2(saved_stdout, 1);
  close(saved_stdout);

  EXPECT_EQ(status, 0);
  // All three records reach the log in one pwrite followed by one flush.
  EXPECT_EQ(g_log_calls, (std::vector<std::string>{"write", "flush"}));
  EXPECT_EQ(split_lines(read_file(out_path)).size(), 3u);
  EXPECT_EQ(record_count(), 5u);
}

// A file far larger than memory is read as a stream: the peak resident size
// of the whole process stays small. The file is sparse: its 4 GiB of zeros
// take no room on the disk.
TEST(TalvenmarAddMemory, FourGiBFileIsArchivedInLittleMemory) {
#if defined(TALVENMAR_SANITIZED)
  // Under sanitizers the peak memory includes their shadow memory, so the limit below would not
  // hold.
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak";
#endif
  // 4 << 30 bytes is 4 GiB, 4294967296 bytes.
  constexpr std::uint64_t SIZE = std::uint64_t{4} << 30;
  ScratchDir scratch;
  const std::string sparse = scratch.path() + "/sparse";
  write_file(sparse, "");
  // Extending an empty file with truncate leaves a sparse file that reads as zeros.
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(SIZE)), 0);
  const RunResult added =
      talvenmar({"add", "--archive", scratch.path() + "/archive", sparse}, OWN_KEY);
  ASSERT_EQ(added.status, 0) << added.err;
  RecordProperty("peak_rss_kib", std::to_string(added.peak_rss_kib));
  // peak_rss_kib is in KiB, so 64 * 1024 caps the child's peak resident size at 64 MiB, a
  // sixty-fourth of the file.
  EXPECT_LT(added.peak_rss_kib, 64 * 1024);

  // The expected digest is computed in 4096 steps of 1 MiB of zeros, 4 GiB in all, without holding
  // the file in memory.
  Sha256 zeros;
  const std::string piece(1 << 20, '\0');
  for (std::uint64_t done = 0; done < SIZE; done += piece.size()) zeros.update(piece);
  // The receipt for record 1 has the digest of 4 GiB of zeros and the path as given.
  EXPECT_EQ(added.out, "1  " + hex_of(zeros.finish()) + "  " + sparse + "\n");
}

// An archive of 301 records made through the agent bridge (tile/0/000 is
// full, the edge is tile/0/001.p/45 and tile/1/000.p/1), with a checkpoint
// of 151 records signed on the way; each case works on a fresh copy.
class TalvenmarVerify : public TalvenmarPublishing {
 protected:
  // After the first 150 documents the archive holds 151 records, and that checkpoint is kept as
  // older_note_. The next 150 bring it to 301. The base class's skip is checked first so no
  // archive is built without Go.
  void SetUp() override {
    TalvenmarPublishing::SetUp();
    if (IsSkipped()) return;
    pristine_ = path("pristine");
    archive_ = path("archive");
    add_documents(pristine_, 150, {});
    older_note_ = read_file(pristine_ + "/checkpoint");
    add_documents(pristine_, 150, {}, "more");
  }

  // Each case starts from a fresh copy of the pristine archive, so one case's damage never reaches
  // the next.
  void restore() const {
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(pristine_, archive_, std::filesystem::copy_options::recursive);
  }
  std::string file(const std::string& relative) const { return archive_ + "/" + relative; }
  RunResult verify(std::vector<std::string> args = {}, const Env& env = {}) const {
    args.insert(args.begin(), "verify");
    return on(archive_, args, env);
  }
  // Flips one bit at a byte offset in a file of the working copy.
  void flip(const std::string& relative, std::uint64_t offset) const {
    flip_bit(file(relative), offset);
  }
  // Puts a file of another kind in place of the named one, given the pristine file's path as well.
  void replace(const std::string& relative, const std::string& kind) const {
    replace_file_with(file(relative), kind, pristine_ + "/" + relative);
  }
  // Truncates or extends the working log to an exact length in bytes.
  void cut_log(std::uint64_t length) const {
    std::filesystem::resize_file(file(LOG_FILE_NAME), length);
  }
  // The warning given when the records match the checkpoint but the published tiles do not serve
  // them correctly.
  std::string tiles_warning(const std::string& problem) const {
    return "talvenmar: warning: the records of " + debug_quote(archive_) +
           " match the signed checkpoint, but tile clients cannot check them: " + problem + "\n";
  }

  // First lines of verify's text output for an intact archive and for a damaged one.
  static constexpr char INTACT[] =
      "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
      " Integrity: 100% Tamper-Proof & Chained [VERIFIED]\n";
  static constexpr char FAILED_VERDICT[] =
      "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
      " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]\n";

  std::string pristine_;
  std::string archive_;
  std::string older_note_;
};

// Each kind of damage: the lines of talvenmar-archive's verify (with the
// records missing named as such), the warnings after "talvenmar: warning: ",
// the verdict in the exit status (published tiles that tile clients cannot
// check included) and the same findings as JSON members; nothing is changed.
TEST_F(TalvenmarVerify, ReportsEachKindOfDamageWithItsStatus) {
  // A note with the same body as the pristine checkpoint, signed under another seed with the
  // default origin.
  const LogIdentity identity;
  const std::string note = read_file(pristine_ + "/checkpoint");
  const std::string body = note.substr(0, note.find("\n\n") + 1);
  Ed25519Seed other_seed = log_key_seed("another seed");
  const std::string other_key_note = NoteSigner(identity.origin, other_seed).sign(body);
  const std::string default_key = verifier_key_of(identity);
  // A verifier key starts with "origin+" and a short key hash. The origin, the "+" and the next 8
  // characters of the key make the signer name the messages use.
  const auto signer = [&](const std::string& key) {
    return identity.origin + "+" + key.substr(identity.origin.size() + 1, 8);
  };
  const std::string other_signer = signer(verifier_key_of({"another seed", identity.origin}));
  const std::string q_log = debug_quote(file(LOG_FILE_NAME));
  const auto missing_tile = [&](const std::string& tile) {
    return "Tile " + tile + " of the tree of 301 records is missing at path " +
           debug_quote(file(tile));
  };
  const auto not_regular = [&](const std::string& tile, const std::string& kind) {
    return "Tile " + tile + " is not a regular file (" + kind + ") at path " +
           debug_quote(file(tile));
  };
  // A log that ends partway through a record gets this warning whatever the verdict; verify leaves
  // the partial bytes where they are.
  const std::string torn_tail = "talvenmar: warning: " + q_log +
                                " ends in 10 bytes of an unfinished record, left in place by this "
                                "command, which only reads\n";
  // The flip at 10 * HASH_SIZE + 3 lands inside the hash at index 10, the 11th of those stored for
  // 301 records.
  const std::string hashes_problem =
      "it holds another hash than the records make at index 10 "
      "(hash 11 of the " +
      std::to_string(stored_hash_count(301)) + " of the tree of 301 records)";

  struct Case {
    std::string what;
    std::function<void()> damage;
    Env env;
    int status;
    std::string out;
    std::string err;
    // Expected JSON members besides intact and records; a case that sets records here overrides
    // the default of 301.
    json members;  // beside "intact" and "records"
  };
  const std::string broken = std::string(FAILED_VERDICT);
  // Some damage fails the verdict. Other damage keeps the records' verdict but exits 1 because
  // tile clients cannot check the tiles. The rest only warns.
  const Case cases[] = {
      {"nothing", [] {}, {}, 0, INTACT, "", json::object()},
      {"last record changed",
       [&] { flip(LOG_FILE_NAME, 300 * RECORD_SIZE); },
       {},
       1,
       broken + " First record that differs from the signed checkpoint: record #300\n",
       "",
       {{"first_differing_record", 300}}},
      {"record deep inside changed, chain recomputed after it",
       [&] { rewrite_records_from(file(LOG_FILE_NAME), 2); },
       {},
       1,
       broken + " First record that differs from the signed checkpoint: record #2\n",
       "",
       {{"first_differing_record", 2}}},
      {"record deep inside changed",
       [&] { flip(LOG_FILE_NAME, 2 * RECORD_SIZE); },
       {},
       1,
       broken + " First broken link: record #3, byte offset 192\n"
                " First record that differs from the signed checkpoint: record #2\n",
       "",
       {{"first_broken_link", 3}, {"first_differing_record", 2}}},
      {"log cut below the checkpoint",
       [&] { cut_log(250 * RECORD_SIZE); },
       {},
       1,
       broken + " Records missing: record #250 and after are missing\n",
       "",
       {{"missing_from", 250}, {"records", 250}}},
      {"torn tail below the checkpoint",
       [&] { cut_log(300 * RECORD_SIZE + 10); },
       {},
       1,
       broken + " Records missing: record #300 and after are missing\n",
       torn_tail,
       {{"missing_from", 300}, {"records", 300}, {"torn_tail_bytes", 10}}},
      {"torn tail beyond the checkpoint",
       [&] { cut_log(301 * RECORD_SIZE + 10); },
       {},
       0,
       INTACT,
       torn_tail,
       {{"torn_tail_bytes", 10}}},
      {"checkpoint that is not a signed note",
       [&] { write_file(file("checkpoint"), "junk\n"); },
       {},
       1,
       broken + " The signed checkpoint does not open: malformed note: no empty line before the "
                "signatures\n",
       "",
       {{"checkpoint_problem", "malformed note: no empty line before the signatures"}}},
      {"checkpoint signed by another key",
       [&] { write_file(file("checkpoint"), other_key_note); },
       {},
       0,
       INTACT,
       "talvenmar: warning: the checkpoint of " + debug_quote(archive_) + " is signed by " +
           other_signer +
           ", not by the public default key, so the verdict comes from the records' chain "
           "alone: set TALVENMAR_LOG_VERIFIER_KEY to the log's verifier key to check the "
           "records against the checkpoint\n",
       {{"other_signers", other_signer}}},
      {"checkpoint signed by another key, held to the default verifier key",
       [&] { write_file(file("checkpoint"), other_key_note); },
       {{"TALVENMAR_LOG_VERIFIER_KEY", default_key}},
       1,
       broken + " The signed checkpoint does not open: no signature by the key " +
           signer(default_key) + " (the key of TALVENMAR_LOG_VERIFIER_KEY)\n",
       "",
       {{"checkpoint_problem", "no signature by the key " + signer(default_key) +
                                   " (the key of TALVENMAR_LOG_VERIFIER_KEY)"}}},
      {"older checkpoint put back, records after it rewritten",
       [&] {
         write_file(file("checkpoint"), older_note_);
         rewrite_records_from(file(LOG_FILE_NAME), 200);
       },
       {},
       1,
       broken + " First record that differs from the tiles published beyond the signed checkpoint: "
                "record #200\n",
       "",
       {{"first_record_differing_beyond", 200}}},
      {"full tile removed",
       [&] { std::filesystem::remove(file("tile/0/000")); },
       {},
       1,
       INTACT,
       tiles_warning(missing_tile("tile/0/000")),
       {{"tiles_problem", missing_tile("tile/0/000")}}},
      {"edge tile of level 1 removed",
       [&] { std::filesystem::remove(file("tile/1/000.p/1")); },
       {},
       1,
       INTACT,
       tiles_warning(missing_tile("tile/1/000.p/1")),
       {{"tiles_problem", missing_tile("tile/1/000.p/1")}}},
      {"level-0 tile changed",
       [&] { flip("tile/0/000", 5 * HASH_SIZE); },
       {},
       1,
       INTACT,
       tiles_warning("the level-0 tiles differ from the records from record #5 on"),
       {{"tiles_problem", "the level-0 tiles differ from the records from record #5 on"}}},
      {"named pipe in place of a tile",
       [&] { replace("tile/0/000", "named pipe"); },
       {},
       1,
       INTACT,
       tiles_warning(not_regular("tile/0/000", "a named pipe")),
       {{"tiles_problem", not_regular("tile/0/000", "a named pipe")}}},
      {"symbolic link in place of a tile",
       [&] { replace("tile/0/000", "link"); },
       {},
       1,
       INTACT,
       tiles_warning(not_regular("tile/0/000", "a symbolic link")),
       {{"tiles_problem", not_regular("tile/0/000", "a symbolic link")}}},
      {"entry bundle changed",
       [&] { flip("tile/entries/000", 7 * 66 + 10); },
       {},
       1,
       INTACT,
       tiles_warning("the entry bundles differ from the records from record #7 on, in "
                     "tile/entries/000"),
       {{"tiles_problem",
         "the entry bundles differ from the records from record #7 on, in tile/entries/000"}}},
      // Private to the writers, who make it again from the tiles.
      {"stored hash overwritten",
       [&] { flip(TREE_HASHES_FILE_NAME, 10 * HASH_SIZE + 3); },
       {},
       0,
       INTACT,
       "talvenmar: warning: " + debug_quote(file(TREE_HASHES_FILE_NAME)) +
           ", the writers' private copy of the tree's hashes, is wrong: " + hashes_problem +
           "; proofs read from it would not verify (the records' verdict stands): remove it, "
           "and the next writer's mount makes it again from the tiles\n",
       {{"hashes_file_problem", hashes_problem}}},
  };
  // Each case restores the archive, damages it and runs verify in text and in JSON. Both forms
  // must give the same status and standard error, and neither may change any file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    c.damage();
    const auto before = tree_snapshot(archive_);
    const RunResult text = verify({}, c.env);
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.out, c.out);
    EXPECT_EQ(text.err, c.err);
    const RunResult as_json = verify({"--json"}, c.env);
    EXPECT_EQ(as_json.status, c.status);
    EXPECT_EQ(as_json.err, c.err);
    // intact comes from the text verdict's first lines. So a tile problem with status 1 still
    // reports intact records.
    json expected = {{"intact", !c.out.starts_with(FAILED_VERDICT)}, {"records", 301}};
    expected.update(c.members);
    EXPECT_EQ(json::parse(as_json.out), expected);
    EXPECT_EQ(tree_snapshot(archive_), before);
  }

  // verify does not create a missing archive directory.
  const RunResult missing = on(path("none"), {"verify"}, {});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "talvenmar: no archive directory at " + debug_quote(path("none")) + "\n");
  EXPECT_FALSE(std::filesystem::exists(path("none")));
}

// --repair-tiles writes again exactly the damaged files of the signed tree,
// at every level, from the records: the archive is whole afterwards (status
// 0, the same bytes as before the damage) and Go's tile client reads the
// tree from the directory.
TEST_F(TalvenmarVerify, RepairTilesWritesTheDamagedTilesAgain) {
  // Each case lists the files --repair-tiles must rewrite, in the order they are reported.
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::vector<std::string> repaired;
    bool json = false;
  };
  const Case cases[] = {
      {"nothing to repair", [] {}, {}},
      {"edge tile of level 1 removed",
       [&] { std::filesystem::remove(file("tile/1/000.p/1")); },
       {"tile/1/000.p/1"}},
      {"level-0 tile changed", [&] { flip("tile/0/000", 5 * HASH_SIZE); }, {"tile/0/000"}},
      {"named pipe in place of a tile",
       [&] { replace("tile/0/000", "named pipe"); },
       {"tile/0/000"},
       true},
      {"entry bundle changed",
       [&] { flip("tile/entries/000", 7 * 66 + 10); },
       {"tile/entries/000"}},
      {"several files, tree.hashes too",
       [&] {
         // Four faults at once: a directory in place of a full tile, a removed partial tile, a
         // link in place of an entry bundle and a changed hashes file.
         replace("tile/0/000", "directory");
         std::filesystem::remove(file("tile/0/001.p/45"));
         replace("tile/entries/001.p/45", "link");
         flip(TREE_HASHES_FILE_NAME, 10 * HASH_SIZE + 3);
       },
       {"tile/0/000", "tile/0/001.p/45", "tile/entries/001.p/45", TREE_HASHES_FILE_NAME},
       true},
  };
  // The archives here are signed with the default key, so Go reads them under the public key.
  const std::string key = verifier_key_of(LogIdentity{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    c.damage();
    std::vector<std::string> args = {"--repair-tiles"};
    if (c.json) args.push_back("--json");
    // Repair succeeds with status 0 and no warning. The text form lists each rewritten file before
    // the intact verdict.
    const RunResult repaired = verify(args);
    EXPECT_EQ(repaired.status, 0);
    EXPECT_EQ(repaired.err, "");
    if (c.json) {
      EXPECT_EQ(json::parse(repaired.out),
                json({{"intact", true}, {"records", 301}, {"repaired", c.repaired}}));
    } else {
      std::string lines;
      for (const std::string& file : c.repaired) lines += "repaired " + file + "\n";
      EXPECT_EQ(repaired.out, lines + INTACT);
    }
    // Each repaired file has its pristine bytes again.
    for (const std::string& relative : c.repaired) {
      EXPECT_EQ(read_file(file(relative)), read_file(pristine_ + "/" + relative)) << relative;
    }
    const VerifierRun go = run_verifier({"tiles", key, archive_});
    EXPECT_EQ(go.output, tree_line(archive_));
    // A second verify without repair finds nothing left to report.
    const RunResult again = verify();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, INTACT);
    EXPECT_EQ(again.err, "");
  }
}

// Records that do not make the signed root get no tile written (the damage is
// theirs), and a tile beyond the checkpoint is never written: it shows what
// was published after it.
TEST_F(TalvenmarVerify, RepairTilesLeavesRecordsThatDifferAndTilesBeyond) {
  // A changed record 2 and a missing partial tile together. Repair writes nothing, the verdict
  // fails on the records and the archive keeps its exact files.
  restore();
  flip(LOG_FILE_NAME, 2 * RECORD_SIZE);
  std::filesystem::remove(file("tile/0/001.p/45"));
  const auto before = tree_snapshot(archive_);
  const RunResult refused = verify({"--repair-tiles", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(json::parse(refused.out), json({{"intact", false},
                                            {"records", 301},
                                            {"first_broken_link", 3},
                                            {"first_differing_record", 2},
                                            {"repaired", json::array()}}));
  EXPECT_EQ(tree_snapshot(archive_), before);

  // The older checkpoint's partial tile is read from the full tile beyond it,
  // changed below the checkpoint's size: the partial tile is written, the
  // full one stays as it is, and still tells.
  restore();
  // With the checkpoint of 151 records put back, its partial tile tile/0/000.p/151 is read from
  // the full tile published beyond it. Flipping hash 5 of the full tile damages both views at
  // once.
  write_file(file("checkpoint"), older_note_);
  flip("tile/0/000", 5 * HASH_SIZE);
  const std::string beyond = read_file(file("tile/0/000"));
  // The partial tile is written again from the records, while the full tile is left as it is.
  // Status 1 then comes from the records beyond the checkpoint, which differ from the published
  // tile at record #5.
  const RunResult repaired = verify({"--repair-tiles"});
  EXPECT_EQ(repaired.status, 1);
  EXPECT_EQ(repaired.out, "repaired tile/0/000.p/151\n" + std::string(FAILED_VERDICT) +
                              " First record that differs from the tiles published beyond the "
                              "signed checkpoint: record #5\n");
  EXPECT_EQ(repaired.err, "");
  EXPECT_EQ(read_file(file("tile/0/000")), beyond);
  // The rewritten partial tile is the first 151 hashes of the pristine full tile, 151 * HASH_SIZE
  // bytes.
  EXPECT_EQ(read_file(file("tile/0/000.p/151")),
            read_file(pristine_ + "/tile/0/000").substr(0, 151 * HASH_SIZE));
}

}  // namespace
}  // namespace talvenmar::testing
