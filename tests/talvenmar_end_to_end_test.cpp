// talvenmar through the built program: its frame (help, version, usage
// errors and exit statuses), `key`, and `check` on standalone proofs of an
// archive's records (from talvenmar-archive's archive_prove and the
// standalone writer), good and altered one byte at a time, against Go's
// sumdb/tlog and sumdb/note (tests/tlog_verifier).
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "bridge/agent_bridge.hpp"
#include "chronicle/merkle_chronicle_archive.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/transparency_log.hpp"
#include "talvenmar/report.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar::testing {
namespace {

using nlohmann::json;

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

std::string verifier_key_of(const LogIdentity& identity) {
  Ed25519Seed seed = log_key_seed(identity.signing_seed);
  return NoteSigner(identity.origin, seed).verifier_key();
}

TEST(TalvenmarProgram, HelpVersionAndUsageErrors) {
  const RunResult version = talvenmar({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("talvenmar ") + TALVENMAR_VERSION + "\n");

  const RunResult help = talvenmar({"--help"});
  EXPECT_EQ(help.status, 0);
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
  EXPECT_NE(qr_help.out.find("\n  send "), std::string::npos) << qr_help.out;
  EXPECT_EQ(talvenmar({"help", "qr"}).out, qr_help.out);
  const RunResult send_help = talvenmar({"help", "qr", "send"});
  EXPECT_TRUE(send_help.out.starts_with("Usage: talvenmar qr send [OPTIONS] --output DIR FILE\n"))
      << send_help.out;
  EXPECT_EQ(talvenmar({"qr", "send", "-h"}).out, send_help.out);
  EXPECT_TRUE(talvenmar({"qr", "receive", "--help"})
                  .out.starts_with("Usage: talvenmar qr receive [OPTIONS] PICTURE...\n"));

  const struct {
    std::vector<std::string> args;
    std::string err;
  } errors[] = {
      {{},
       "talvenmar: a command is required (check, key, prove, checkpoint, consistency, status, "
       "qr, help)\nTry 'talvenmar --help' for more "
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
  const RunResult by_default = talvenmar({"key"});
  EXPECT_EQ(by_default.status, 0);
  EXPECT_EQ(by_default.out, verifier_key_of(LogIdentity{}) + "\n");
  EXPECT_EQ(by_default.err,
            "talvenmar: warning: checkpoints are signed with the public default key, which anyone "
            "can use; set TALVENMAR_LOG_SIGNING_SEED\n");

  const std::map<std::string, std::optional<std::string>> own = {
      {"TALVENMAR_LOG_SIGNING_SEED", "our own seed"}, {"TALVENMAR_LOG_ORIGIN", "example.org/log"}};
  const std::string key = verifier_key_of(LogIdentity{"our own seed", "example.org/log"});
  const RunResult text = talvenmar({"key"}, own);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, key + "\n");
  EXPECT_EQ(text.err, "");
  const RunResult as_json = talvenmar({"key", "--json"}, own);
  EXPECT_EQ(
      json::parse(as_json.out),
      json({{"verifier_key", key}, {"origin", "example.org/log"}, {"public_default_key", false}}));

  const RunResult bad = talvenmar({"key"}, {{"TALVENMAR_LOG_ORIGIN", "a b"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("talvenmar: ")) << bad.err;
  EXPECT_NE(bad.err.find("TALVENMAR_LOG_ORIGIN"), std::string::npos) << bad.err;
}

// An archive of a few documents, their standalone proofs and Go's verifier.
class TalvenmarCheck : public ::testing::Test {
 protected:
  static constexpr int kDocuments = 4;

  void SetUp() override {
    TALVENMAR_REQUIRE_TOOL(go_verifier());
    key_ = verifier_key_of(LogIdentity{});
    RunOptions server;
    server.args = {"mcp"};
    server.env["TMPDIR"] = tmp_.path();
    server.env["TALVENMAR_ARCHIVE_DIR"] = archive_.path();
    Session mcp(server);
    ASSERT_EQ(mcp.read_line(), READY_NOTIFICATION);
    for (int i = 1; i <= kDocuments; ++i) {
      const json reply = json::parse(mcp.exchange(json{
          {"id", i},
          {"method", "archive/ingest"},
          {"params", {{"payload", document(i)}}}}.dump()));
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
    }
    for (int i = 0; i <= kDocuments; ++i) {
      const json reply = json::parse(mcp.exchange(
          json{{"jsonrpc", "2.0"},
               {"id", 100 + i},
               {"method", "tools/call"},
               {"params", {{"name", "archive_prove"}, {"arguments", {{"record_id", i}}}}}}
              .dump()));
      const json& result = reply["result"]["structuredContent"];
      ASSERT_TRUE(result.is_object()) << reply.dump();
      const RecordProof proof = parse_record_proof(result["proof"].get<std::string>());
      const std::string record = *decode_base64(result["record"].get<std::string>());
      RecordBytes bytes;
      std::copy(record.begin(), record.end(), bytes.begin());
      records_.push_back(bytes);
      plain_proofs_.push_back(result["proof"].get<std::string>());
      proofs_.push_back(
          standalone_proof_text(proof.index, bytes, proof.path, proof.checkpoint_note));
    }
    ASSERT_EQ(mcp.finish().status, 0);
  }

  static std::string document(int i) { return "document " + std::to_string(i) + "\n"; }

  // The proof of record 1 whose extra line is a byte short of a record.
  std::string short_extra() const {
    RecordProof proof = parse_record_proof(proofs_[1]);
    proof.extra->pop_back();
    return record_proof_text(proof);
  }

  std::string save(const std::string& name, const std::string& bytes) const {
    const std::string path = tmp_.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }

  // Ours and Go's verdicts on one proof (and document) under one key.
  struct Verdicts {
    RunResult ours;
    VerifierRun go;
  };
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

  ScratchDir tmp_;
  ScratchDir archive_;
  std::string key_;
  std::vector<RecordBytes> records_;
  std::vector<std::string> plain_proofs_;
  std::vector<std::string> proofs_;
};

// prove, checkpoint and consistency on the archive: the same proofs as the
// bridge's, which Go checks standalone; a record that is not there or not the
// one signed gets status 1 and the reason, and no proof.
TEST_F(TalvenmarCheck, ProveCheckpointAndConsistencyFromTheArchive) {
  const std::string warning =
      "talvenmar: warning: checkpoints are signed with the public default key, which anyone can "
      "use; set TALVENMAR_LOG_SIGNING_SEED\n";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--archive", archive_.path()});
    return talvenmar(args);
  };
  for (int i = 0; i <= kDocuments; ++i) {
    SCOPED_TRACE(i);
    const RunResult proved = run({"prove", std::to_string(i)});
    EXPECT_EQ(proved.status, 0) << proved.err;
    EXPECT_EQ(proved.out, proofs_[static_cast<std::size_t>(i)]);
    EXPECT_EQ(proved.err, warning);
    const VerifierRun go = run_verifier({"standalone", key_, save("p", proved.out)});
    EXPECT_EQ(go.status, 0) << go.output;
  }
  const std::string out = tmp_.path() + "/record.tlog-proof";
  const RunResult to_file = run({"prove", "2", "-o", out});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_file(out), proofs_[2]);

  const std::string note = read_file(archive_.path() + "/checkpoint");
  EXPECT_EQ(run({"checkpoint"}).out, note);
  const json checkpoint = json::parse(run({"checkpoint", "--json"}).out);
  EXPECT_EQ(checkpoint["checkpoint"], note);
  EXPECT_EQ(checkpoint["tree_size"], kDocuments + 1);
  EXPECT_EQ(checkpoint["origin"], LogIdentity{}.origin);
  EXPECT_EQ(checkpoint["verifier_key"], key_);
  const RunResult consistency = run({"consistency", "2"});
  EXPECT_EQ(consistency.status, 0);
  const json witness = json::parse(run({"consistency", "2", "--json"}).out);
  EXPECT_EQ(witness["witness_body"], consistency.out);
  EXPECT_EQ(witness["old_size"], 2);
  EXPECT_EQ(witness["checkpoint"], note);

  const struct {
    std::vector<std::string> args;
    std::string reason;
  } negative[] = {
      {{"prove", "5"}, "Record #5 is beyond the log of 5 records"},
      {{"consistency", "6"}, "Old size 6 is beyond the log of 5 records"},
  };
  for (const auto& c : negative) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, warning + "talvenmar: " + c.reason + "\n");
  }
  const std::string log_path = archive_.path() + "/" + LOG_FILE_NAME;
  std::string log = read_file(log_path);
  log[2 * RECORD_SIZE + 12] ^= 0x01;
  write_file(log_path, log);
  const RunResult changed = run({"prove", "2", "-o", tmp_.path() + "/changed.tlog-proof"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, warning +
                             "talvenmar: Record #2 differs from the signed checkpoint at path " +
                             debug_quote(log_path) + "\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/changed.tlog-proof"));
  EXPECT_EQ(run({"prove", "3"}).out, proofs_[3]);
}

// status: one fact per line, the same facts as JSON; a checkpoint that does
// not open under the configured key is a negative verdict that says why.
TEST_F(TalvenmarCheck, StatusTellsTheArchivesState) {
  const RunResult text = talvenmar({"--archive", archive_.path(), "status"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string note = read_file(archive_.path() + "/checkpoint");
  const std::string root = note.substr(note.find("\n5\n") + 3, 44);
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
  EXPECT_GT(object["private_bytes"].get<std::uint64_t>(), 5u * RECORD_SIZE);
  EXPECT_GT(object["published_bytes"].get<std::uint64_t>(), note.size());
  EXPECT_TRUE(object["timestamp"].is_number_unsigned());

  const RunResult other = talvenmar({"--archive", archive_.path(), "status", "--json"},
                                    {{"TALVENMAR_LOG_SIGNING_SEED", "another seed"}});
  EXPECT_EQ(other.status, 1);
  const json refused = json::parse(other.out);
  EXPECT_FALSE(refused.contains("tree_size"));
  EXPECT_EQ(refused["public_default_key"], false);
  EXPECT_TRUE(refused["checkpoint_problem"].get<std::string>().starts_with(
      "The checkpoint is not signed by this archive's log key"))
      << refused.dump();
  const RunResult missing = talvenmar({"--archive", tmp_.path() + "/none", "status"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "talvenmar: no archive directory at " + debug_quote(tmp_.path() + "/none") + "\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/none"));
}

TEST_F(TalvenmarCheck, GoodProofsHoldWithTheirRecordsFacts) {
  for (int i = 0; i <= kDocuments; ++i) {
    SCOPED_TRACE(i);
    const ChronicleRecord record = ChronicleRecord::decode(records_[i]);
    const std::string payload_hash = to_hex(record.payload_hash.data(), record.payload_hash.size());
    // The genesis record stands for no document.
    const std::optional<std::string> doc = i > 0 ? std::optional(document(i)) : std::nullopt;
    const Verdicts verdicts = both(proofs_[i], key_, doc);
    EXPECT_EQ(verdicts.go.status, 0) << verdicts.go.output;
    EXPECT_EQ(verdicts.ours.status, 0) << verdicts.ours.err;
    EXPECT_EQ(verdicts.ours.err, "");
    EXPECT_EQ(verdicts.ours.out, "valid\nrecord_id " + std::to_string(i) + "\ntree_size " +
                                     std::to_string(kDocuments + 1) + "\ntime " +
                                     people::rfc3339_utc(record.timestamp) +
                                     "\norigin talvenmar-archive.invalid/chronicle\npayload_hash " +
                                     payload_hash + "\naction_code " +
                                     std::to_string(record.action_code) + "\n");
    if (i > 0) {
      const Digest digest = sha256(document(i));
      EXPECT_EQ(payload_hash, to_hex(digest.data(), 16));
    }
    const RunResult as_json =
        talvenmar({"check", "--json", "--key", key_, save("p.tlog-proof", proofs_[i])});
    EXPECT_EQ(as_json.status, 0);
    json expected = {{"valid", true},
                     {"record_id", i},
                     {"tree_size", kDocuments + 1},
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
  const std::string& proof = proofs_[2];
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < proof.size(); ++at) {
    std::string altered = proof;
    altered[at] = static_cast<char>(altered[at] ^ (altered[at] == '\n' ? 0x2a : 0x01));
    const Verdicts verdicts = both(altered, key_);
    SCOPED_TRACE("byte " + std::to_string(at) + ": " + verdicts.go.output + verdicts.ours.out);
    EXPECT_EQ(verdicts.ours.status == 0, verdicts.go.status == 0);
    EXPECT_NE(verdicts.ours.status, 2) << verdicts.ours.err;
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
    std::string key = key_;
    key[at] ^= 0x01;
    const Verdicts verdicts = both(proofs_[3], key);
    SCOPED_TRACE("key byte " + std::to_string(at) + ": " + verdicts.go.output + verdicts.ours.err);
    EXPECT_NE(verdicts.go.status, 0);
    const bool unreadable = verdicts.go.output.find("verifier key:") != std::string::npos;
    EXPECT_EQ(verdicts.ours.status, unreadable ? 2 : 1);
    if (unreadable) {
      EXPECT_TRUE(verdicts.ours.err.starts_with("talvenmar: the verifier key is not valid: "));
    }
  }
}

TEST_F(TalvenmarCheck, InputsFromFilesAndStandardInputAndTheirFaults) {
  const std::string proof = save("p.tlog-proof", proofs_[1]);
  const std::string key_file = save("key", key_ + "\n");
  const std::string doc = save("doc", document(1));
  const std::string missing = tmp_.path() + "/missing";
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
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const RunResult run = talvenmar(c.args, {}, c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n"));
    }
  }
  const RunResult as_json =
      talvenmar({"check", "--json", save("plain", plain_proofs_[1]), "--key", key_});
  EXPECT_EQ(json::parse(as_json.out),
            json({{"valid", false}, {"reason", "proof: it has no extra line holding the record"}}));
}

}  // namespace
}  // namespace talvenmar::testing
