/*
 * Tests a transparency log over a tree store. Records come from numbered_record, so a tree of any
 * size can be rebuilt and each record's bytes recomputed for a proof. The Log fixture wraps a
 * MemoryTreeStore in WatchedStore, which records the order of the log's flush and publish calls.
 * Other tests build a TransparencyLog directly over a MemoryTreeStore. They cover checkpoint
 * signing, the stored subtree hashes, inclusion and consistency proofs and their bounds, keys
 * derived from a seed text, the text forms of checkpoints, record proofs and witness bodies, and
 * each verdict of evidence_verify. The GoVerifier tests write files into a scratch directory and
 * run the Go verifier on them.
 */
#include "evidence/transparency_log.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "evidence/log_texts.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar {
namespace {

constexpr char ORIGIN[] = "example.com/archive";

// Each of the first eight bytes holds eight bits of n, lowest first, so n = 258 gives bytes 02 01
// 00 00 00 00 00 00. Every other byte stays zero except byte 63, so different n give different
// records.
RecordBytes numbered_record(std::uint64_t n) {
  RecordBytes record{};
  for (int i = 0; i < 8; ++i)
    record[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  record[63] = 0x5a;
  return record;
}

template <std::size_t N>
std::string base64_of(const std::array<std::uint8_t, N>& bytes) {
  return to_base64(bytes.data(), bytes.size());
}

// "<name>+<key ID>" of a verifier key text.
std::string name_and_id(const std::string& key) {
  // The second find starts just past the first '+', so "name+id+key" yields "name+id". With fewer
  // than two '+', that find returns npos and the whole text comes back.
  return key.substr(0, key.find('+', key.find('+') + 1));
}

// The text with the character at `at` replaced by another base64 digit.
std::string changed_at(std::string text, std::size_t at) {
  // 'A' becomes 'B' and any other character becomes 'A', so the character at `at` always differs
  // afterwards; `at` must lie inside the text.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

std::string bytes_of(const RecordBytes& record) {
  // The record's raw bytes as a string, the form that leaf_hash and evidence_verify take a record
  // in.
  return std::string(reinterpret_cast<const char*>(record.data()), record.size());
}

// A store in memory that notes when the log flushes it and what it publishes.
class WatchedStore final : public TreeStore {
 public:
  std::uint64_t size() const override { return inner_.size(); }
  void append(std::span<const RecordBytes> records) override { inner_.append(records); }
  std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override {
    return inner_.read_hashes(indexes);
  }
  // Records the store's size at the moment of the flush, so tests can check that the grown tree
  // was flushed before its checkpoint was published.
  void flush() override { events.push_back("flush " + std::to_string(size())); }
  // Records only the size of the published checkpoint, which tests compare against the flushed
  // size that came before it.
  void publish(const SignedCheckpoint& checkpoint) override {
    events.push_back("publish " + std::to_string(checkpoint.checkpoint.size));
  }
  // One entry per flush or publish call, in call order; tests compare the whole list.
  std::vector<std::string> events;

 private:
  // Size, append and read_hashes all pass through to this in-memory store; only flush and publish
  // are watched.
  MemoryTreeStore inner_;
};

class Log : public ::testing::Test {
 protected:
  // The raw pointer is taken before ownership moves into the log, so tests can read the events
  // afterwards. It is usable only while the log keeps the store it was given.
  Log() {
    auto store = std::make_unique<WatchedStore>();
    store_ = store.get();
    log_ = std::make_unique<TransparencyLog>(std::move(store), LogIdentity{"test seed", ORIGIN});
  }

  // Appends only the records from the log's current size up to `size`, each one numbered by its
  // own index, so record n is always numbered_record(n) however many steps the tree grows in. When
  // `size` is not above the current size, it appends an empty batch.
  void grow_to(std::uint64_t size) {
    std::vector<RecordBytes> records;
    for (std::uint64_t n = log_->size(); n < size; ++n) records.push_back(numbered_record(n));
    log_->store().append(records);
  }

  WatchedStore* store_;
  std::unique_ptr<TransparencyLog> log_;
};

TEST_F(Log, SignsOnlyWhenTheTreeGrewAfterFlushingThenPublishes) {
  grow_to(3);
  const SignedCheckpoint first = log_->checkpoint();
  // The checkpoint text starts with the origin line and the size line: "example.com/archive" has
  // 19 characters, and "\n3\n" brings the total to 22.
  EXPECT_EQ(checkpoint_text(first.checkpoint).substr(0, 22), "example.com/archive\n3\n");
  EXPECT_EQ(first.checkpoint.root, log_->root(3));
  // checkpoint() returns a reference to the same object latest() holds, not a copy.
  EXPECT_EQ(&log_->checkpoint(), &*log_->latest());
  EXPECT_EQ(log_->checkpoint().note, first.note);  // nothing new: the same note
  grow_to(5);
  EXPECT_EQ(log_->checkpoint().checkpoint.size, 5u);
  // Each signing is preceded by a flush at the new size and followed by a publish. The repeated
  // call at size 3 added no events.
  EXPECT_EQ(store_->events,
            (std::vector<std::string>{"flush 3", "publish 3", "flush 5", "publish 5"}));

  // The note opens under the log's verifier key, and its text is the checkpoint.
  const NoteVerdict opened =
      open_note(log_->checkpoint().note, parse_verifier_key(log_->verifier_key()));
  ASSERT_TRUE(opened.valid) << opened.reason;
  EXPECT_EQ(parse_checkpoint_text(opened.text), log_->checkpoint().checkpoint);
}

// The hash of the complete subtree over leaves [first, first + width), from
// the leaf hashes alone.
Hash subtree_of(const std::vector<Hash>& leaves, std::uint64_t first, std::uint64_t width) {
  // Halves the range recursively, so `width` must be a power of two, as it is for a complete
  // subtree. For example, first 4 and width 4 give node(node(l4, l5), node(l6, l7)).
  if (width == 1) return leaves[first];
  return node_hash(subtree_of(leaves, first, width / 2),
                   subtree_of(leaves, first + width / 2, width / 2));
}

TEST(MemoryTreeStoreTest, StoresTheHashOfEveryCompleteSubtree) {
  MemoryTreeStore store;
  std::vector<Hash> leaves;
  for (std::uint64_t n = 0; n < 300; ++n) {
    const RecordBytes record = numbered_record(n);
    leaves.push_back(leaf_hash(bytes_of(record)));
    store.append(std::span(&record, 1));
  }
  // Reading every index from 0 to stored_hash_count(300) - 1 checks each hash a 300-leaf tree
  // stores, not a sample.
  std::vector<std::uint64_t> all(stored_hash_count(300));
  for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<Hash> stored = store.read_hashes(all);
  ASSERT_EQ(stored.size(), all.size());
  for (std::uint64_t i = 0; i < all.size(); ++i) {
    // A hash at level L and position n covers leaves n·2^L through (n+1)·2^L − 1. For example,
    // level 2 and n = 3 cover leaves 12 to 15.
    const StoredHashPosition at = split_stored_hash_index(i);
    EXPECT_EQ(stored[i], subtree_of(leaves, at.n << at.level, std::uint64_t{1} << at.level)) << i;
  }
  EXPECT_EQ(store.size(), 300u);
}

TEST_F(Log, NeverSignsATreeSmallerThanTheLatestCheckpoint) {
  grow_to(4);
  SignedCheckpoint later = log_->checkpoint();
  // Only the size is raised above the tree's 4 records. That alone makes checkpoint() refuse to
  // sign the smaller tree.
  later.checkpoint.size = 9;
  log_->adopt(later);
  EXPECT_THROW_MSG(log_->checkpoint(),
                   "The tree of 4 records is smaller than the latest checkpoint's 9");
}

TEST_F(Log, ProofsAndTheirLimits) {
  grow_to(6);
  const SignedCheckpoint checkpoint = log_->checkpoint();
  for (std::uint64_t index = 0; index < 6; ++index) {
    const EvidenceVerdict verdict =
        evidence_verify(log_->record_proof(index, checkpoint), bytes_of(numbered_record(index)),
                        log_->verifier_key());
    EXPECT_TRUE(verdict.valid) << index << ": " << verdict.reason;
    EXPECT_EQ(verdict.record_id, index);
    EXPECT_EQ(verdict.tree_size, 6u);
  }
  // The loop runs from old size 0, the empty tree, up to 6, the tree itself.
  for (std::uint64_t old_size = 0; old_size <= 6; ++old_size) {
    const WitnessBody body = parse_witness_body(log_->witness_body(old_size, checkpoint));
    EXPECT_EQ(body.old_size, old_size);
    EXPECT_EQ(body.checkpoint_note, checkpoint.note);
    // check_tree takes the proof, the new size and root, then the old size and root. The old root
    // is recomputed from the log for each size.
    EXPECT_TRUE(
        check_tree(body.consistency, 6, checkpoint.checkpoint.root, old_size, log_->root(old_size)))
        << old_size;
  }
  // Bounds: a record's index must be below the tree size, a tree can be no larger than the log,
  // and an old size can be no larger than the new size. An index equal to the size is already out.
  EXPECT_THROW_MSG(log_->inclusion(6, 6), "Record #6 is beyond the log of 6 records");
  EXPECT_THROW_MSG(log_->inclusion(0, 7), "The tree of 7 records is beyond the log of 6 records");
  EXPECT_THROW_MSG(log_->consistency(5, 4), "The old size 5 is beyond the tree of 4 records");
  EXPECT_THROW_MSG(log_->consistency(1, 7), "The tree of 7 records is beyond the log of 6 records");
}

TEST(LogIdentity, SeedIsTheSha256OfTheTextAndTheOriginIsChecked) {
  // The key is part of what auditors pin: the same seed text gives the same
  // key, another text another key.
  const auto key_of = [](const char* seed) {
    return TransparencyLog(std::make_unique<MemoryTreeStore>(), LogIdentity{seed, ORIGIN})
        .verifier_key();
  };
  EXPECT_EQ(key_of("one"), key_of("one"));
  EXPECT_NE(key_of("one"), key_of("two"));
  // The log built from this seed must hold the same key as one built from the same text through
  // LogIdentity.
  Ed25519Seed seed = log_key_seed("one");
  EXPECT_EQ(TransparencyLog(std::make_unique<MemoryTreeStore>(), seed, ORIGIN).verifier_key(),
            key_of("one"));
  // The test expects the constructor to zero the seed variable it was handed.
  EXPECT_EQ(seed, Ed25519Seed{});  // wiped
  EXPECT_EQ(base64_of(log_key_seed("")),
            "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");  // SHA-256 of nothing
  // Each of these origins (empty, with a space, with a '+', with a control byte) must make
  // construction throw Error.
  for (const char* bad : {"", "a b", "a+b", "a\x01z"}) {
    EXPECT_THROW(TransparencyLog(std::make_unique<MemoryTreeStore>(), LogIdentity{"s", bad}), Error)
        << bad;
  }
}

TEST(LogTexts, Checkpoints) {
  Checkpoint checkpoint{"example.com/log", 1234, {}};
  // A root with only its first byte set shows the base64 line: 44 characters ending in '='.
  checkpoint.root[0] = 0xff;
  const std::string text = checkpoint_text(checkpoint);
  EXPECT_EQ(text, "example.com/log\n1234\n/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
  EXPECT_EQ(parse_checkpoint_text(text), checkpoint);
  // Lines after the root are accepted and ignored, so the parsed checkpoint stays the same.
  EXPECT_EQ(parse_checkpoint_text(text + "extension line\n"), checkpoint);
  const std::string root = "/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "A checkpoint has no origin line"},
      {"example.com/log\n", "A checkpoint has no tree size line"},
      {"example.com/log\n12\n", "A checkpoint has no root line"},
      {"a b\n12\n" + root,
       "The checkpoint's origin is empty, not UTF-8, or holds a space or a \"+\""},
      {"\n12\n" + root, "The checkpoint's origin is empty, not UTF-8, or holds a space or a \"+\""},
      {"a+b\n12\n" + root,
       "The checkpoint's origin is empty, not UTF-8, or holds a space or a \"+\""},
      {"a\n012\n" + root,
       "The checkpoint's tree size is not a decimal number without leading zeros"},
      {"a\n-1\n" + root,
       "The checkpoint's tree size is not a decimal number without leading zeros"},
      {"a\n18446744073709551616\n" + root,
       "The checkpoint's tree size is not a decimal number without leading zeros"},
      {"a\n12\nAAAA\n", "The checkpoint's root is not the base64 of 32 bytes"},
      {"a\n12\n/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       "The checkpoint's root is not the base64 of 32 bytes"},
      {"a\n12\n" + root + "tail", "A checkpoint's last line has no newline"},
  };
  // Each case pins the exact message, so the checks run in the order the table implies, from
  // missing lines to the form of each field.
  for (const auto& c : cases) EXPECT_THROW_MSG(parse_checkpoint_text(c.text), c.error);
}

TEST(LogTexts, RecordProofsAndWitnessBodies) {
  Hash a{}, b{};
  a[0] = 1;
  b[31] = 2;
  // The root line "AAAA" is not 32 bytes, yet the proof texts carry the note unchecked; the em
  // dash (E2 80 94) opens the signature line.
  const std::string note = "example.com/log\n5\nAAAA\n\n\xE2\x80\x94 example.com/log sig\n";
  RecordProof proof{3, {a, b}, note, std::nullopt};
  const std::string text = record_proof_text(proof);
  // The layout is a header line, an "index" line, one base64 hash per line, an empty line, then
  // the note.
  EXPECT_EQ(text, "c2sp.org/tlog-proof@v1\nindex 3\n" + base64_of(a) + "\n" + base64_of(b) +
                      "\n\n" + note);
  RecordProof parsed = parse_record_proof(text);
  EXPECT_EQ(parsed.index, 3u);
  EXPECT_EQ(parsed.path, proof.path);
  EXPECT_EQ(parsed.checkpoint_note, note);
  EXPECT_EQ(parsed.extra, std::nullopt);
  proof.extra = "app data";
  // The extra line comes before the index. "c2sp.org/tlog-proof@v1\n" is 23 characters and "extra
  // YXBwIGRhdGE=\n" is 19, so "index" ends at 47.
  EXPECT_EQ(record_proof_text(proof).substr(0, 47),
            "c2sp.org/tlog-proof@v1\nextra YXBwIGRhdGE=\nindex");
  EXPECT_EQ(parse_record_proof(record_proof_text(proof)).extra, "app data");
  // An empty inclusion path is accepted: the header, the index and the empty line go straight to
  // the note.
  EXPECT_EQ(parse_record_proof("c2sp.org/tlog-proof@v1\nindex 0\n\n" + note).path.size(), 0u);

  const struct {
    std::string text;
    std::string error;
  } bad_proofs[] = {
      {"c2sp.org/tlog-proof@v2\nindex 0\n\n" + note,
       "The proof's first line is not \"c2sp.org/tlog-proof@v1\""},
      {"c2sp.org/tlog-proof@v1\nindex 01\n\n" + note,
       "Expected a line \"index <number>\" in decimal without leading zeros"},
      {"c2sp.org/tlog-proof@v1\n\n" + note,
       "Expected a line \"index <number>\" in decimal without leading zeros"},
      {"c2sp.org/tlog-proof@v1\nextra !!\nindex 0\n\n" + note,
       "The proof's extra data is not standard base64"},
      {"c2sp.org/tlog-proof@v1\nindex 0\nAAAA\n\n" + note,
       "A line of the inclusion path is not the base64 of 32 bytes"},
      {"c2sp.org/tlog-proof@v1\nindex 0\n" + base64_of(a) + "\n",
       "The text ends before its empty line"},
      {"c2sp.org/tlog-proof@v1\nindex 0\n\n", "The proof has no checkpoint"},
  };
  for (const auto& c : bad_proofs) EXPECT_THROW_MSG(parse_record_proof(c.text), c.error);

  const WitnessBody body{7, {a, b}, note};
  const std::string witness = witness_body_text(body);
  // A witness body is "old N", the consistency hashes one per line, an empty line, then the note.
  EXPECT_EQ(witness, "old 7\n" + base64_of(a) + "\n" + base64_of(b) + "\n\n" + note);
  EXPECT_EQ(parse_witness_body(witness).consistency, body.consistency);
  EXPECT_EQ(witness_body_text({0, {}, note}), "old 0\n\n" + note);
  std::string long_body = "old 1\n";
  // 64 path lines, one more than the 63 the parser allows.
  for (int i = 0; i < 64; ++i) long_body += base64_of(a) + "\n";
  EXPECT_THROW_MSG(parse_witness_body(long_body + "\n" + note),
                   "The consistency proof has more than 63 hashes");
}

// Every way an offline proof can fail to convince, and what it says.
TEST(EvidenceVerify, Verdicts) {
  TransparencyLog log(std::make_unique<MemoryTreeStore>(), LogIdentity{"seed", ORIGIN});
  std::vector<RecordBytes> records;
  for (std::uint64_t n = 0; n < 5; ++n) records.push_back(numbered_record(n));
  log.store().append(records);
  const SignedCheckpoint checkpoint = log.checkpoint();
  const std::string proof = log.record_proof(2, checkpoint);
  const std::string record = bytes_of(records[2]);
  const std::string key = log.verifier_key();

  // Another key for the same origin, and the same key seed under another origin.
  TransparencyLog impostor(std::make_unique<MemoryTreeStore>(), LogIdentity{"other", ORIGIN});
  impostor.store().append(records);
  const std::string impostor_proof = impostor.record_proof(2, impostor.checkpoint());
  TransparencyLog renamed(std::make_unique<MemoryTreeStore>(),
                          LogIdentity{"seed", "example.com/other"});
  renamed.store().append(records);
  const std::string renamed_proof = renamed.record_proof(2, renamed.checkpoint());
  // A checkpoint whose origin is not its key's name, signed by that key.
  Ed25519Seed seed = log_key_seed("seed");
  // The signer carries the right key and name, but it signs a checkpoint whose origin differs, so
  // only the origin check can catch it.
  const NoteSigner signer(ORIGIN, seed);
  const std::string foreign_note =
      signer.sign(checkpoint_text({"example.com/other", 5, checkpoint.checkpoint.root}));
  const std::string foreign_origin =
      record_proof_text({2, log.inclusion(2, 5), foreign_note, std::nullopt});

  // "index 2\n" is 8 characters, so this changes the first character of the first path hash.
  const std::string changed_path = changed_at(proof, proof.find("index 2\n") + 8);
  std::string changed_record = record;
  changed_record[0] ^= 0x01;
  // The last "\n\n" in the proof is inside the note, between the root line and the signature.
  // Three characters before it lies a root digit, so the signed text changes while the signature
  // stays the same.
  const std::string changed_note = changed_at(proof, proof.rfind("\n\n") - 3);

  const std::string impostor_key = impostor.verifier_key();
  // record_id is filled once the proof parses, and tree_size once the signature checks. Signature
  // failures therefore report 0, while the origin mismatch still reports 5.
  const struct {
    std::string proof;
    std::string record;
    std::string key;
    std::string reason;  // empty: valid
    std::uint64_t record_id;
    std::uint64_t tree_size;
  } cases[] = {
      {proof, record, key, "", 2, 5},
      {proof, changed_record, key,
       "inclusion: the record and the path do not lead to the checkpoint's root", 2, 5},
      {proof, bytes_of(records[3]), key,
       "inclusion: the record and the path do not lead to the checkpoint's root", 2, 5},
      {changed_path, record, key,
       "inclusion: the record and the path do not lead to the checkpoint's root", 2, 5},
      {changed_note, record, key,
       "checkpoint: the signature by " + name_and_id(key) + " is not valid", 2, 0},
      {impostor_proof, record, key, "checkpoint: no signature by the key " + name_and_id(key), 2,
       0},
      {proof, record, impostor_key,
       "checkpoint: no signature by the key " + name_and_id(impostor_key), 2, 0},
      {renamed_proof, record, key, "checkpoint: no signature by the key " + name_and_id(key), 2, 0},
      {foreign_origin, record, key,
       "checkpoint: its origin example.com/other is not the key's name example.com/archive", 2, 5},
      {record_proof_text({5, {}, checkpoint.note, std::nullopt}), record, key,
       "proof: record #5 is beyond the checkpoint's 5 records", 5, 5},
      {"not a proof\n", record, key,
       "proof: The proof's first line is not \"c2sp.org/tlog-proof@v1\"", 0, 0},
      {proof, record, "no key", "verifier key: A verifier key is <name>+<key ID>+<key>", 0, 0},
  };
  for (const auto& c : cases) {
    const EvidenceVerdict verdict = evidence_verify(c.proof, c.record, c.key);
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(verdict.valid, c.reason.empty());
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.record_id, c.record_id);
    EXPECT_EQ(verdict.tree_size, c.tree_size);
  }
}

// Go's sumdb/note and sumdb/tlog, which share no code with ours, accept our
// checkpoints, proofs and tile layout, and refuse them with any byte changed.
class GoVerifier : public ::testing::Test {
 protected:
  void SetUp() override { TALVENMAR_REQUIRE_TOOL(testing::go_verifier()); }

  // Runs the verifier; its status and its output (both streams).
  std::pair<int, std::string> verify(const std::vector<std::string>& args) const {
    const testing::VerifierRun run = testing::run_verifier(args);
    return {run.status, run.output};
  }

  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string path = scratch_.path() + "/" + name;
    // Tile paths hold directories, so the parents are created before the file is written. Writing
    // to the same name again replaces the earlier file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::write_file(path, bytes);
    return path;
  }

  testing::ScratchDir scratch_;
};

TEST_F(GoVerifier, AcceptsOurProofsAndRefusesChangedOnes) {
  TransparencyLog log(std::make_unique<MemoryTreeStore>(), LogIdentity{"seed", ORIGIN});
  std::vector<RecordBytes> records;
  for (std::uint64_t n = 0; n < 300; ++n) records.push_back(numbered_record(n));
  // A checkpoint at 37 records, then one at 300, gives the old and new trees for the consistency
  // checks.
  log.store().append(std::span(records).first(37));
  const SignedCheckpoint old_checkpoint = log.checkpoint();
  log.store().append(std::span(records).subspan(37));
  const SignedCheckpoint checkpoint = log.checkpoint();
  const std::string key = log.verifier_key();

  EXPECT_EQ(verify({"checkpoint", key, file("checkpoint", checkpoint.note)}).first, 0);
  // The indexes are the first record, the old size 37, both sides of 256, and the last record.
  for (const std::uint64_t index : {0, 1, 37, 255, 256, 299}) {
    const std::string proof = file("proof", log.record_proof(index, checkpoint));
    const std::string record = file("record", bytes_of(records[index]));
    const auto [status, out] = verify({"inclusion", key, proof, record});
    EXPECT_EQ(status, 0) << index << ": " << out;
  }
  const std::string old = file("old", old_checkpoint.note);
  for (const std::uint64_t old_size : {37, 64, 299}) {
    const std::string body = log.witness_body(old_size, checkpoint);
    // Sizes other than 37 need a signed note of their own, so a second log with the same seed text
    // and origin signs one over the first old_size records, under the same key.
    const std::string old_note = old_size == 37 ? old_checkpoint.note : [&] {
      TransparencyLog earlier(std::make_unique<MemoryTreeStore>(), LogIdentity{"seed", ORIGIN});
      earlier.store().append(std::span(records).first(old_size));
      return earlier.checkpoint().note;
    }();
    const auto [status, out] =
        verify({"consistency", key, file("old", old_note), file("body", body)});
    EXPECT_EQ(status, 0) << old_size << ": " << out;
  }

  // One changed byte anywhere in a proof's path or checkpoint, or in a
  // witness body's proof, is refused.
  const std::string proof = log.record_proof(37, checkpoint);
  const std::string record = file("record", bytes_of(records[37]));
  // Starting 8 past "index" lands on the newline of "index 37\n", which is skipped. A step of 41
  // against 45-character hash lines shifts the changed column on each line through the path and
  // the whole note.
  for (std::size_t at = proof.find("index") + 8; at < proof.size(); at += 41) {
    if (proof[at] == '\n') continue;
    EXPECT_EQ(verify({"inclusion", key, file("proof", changed_at(proof, at)), record}).first, 1)
        << at;
  }
  const std::string body = log.witness_body(37, checkpoint);
  // This loop stays between the "old" line and the empty line, so every change falls inside the
  // consistency hashes.
  for (std::size_t at = body.find('\n') + 1; at < body.find("\n\n"); at += 29) {
    if (body[at] == '\n') continue;
    EXPECT_EQ(verify({"consistency", key, old, file("body", changed_at(body, at))}).first, 1) << at;
  }
}

TEST_F(GoVerifier, ReadsTheTreeThroughOurTilePaths) {
  // 66,000 records: full and partial tiles at level 0, a full and a partial
  // tile at level 1, a partial one at level 2.
  constexpr std::uint64_t size = 66000;
  TransparencyLog log(std::make_unique<MemoryTreeStore>(), LogIdentity{"seed", ORIGIN});
  std::vector<RecordBytes> records;
  for (std::uint64_t n = 0; n < size; ++n) records.push_back(numbered_record(n));
  log.store().append(records);
  for (const Tile& tile : new_tiles(0, size)) {
    std::vector<std::uint64_t> indexes;
    for (int i = 0; i < tile.width; ++i) {
      // A tile at level L holds hashes of tree level TILE_HEIGHT·L at positions n·TILE_WIDTH + i,
      // for each i below the tile's width.
      indexes.push_back(stored_hash_index(TILE_HEIGHT * tile.level, tile.n * TILE_WIDTH + i));
    }
    std::string bytes;
    for (const Hash& hash : log.store().read_hashes(indexes)) {
      bytes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    file(tile_path(tile), bytes);
    // Only level-0 tiles get an entry bundle, built from the record bytes at the same positions.
    if (tile.level == 0) {
      std::string bundle;
      for (int i = 0; i < tile.width; ++i) {
        append_bundle_entry(bundle, bytes_of(records[tile.n * TILE_WIDTH + i]));
      }
      file(entries_path(tile), bundle);
    }
  }
  const SignedCheckpoint& checkpoint = log.checkpoint();
  file("checkpoint", checkpoint.note);
  const auto [status, out] = verify({"tiles", log.verifier_key(), scratch_.path()});
  EXPECT_EQ(status, 0) << out;
  // The verifier prints the size and root it rebuilt from the tiles, which must equal the signed
  // checkpoint's.
  EXPECT_EQ(out, "size 66000 root " + base64_of(checkpoint.checkpoint.root) + "\n");
}

}  // namespace
}  // namespace talvenmar
