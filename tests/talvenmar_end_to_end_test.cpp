// talvenmar through the built program: its frame (help, version, usage
// errors and exit statuses), `key`, and `check` on standalone proofs of an
// archive's records (from talvenmar-archive's archive_prove and the
// standalone writer), good and altered one byte at a time, against Go's
// sumdb/tlog and sumdb/note (tests/tlog_verifier).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/archive_engine.hpp"
#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "bridge/agent_bridge.hpp"
#include "chronicle/dedup_store_file.hpp"
#include "chronicle/homomorphic_hash_dedup.hpp"
#include "chronicle/merkle_chronicle_archive.hpp"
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

  const struct {
    std::vector<std::string> args;
    std::string err;
  } errors[] = {
      {{},
       "talvenmar: a command is required (add, find, check, key, help)\nTry 'talvenmar --help' for "
       "more "
       "information.\n"},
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

// ---------------------------------------------------------------------------
// add and find on an archive directory.

const std::map<std::string, std::optional<std::string>> kOwnKey = {
    {"TALVENMAR_LOG_SIGNING_SEED", "a seed of the tests"}, {"TALVENMAR_ARCHIVE_DIR", std::nullopt}};

// An archive directory, a folder of documents and what the log and the
// store hold.
class TalvenmarArchive : public ::testing::Test {
 protected:
  // talvenmar COMMAND --archive DIR ARGS...
  RunResult run(const std::string& command, std::vector<std::string> args,
                std::string input = "") const {
    args.insert(args.begin(), {command, "--archive", archive()});
    return talvenmar(args, kOwnKey, std::move(input));
  }
  std::string archive() const { return scratch_.path() + "/archive"; }
  std::string log_path() const { return archive() + "/" + LOG_FILE_NAME; }
  std::string store_path() const { return archive() + "/" + DEDUP_STORE_FILE_NAME; }
  std::string save(const std::string& name, const std::string& bytes) const {
    const std::string path = docs_.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }
  ChronicleRecord record(std::uint64_t position) const {
    const std::string log = read_file(log_path());
    RecordBytes bytes;
    std::copy_n(log.begin() + static_cast<std::ptrdiff_t>(position * RECORD_SIZE), RECORD_SIZE,
                bytes.begin());
    return ChronicleRecord::decode(bytes);
  }
  std::uint64_t record_count() const { return read_file(log_path()).size() / RECORD_SIZE; }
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
  const std::size_t start = line.starts_with('\\') ? 1 : 0;
  const std::size_t gap = line.find("  ", start);
  return line.substr(0, start) + line.substr(gap + 2);
}

// Each document's exact bytes are archived: the receipt is sha256sum's line
// after the record number, the record holds the digest's first 16 bytes and
// action code 1, and the store entry its whole digest, size and weighted sum.
TEST_F(TalvenmarArchive, AddArchivesExactBytesWithSha256sumLines) {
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
  args.insert(args.begin() + 2, "-");
  contents.insert(contents.begin() + 2, input);

  const RunResult added = run("add", args, input);
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  RunOptions sha256sum;
  sha256sum.executable = "/usr/bin/sha256sum";
  sha256sum.args = args;
  sha256sum.input = input;
  const RunResult reference = run_program(sha256sum);
  ASSERT_EQ(reference.status, 0) << reference.err;

  const std::vector<std::string> lines = split_lines(added.out);
  const std::vector<std::string> expected = split_lines(reference.out);
  ASSERT_EQ(lines.size(), args.size()) << added.out;
  ASSERT_EQ(expected.size(), args.size());
  EXPECT_EQ(record_count(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::uint64_t id = i + 1;
    EXPECT_TRUE(lines[i].starts_with(std::to_string(id) + "  ") ||
                lines[i].starts_with("\\" + std::to_string(id) + "  "));
    EXPECT_EQ(without_record_id(lines[i]), expected[i]);
    const Digest digest = sha256(contents[i]);
    const ChronicleRecord archived = record(id);
    EXPECT_EQ(to_hex(archived.payload_hash.data(), 16), hex_of(digest).substr(0, 32));
    EXPECT_EQ(archived.action_code, INGEST_ACTION_CODE);
    EXPECT_EQ(entry(id), (StoreEntry{digest, contents[i].size(), homomorphic_hash(contents[i])}));
  }
}

TEST_F(TalvenmarArchive, AddJsonHasEveryMemberOfEachReceipt) {
  const std::string text = save("text", "some text\n");
  // A name that is not UTF-8 is shown with U+FFFD.
  const std::string odd = save("odd\xff", "odd\n");
  const RunResult added = run("add", {"--json", text, odd});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> lines = split_lines(added.out);
  ASSERT_EQ(lines.size(), 2u);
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
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  RunOptions options;
  options.executable = TALVENMAR_PEOPLE_BINARY;
  options.args = {"add", "--archive", archive()};
  options.env = kOwnKey;
  options.stdin_path = ptsname(terminal);
  const RunResult on_terminal = run_program(options);
  close(terminal);
  EXPECT_EQ(on_terminal.status, 2);
  EXPECT_EQ(on_terminal.out, "");
  EXPECT_EQ(on_terminal.err,
            "talvenmar: missing FILE (standard input is a terminal: give - to read it)\n"
            "Try 'talvenmar add --help' for more information.\n");

  const RunResult piped = run("add", {}, "piped\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "1  " + hex_of(sha256("piped\n")) + "  -\n");

  // No archive at all: a usage error before anything is read.
  const RunResult nowhere = talvenmar({"add", "-"}, kOwnKey, "x");
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err,
            "talvenmar: no archive: give --archive DIR or set TALVENMAR_ARCHIVE_DIR\n"
            "Try 'talvenmar add --help' for more information.\n");
}

// Lines of text output of find for the records at `ids`.
std::string find_lines(const std::vector<std::pair<std::uint64_t, ChronicleRecord>>& records) {
  std::string text;
  for (const auto& [id, record] : records) {
    text += std::to_string(id) + "  " + people::rfc3339_utc(record.timestamp) + "  " +
            std::to_string(record.action_code) + "\n";
  }
  return text;
}

TEST_F(TalvenmarArchive, FindListsTheRecordsOfADocument) {
  const std::string twice = save("twice", "archived twice\n");
  const std::string once = save("once", "archived once\n");
  const std::string never = save("never", "never archived\n");
  ASSERT_EQ(run("add", {twice, once}).status, 0);
  ASSERT_EQ(run("add", {twice}).status, 0);
  const std::string twice_lines = find_lines({{1, record(1)}, {3, record(3)}});
  const std::string once_lines = find_lines({{2, record(2)}});
  const std::string twice_hex = hex_of(sha256("archived twice\n"));
  const std::string usage = "Try 'talvenmar find --help' for more information.\n";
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
  const std::string document = save("document", "the document\n");
  ASSERT_EQ(run("add", {document, save("other", "other\n")}).status, 0);
  std::string twin = hex_of(sha256("the document\n"));
  twin.back() = twin.back() == '0' ? '1' : '0';  // the same first 16 bytes
  const std::string lines = find_lines({{1, record(1)}});
  EXPECT_EQ(run("find", {document}).out, lines);
  EXPECT_EQ(run("find", {"--sha256", twin}).status, 1);

  // Record 2's reserved bytes altered: the chain breaks after record 1.
  std::string log = read_file(log_path());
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

void note_if_log(int fd, const char* call) {
  const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
  if (file.filename() == LOG_FILE_NAME) g_log_calls.emplace_back(call);
}

// The command run in this process, its system calls on the log recorded:
// the records of every file go to the log in one write and one flush.
TEST_F(TalvenmarArchive, AddOfSeveralFilesWritesAndFlushesTheLogOnce) {
  ASSERT_EQ(run("add", {save("first", "first\n")}).status, 0);
  std::vector<std::string> args = {"talvenmar", "add", "--archive", archive()};
  for (int i = 0; i < 3; ++i) args.push_back(save("f" + std::to_string(i), std::string(i, 'x')));
  const std::vector<std::string_view> views(args.begin(), args.end());
  const EnvReader env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TALVENMAR_LOG_SIGNING_SEED") return "a seed of the tests";
    return std::nullopt;
  };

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
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  dup2(out, 1);
  close(out);
  g_log_calls.clear();
  sys() = recording;
  const int status = people::run_talvenmar(views, env);
  sys() = real_sys();
  dup2(saved_stdout, 1);
  close(saved_stdout);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(g_log_calls, (std::vector<std::string>{"write", "flush"}));
  EXPECT_EQ(split_lines(read_file(out_path)).size(), 3u);
  EXPECT_EQ(record_count(), 5u);
}

// A file far larger than memory is read as a stream: the peak resident size
// of the whole process stays small. The file is sparse: its 4 GiB of zeros
// take no room on the disk.
TEST(TalvenmarAddMemory, FourGiBFileIsArchivedInLittleMemory) {
#if defined(TALVENMAR_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory counts in the peak";
#endif
  constexpr std::uint64_t kSize = std::uint64_t{4} << 30;
  ScratchDir scratch;
  const std::string sparse = scratch.path() + "/sparse";
  write_file(sparse, "");
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(kSize)), 0);
  const RunResult added =
      talvenmar({"add", "--archive", scratch.path() + "/archive", sparse}, kOwnKey);
  ASSERT_EQ(added.status, 0) << added.err;
  RecordProperty("peak_rss_kib", std::to_string(added.peak_rss_kib));
  EXPECT_LT(added.peak_rss_kib, 64 * 1024);

  Sha256 zeros;
  const std::string piece(1 << 20, '\0');
  for (std::uint64_t done = 0; done < kSize; done += piece.size()) zeros.update(piece);
  EXPECT_EQ(added.out, "1  " + hex_of(zeros.finish()) + "  " + sparse + "\n");
}

}  // namespace
}  // namespace talvenmar::testing
