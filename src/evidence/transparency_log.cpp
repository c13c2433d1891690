/*
 * Keeps a Merkle tree of records in a TreeStore and signs checkpoints over it with an Ed25519 key
 * derived from seed text. Records enter through the store's append. checkpoint() signs the whole
 * tree only when its size has moved since the latest checkpoint; it signs after the store's flush,
 * hands the result to the store's publish, and caches it in latest_. Inclusion and consistency
 * proofs check their sizes against the store and read hashes through its proof_reader.
 * record_proof and witness_body turn these proofs and a checkpoint's note into text.
 */
#include "evidence/transparency_log.hpp"

#include <openssl/crypto.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace talvenmar {

// The 32-byte digest is copied into the seed and then wiped, so this local digest keeps no key
// material after the copy.
Ed25519Seed log_key_seed(std::string_view signing_seed) {
  Digest digest = sha256(signing_seed);
  Ed25519Seed seed;
  std::copy(digest.begin(), digest.end(), seed.begin());
  OPENSSL_cleanse(digest.data(), digest.size());
  return seed;
}

// Each record's leaf hash is added while size_ still counts only the leaves before it, so
// add_stored_hashes sees the record's own index. The read callback serves hashes stored earlier,
// and the write callback appends new ones in order.
void MemoryTreeStore::append(std::span<const RecordBytes> records) {
  for (const RecordBytes& record : records) {
    add_stored_hashes(
        size_, leaf_hash(record.data(), record.size()),
        [this](std::uint64_t index) { return hashes_[index]; },
        [this](const Hash& hash) { hashes_.push_back(hash); });
    ++size_;
  }
}

std::vector<Hash> MemoryTreeStore::read_hashes(std::span<const std::uint64_t> indexes) const {
  return VectorHashReader(hashes_).read_hashes(indexes);
}

namespace {

std::string checked_origin(std::string origin) {
  if (!valid_origin(origin)) {
    throw Error(ErrorKind::InvalidArgument,
                "Invalid log origin " + debug_quote(origin) +
                    ": it must be non-empty UTF-8 without spaces or \"+\"");
  }
  return origin;
}

}  // namespace

// origin_ is declared before signer_, so the signer is built from origin_ only after
// checked_origin has accepted it; swapping the two declarations would hand the signer an
// unconstructed string.
TransparencyLog::TransparencyLog(std::unique_ptr<TreeStore> store, Ed25519Seed& seed,
                                 std::string origin)
    : store_(std::move(store)),
      origin_(checked_origin(std::move(origin))),
      signer_(origin_, seed) {}

TransparencyLog::TransparencyLog(std::unique_ptr<TreeStore> store, const LogIdentity& identity)
    : store_(std::move(store)), origin_(checked_origin(identity.origin)), signer_([&] {
        // The derived seed exists only inside this lambda, which builds the NoteSigner from it.
        Ed25519Seed seed = log_key_seed(identity.signing_seed);
        return NoteSigner(origin_, seed);
      }()) {}

const SignedCheckpoint& TransparencyLog::checkpoint() {
  // A cached checkpoint is reused only while its size still equals the store's; any append makes
  // the sizes differ, and a new checkpoint is signed.
  if (latest_ && latest_->checkpoint.size == store_->size()) return *latest_;
  SignedCheckpoint signed_checkpoint = sign_tree();
  // Publishing comes before latest_ is replaced, so if publish throws, latest_ still holds the
  // older checkpoint.
  store_->publish(signed_checkpoint);
  latest_ = std::move(signed_checkpoint);
  return *latest_;
}

SignedCheckpoint TransparencyLog::sign_tree() {
  const std::uint64_t size = store_->size();
  // A store smaller than the latest checkpoint has lost records that were already signed, so
  // signing is refused rather than issuing a shorter tree.
  if (latest_ && latest_->checkpoint.size > size) {
    throw Error(ErrorKind::Damaged, "The tree of " + std::to_string(size) +
                                        " records is smaller than the latest checkpoint's " +
                                        std::to_string(latest_->checkpoint.size));
  }
  store_->flush();
  SignedCheckpoint signed_checkpoint;
  signed_checkpoint.checkpoint = {origin_, size, tree_hash(size, *store_)};
  signed_checkpoint.note = signer_.sign(checkpoint_text(signed_checkpoint.checkpoint));
  return signed_checkpoint;
}

Hash TransparencyLog::root(std::uint64_t n) const { return tree_hash(n, *store_); }

std::vector<Hash> TransparencyLog::inclusion(std::uint64_t index, std::uint64_t tree_size) const {
  if (tree_size > store_->size()) {
    throw Error(ErrorKind::NotFound, "The tree of " + std::to_string(tree_size) +
                                         " records is beyond the log of " +
                                         std::to_string(store_->size()) + " records");
  }
  // This check runs after tree_size is bounded by the store, so the index is compared with a tree
  // that exists. In a tree of 5 records, index 4 is the last valid one and index 5 is refused.
  if (index >= tree_size) {
    throw Error(ErrorKind::NotFound, "Record #" + std::to_string(index) + " is beyond the log of " +
                                         std::to_string(tree_size) + " records");
  }
  return prove_record(tree_size, index, store_->proof_reader());
}

std::vector<Hash> TransparencyLog::consistency(std::uint64_t old_size,
                                               std::uint64_t new_size) const {
  if (new_size > store_->size()) {
    throw Error(ErrorKind::NotFound, "The tree of " + std::to_string(new_size) +
                                         " records is beyond the log of " +
                                         std::to_string(store_->size()) + " records");
  }
  if (old_size > new_size) {
    throw Error(ErrorKind::InvalidArgument, "The old size " + std::to_string(old_size) +
                                                " is beyond the tree of " +
                                                std::to_string(new_size) + " records");
  }
  return prove_tree(new_size, old_size, store_->proof_reader());
}

std::string TransparencyLog::record_proof(std::uint64_t index,
                                          const SignedCheckpoint& checkpoint) const {
  RecordProof proof;
  proof.index = index;
  proof.path = inclusion(index, checkpoint.checkpoint.size);
  proof.checkpoint_note = checkpoint.note;
  return record_proof_text(proof);
}

std::string TransparencyLog::witness_body(std::uint64_t old_size,
                                          const SignedCheckpoint& checkpoint) const {
  WitnessBody body;
  body.old_size = old_size;
  body.consistency = consistency(old_size, checkpoint.checkpoint.size);
  body.checkpoint_note = checkpoint.note;
  return witness_body_text(body);
}

}  // namespace talvenmar
