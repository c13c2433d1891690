// The transparency log over the chronicle: a Merkle tree whose leaf i is record
// i's 64 bytes (the genesis record is leaf 0), kept by a TreeStore, and the
// signed checkpoints and proofs made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chronicle/chronicle_archive.hpp"
#include "evidence/log_texts.hpp"
#include "proofs/merkle_tree.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

// Who signs a log's checkpoints: the text whose SHA-256 is the Ed25519 key's
// seed, and the log's origin, which is also the key's name. The defaults are
// public: anyone can sign for a log left on them.
inline constexpr char DEFAULT_LOG_SIGNING_SEED[] = "HEATHERLINE_QUAYSIDE_LANTERN_SALT_62";
inline constexpr char DEFAULT_LOG_ORIGIN[] = "talvenmar-archive.invalid/chronicle";

struct LogIdentity {
  std::string signing_seed = DEFAULT_LOG_SIGNING_SEED;
  std::string origin = DEFAULT_LOG_ORIGIN;
};

// The Ed25519 seed of a log key: SHA-256 of the seed text.
Ed25519Seed log_key_seed(std::string_view signing_seed);

// Where the tree's stored hashes live. read_hashes serves every index below
// stored_hash_count(size()).
class TreeStore : public HashReader {
 public:
  // The number of leaves in the tree.
  virtual std::uint64_t size() const = 0;
  // Adds the records at positions size(), size() + 1, ... in order.
  virtual void append(std::span<const RecordBytes> records) = 0;
  // Makes the hashes of the tree of size() leaves durable, before a checkpoint
  // over them is signed. Nothing to do for a store in memory.
  virtual void flush() {}
  // Hands over a checkpoint just signed over the tree of checkpoint.size leaves
  // (after flush), for a store that publishes it. Nothing to do in memory.
  virtual void publish(const SignedCheckpoint& checkpoint) { (void)checkpoint; }
  // What inclusion and consistency proofs read their hashes through: the same
  // hashes, from wherever the store serves scattered reads best.
  virtual const HashReader& proof_reader() const { return *this; }
  // Takes the stored hashes of the tree `checkpoint` signed again from what
  // was published for it, for a store that keeps its own copy of them apart
  // (a private file that damage may reach): afterwards the store holds that
  // tree. False when there is nothing else to take them from.
  virtual bool restore(const Checkpoint& checkpoint) {
    (void)checkpoint;
    return false;
  }
};

// Every stored hash in one vector: the tree of a run that keeps nothing.
class MemoryTreeStore final : public TreeStore {
 public:
  std::uint64_t size() const override { return size_; }
  void append(std::span<const RecordBytes> records) override;
  std::vector<Hash> read_hashes(std::span<const std::uint64_t> indexes) const override;

 private:
  std::vector<Hash> hashes_;
  std::uint64_t size_ = 0;
};

// The log: a tree store, the key that signs its checkpoints and its origin (the
// key's name). Never signs a checkpoint smaller than the latest one it knows.
class TransparencyLog {
 public:
  // Throws Error when `origin` is not valid. The signer is named after the
  // origin.
  TransparencyLog(std::unique_ptr<TreeStore> store, Ed25519Seed& seed, std::string origin);
  // The same with the key and origin of `identity`.
  TransparencyLog(std::unique_ptr<TreeStore> store, const LogIdentity& identity);

  TreeStore& store() { return *store_; }
  const TreeStore& store() const { return *store_; }
  const std::string& origin() const { return origin_; }
  std::string verifier_key() const { return signer_.verifier_key(); }
  std::uint64_t size() const { return store_->size(); }

  // The latest checkpoint this log signed or was given, if any.
  const std::optional<SignedCheckpoint>& latest() const { return latest_; }
  // Takes `checkpoint` as the latest one (a store's mount found it, verified).
  void adopt(SignedCheckpoint checkpoint) { latest_ = std::move(checkpoint); }

  // A checkpoint over the whole tree: the latest one when it has the store's
  // size, else a new one, signed after the store's flush and handed to its
  // publish.
  const SignedCheckpoint& checkpoint();
  // A checkpoint over the whole tree signed now, after the store's flush, and
  // neither published nor taken as the latest. Throws Error (Damaged) when
  // the tree is smaller than the latest checkpoint.
  SignedCheckpoint sign_tree();

  // The root of the tree of the first n leaves.
  Hash root(std::uint64_t n) const;
  // The inclusion path of record `index` in the tree of `tree_size` records.
  // Throws Error "Record #<index> is beyond the log of <size> records" when
  // index >= tree_size, and when tree_size exceeds the store's size.
  std::vector<Hash> inclusion(std::uint64_t index, std::uint64_t tree_size) const;
  // The consistency proof from old_size to new_size. Throws Error when
  // old_size > new_size or new_size exceeds the store's size.
  std::vector<Hash> consistency(std::uint64_t old_size, std::uint64_t new_size) const;

  // The offline proof of record `index` under `checkpoint` (a checkpoint of
  // this log).
  std::string record_proof(std::uint64_t index, const SignedCheckpoint& checkpoint) const;
  // The witness body from old_size to `checkpoint`.
  std::string witness_body(std::uint64_t old_size, const SignedCheckpoint& checkpoint) const;

 private:
  std::unique_ptr<TreeStore> store_;
  std::string origin_;
  NoteSigner signer_;
  std::optional<SignedCheckpoint> latest_;
};

}  // namespace talvenmar
