/*
 * Helpers shared by RecordLog implementations: signing and publishing a checkpoint over the
 * current tree, accepting a checkpoint into an in-memory TransparencyLog, appending documents'
 * digests to a chronicle, and the error for reads past the end.
 */
#include "storage/record_log.hpp"

#include <vector>

#include "base/hex.hpp"

namespace talvenmar {

const SignedCheckpoint& sign_current_checkpoint(RecordLog& log) {
  TransparencyLog& tree = log.transparency_log();
  const std::optional<SignedCheckpoint> latest = log.latest_checkpoint();
  // The latest checkpoint is reused only when it covers exactly the tree's size and the tree holds
  // it. Otherwise the tree is signed now.
  if (latest && latest->checkpoint.size == tree.size() && tree.latest()) return *tree.latest();
  // The checkpoint just read is passed as expected, so a publication made in between makes this
  // answer false, and the call then throws.
  if (!log.publish_checkpoint(latest, tree.sign_tree())) {
    throw Error(ErrorKind::Refused,
                "Another checkpoint was published meanwhile at path " + debug_quote(log.path()));
  }
  return *tree.latest();
}

bool publish_in_memory(TransparencyLog& log, const std::optional<SignedCheckpoint>& expected,
                       const SignedCheckpoint& next) {
  const Checkpoint& tree = next.checkpoint;
  // next must share the log's origin, cover all its records, not fall below expected, and carry
  // the tree's root at that size.
  if (tree.origin != log.origin() || tree.size != log.size() ||
      (expected && expected->checkpoint.size > tree.size) || tree.root != log.root(tree.size)) {
    throw Error(ErrorKind::InvalidArgument, "The checkpoint of " + std::to_string(tree.size) +
                                                " records is not one of the tree of " +
                                                std::to_string(log.size()) + " records");
  }
  const std::optional<SignedCheckpoint>& latest = log.latest();
  // Acts as a compare-and-swap on the note: next is taken only when both are absent or the notes
  // are equal.
  if (latest.has_value() != expected.has_value() || (latest && latest->note != expected->note)) {
    return false;
  }
  log.store().publish(next);
  log.adopt(next);
  return true;
}

std::uint64_t append_to_chronicle(ChronicleArchive& chronicle,
                                  std::span<const DocumentHashes> documents,
                                  std::uint16_t action_code, std::span<ChronicleRecord> records,
                                  AppendCompanion* companion) {
  // One document is handled on the stack.
  Digest one;
  std::vector<Digest> many;
  std::span<Digest> digests(&one, 1);
  if (documents.size() > 1) {
    many.resize(documents.size());
    digests = many;
  }
  for (std::size_t i = 0; i < documents.size(); ++i) digests[i] = documents[i].digest;
  return chronicle.append_records(digests, action_code, records, companion);
}

void throw_beyond_log(std::uint64_t position, std::uint64_t size) {
  throw Error(ErrorKind::NotFound, "Record #" + std::to_string(position) +
                                       " is beyond the log of " + std::to_string(size) +
                                       " records");
}

}  // namespace talvenmar
