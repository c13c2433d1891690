/*
 * Implements ArchiveEngine as the owner of one RecordLog, the run's own temporary log or an
 * archive directory's, and forwards most queries to it. Every ingest takes one path: payloads are
 * hashed into DocumentHashes, then append_documents hands them to the log in a single append and
 * turns the first record number and the written records into receipts. Proofs copy the current
 * checkpoint, build their path from the transparency log and, through with_checked_store, hold it
 * against the signed root, letting the tree restore itself once when it does not lead there.
 * Cold-vault ingest uses only the keys and never touches the log.
 */
#include "archive/archive_engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "optical/optical_frame_codec.hpp"
#include "seals/cold_vault.hpp"
#include "storage/directory_record_log.hpp"
#include "storage/run_record_log.hpp"

namespace talvenmar {

// Only the log member is filled; every other member of the returned MountedArchive keeps its
// default.
MountedArchive mount_archive(const std::string& temp_dir, const LogIdentity& log_identity) {
  MountedArchive mounted;
  mounted.log = RunRecordLog::mount(temp_dir, log_identity);
  return mounted;
}

MountedArchive mount_archive_directory(const std::string& directory, MountAccess access,
                                       const LogIdentity& log_identity,
                                       std::chrono::milliseconds publish_interval) {
  return DirectoryRecordLog::mount(directory, access, log_identity, publish_interval);
}

// The notary, authority and log are moved out of the arguments. The directory's path is read once
// here, so archive_directory() can return a reference without asking the log.
ArchiveEngine::ArchiveEngine(MountedArchive mounted, NodeKeys keys)
    : notary_(std::move(keys.notary)),
      tsa_(std::move(keys.tsa)),
      hardware_vault_key_(keys.hardware_vault_key),
      log_(std::move(mounted.log)) {
  // Only a log on an archive directory has a directory; for the run's own log the path stays
  // empty.
  if (const ArchiveDirectory* directory = log_->directory()) {
    archive_directory_path_ = directory->path();
  }
}

const HomomorphicHashDedup& ArchiveEngine::dedup() const {
  // A function-local static gives a reference that outlives the call when the log keeps no run
  // index, as on an archive directory.
  static const HomomorphicHashDedup none;
  const HomomorphicHashDedup* run = log_->run_dedup();
  return run ? *run : none;
}

IngestReceipt ArchiveEngine::ingest(std::string_view payload, std::uint16_t action_code) {
  IngestReceipt receipt;
  // A single payload becomes a span of one over the local string_view and receipt, so it goes
  // through the same path as a batch of one.
  append_payloads(std::span(&payload, 1), action_code, std::span(&receipt, 1));
  return receipt;
}

std::vector<IngestReceipt> ArchiveEngine::ingest_batch(std::span<const std::string_view> payloads,
                                                       std::uint16_t action_code) {
  std::vector<IngestReceipt> receipts;
  ingest_batch(payloads, action_code, receipts);
  return receipts;
}

void ArchiveEngine::ingest_batch(std::span<const std::string_view> payloads,
                                 std::uint16_t action_code, std::vector<IngestReceipt>& receipts) {
  // Resizing first keeps one receipt per payload, and reused receipts keep their hash strings'
  // memory. An empty batch stops here and never reaches the log.
  receipts.resize(payloads.size());
  if (!receipts.empty()) append_payloads(payloads, action_code, receipts);
}

void ArchiveEngine::ingest_documents(std::span<const DocumentHashes> documents,
                                     std::uint16_t action_code,
                                     std::vector<IngestReceipt>& receipts) {
  receipts.resize(documents.size());
  if (!receipts.empty()) append_documents(documents, action_code, receipts);
}

void ArchiveEngine::append_payloads(std::span<const std::string_view> payloads,
                                    std::uint16_t action_code, std::span<IngestReceipt> receipts) {
  // One payload is handled on the stack.
  DocumentHashes one;
  std::vector<DocumentHashes> many;
  std::span<DocumentHashes> documents(&one, 1);
  // For a batch of three, `many` holds three entries and `documents` views them; for a batch of
  // one, `documents` stays on `one`.
  if (payloads.size() > 1) {
    many.resize(payloads.size());
    documents = many;
  }
  // One digest serves both the record's fingerprint and the dedup key.
  for (std::size_t i = 0; i < payloads.size(); ++i) documents[i] = hash_document(payloads[i]);
  append_documents(documents, action_code, receipts);
}

void ArchiveEngine::append_documents(std::span<const DocumentHashes> documents,
                                     std::uint16_t action_code, std::span<IngestReceipt> receipts) {
  const std::size_t count = documents.size();
  // One document is handled on the stack.
  ChronicleRecord one_record;
  std::vector<ChronicleRecord> many_records;
  std::span<ChronicleRecord> records(&one_record, 1);
  if (count > 1) {
    many_records.resize(count);
    records = many_records;
  }
  // Appends the whole batch in one call, fills `records` with what was written and returns the
  // number of the first record. If it throws, nothing below runs, so the counter and the receipts
  // stay untouched.
  const std::uint64_t first_number = log_->append(documents, action_code, records);

  records_appended_ += count;
  for (std::size_t i = 0; i < count; ++i) {
    IngestReceipt& receipt = receipts[i];
    // Records of a batch are numbered consecutively: a first number of 40 for three documents
    // gives ids 40, 41 and 42.
    receipt.record_id = first_number + i;
    // In place: a receipt reused from an earlier batch keeps its memory.
    receipt.hash.resize(2 * records[i].payload_hash.size());
    hex_into(receipt.hash.data(), records[i].payload_hash.data(), records[i].payload_hash.size());
    receipt.action_code = action_code;
    // Read separately for each receipt after the write. It can therefore differ from
    // record_timestamp, the time the log stored in the record.
    receipt.timestamp = unix_now_signed();
    receipt.record_timestamp = records[i].timestamp;
  }
}

DedupStats ArchiveEngine::dedup_stats() const { return log_->dedup_stats(); }

FindResult ArchiveEngine::find(std::string_view payload, std::uint64_t after_record_id,
                               std::size_t limit) {
  // The full SHA-256 is computed, but records are compared only on its first SHORT_DIGEST_SIZE
  // bytes, against the payload_hash stored at PAYLOAD_HASH_OFFSET.
  const Digest digest = sha256(payload);
  FindResult result;
  result.records.reserve(limit);
  bool more = false;
  result.intact =
      log_->scan([&](std::uint64_t number, const std::uint8_t* bytes) {
            if (std::memcmp(bytes + PAYLOAD_HASH_OFFSET, digest.data(), SHORT_DIGEST_SIZE) != 0) {
              return;
            }
            ++result.total;
            if (number <= after_record_id) return;
            // With limit 2 and matches 5, 7 and 9 after id 0, the page holds 5 and 7, and 9 only
            // sets `more`. Only records placed on the page are copied and decoded.
            if (result.records.size() == limit) {
              more = true;
              return;
            }
            RecordBytes copy;
            std::memcpy(copy.data(), bytes, RECORD_SIZE);
            const ChronicleRecord record = ChronicleRecord::decode(copy);
            result.records.push_back({number, record.timestamp, record.action_code});
          })
          .intact;
  // In the example above, next_after_record_id is 7, so the next call starts after the last record
  // shown.
  if (more) result.next_after_record_id = result.records.back().record_id;
  return result;
}

std::vector<FoundRecord> ArchiveEngine::find_document(const Digest& digest) const {
  std::vector<FoundRecord> found;
  ShortDigest payload_hash;
  // The first 16 bytes of the digest are the filter the log scans by. When the log passes a kept
  // document, its whole digest then decides, which tells apart two documents that share those 16
  // bytes.
  std::copy_n(digest.begin(), SHORT_DIGEST_SIZE, payload_hash.begin());
  log_->scan_documents(
      [&](std::uint64_t number, const std::uint8_t* bytes, const DocumentHashes* document) {
        // A document kept for the record decides by its whole digest.
        if (document && document->digest != digest) return;
        RecordBytes copy;
        std::memcpy(copy.data(), bytes, RECORD_SIZE);
        const ChronicleRecord record = ChronicleRecord::decode(copy);
        found.push_back({number, record.timestamp, record.action_code});
      },
      &payload_hash);
  return found;
}

std::uint64_t ArchiveEngine::record_count() const { return log_->size(); }

TransparencyLog& ArchiveEngine::transparency_log() { return log_->transparency_log(); }

const SignedCheckpoint& ArchiveEngine::current_checkpoint() { return log_->current_checkpoint(); }

// holds runs at most twice. A Damaged error on the first run counts as a failed check, and any
// other kind is rethrown. Errors from the second run are not caught.
void ArchiveEngine::with_checked_store(const SignedCheckpoint& checkpoint,
                                       const std::function<bool()>& holds) {
  try {
    if (holds()) return;
  } catch (const Error& error) {
    // A private file cut or damaged under the store.
    if (error.kind() != ErrorKind::Damaged) throw;
  }
  const Checkpoint& tree = checkpoint.checkpoint;
  // The tree is asked to restore its stored hashes for this checkpoint. If it cannot, or the check
  // still fails, the error names the checkpoint's size and the tree's location.
  if (!log_->tree().restore(tree) || !holds()) {
    throw Error(ErrorKind::Damaged,
                "The tree's stored hashes do not lead to the root of the "
                "signed checkpoint of " +
                    std::to_string(tree.size) + " records" + log_->tree_location());
  }
}

RecordInclusion ArchiveEngine::prove(std::uint64_t record_id) {
  RecordInclusion inclusion;
  // A copy: the log may sign anew while the proof is made.
  inclusion.checkpoint = current_checkpoint();
  const Checkpoint& tree = inclusion.checkpoint.checkpoint;
  // Ids count from 0, so a checkpoint of 10 records accepts ids 0 through 9 and refuses 10.
  if (record_id >= tree.size) throw_beyond_log(record_id, tree.size);
  inclusion.record = record_at(record_id);
  // The leaf hash comes from the record's bytes as read now, not from the tree's store.
  const Hash leaf = leaf_hash(inclusion.record.data(), inclusion.record.size());
  TransparencyLog& log = transparency_log();
  bool record_differs = false;
  // record_differs is reset at the start of each run, so it reflects only the run whose result
  // stands.
  with_checked_store(inclusion.checkpoint, [&] {
    inclusion.path = log.inclusion(record_id, tree.size);
    record_differs = false;
    if (check_record(inclusion.path, tree.size, tree.root, record_id, leaf)) return true;
    // A path that leads to the root from the leaf the tree holds, but not
    // from the record: the record is not the one that was signed.
    const std::uint64_t index = stored_hash_index(0, record_id);
    // Reads the leaf hash the tree itself stores for the record, at level 0. If the path checks
    // from that hash, the tree is sound and the record's bytes are what changed. The lambda then
    // reports success so no restore is tried, and the error below is raised instead.
    const Hash stored = log.store().read_hashes(std::span(&index, 1)).front();
    record_differs = check_record(inclusion.path, tree.size, tree.root, record_id, stored);
    return record_differs;
  });
  // Thrown after the check, so a path for a changed record is never returned.
  if (record_differs) {
    throw Error(ErrorKind::Damaged, "Record #" + std::to_string(record_id) +
                                        " differs from the signed checkpoint at path " +
                                        debug_quote(log_->path()));
  }
  return inclusion;
}

TreeConsistency ArchiveEngine::consistency(std::uint64_t old_size) {
  TreeConsistency consistency;
  consistency.checkpoint = current_checkpoint();
  const Checkpoint& tree = consistency.checkpoint.checkpoint;
  // Both 0 and the checkpoint's own size are accepted; only a larger old size is refused.
  if (old_size > tree.size) {
    throw Error(ErrorKind::InvalidArgument, "Old size " + std::to_string(old_size) +
                                                " is beyond the log of " +
                                                std::to_string(tree.size) + " records");
  }
  consistency.old_size = old_size;
  TransparencyLog& log = transparency_log();
  with_checked_store(consistency.checkpoint, [&] {
    consistency.proof = log.consistency(old_size, tree.size);
    // The proof must lead from the tree's own root for old_size to the signed root of the new
    // size.
    return check_tree(consistency.proof, tree.size, tree.root, old_size, log.root(old_size));
  });
  return consistency;
}

RecordBytes ArchiveEngine::record_at(std::uint64_t position) const { return log_->read(position); }

ColdVaultReceipt ArchiveEngine::cold_vault_ingest(std::string_view payload) {
  ColdVaultReceipt receipt;
  receipt.seal = notarize(notary_, payload);
  receipt.token = issue_token(tsa_, payload);
  // The package is cut into frames only to count them; the frames themselves are not kept.
  const std::string package = seal_package(hardware_vault_key_, payload);
  receipt.sealed_size = package.size();
  receipt.frame_count = encode_frames(package, VAULT_FRAME_CHUNK_SIZE).size();
  return receipt;
}

// These forward to the log, which decides what each one does for its kind of mount.
std::optional<std::chrono::milliseconds> ArchiveEngine::publish_wait() const {
  return log_->publish_wait();
}

void ArchiveEngine::publish_if_due() { log_->publish_if_due(); }

void ArchiveEngine::finish_run() { log_->finish(); }

void ArchiveEngine::publish_beside_appends() { log_->publish_beside_appends(); }

// The returned lock holds the log's tree mutex until it goes out of scope.
std::unique_lock<std::mutex> ArchiveEngine::lock_tree() { return log_->lock_tree(); }

std::optional<CheckpointAgreement> ArchiveEngine::check_against_checkpoint(
    const CheckpointKey& key) const {
  return log_->check_against_checkpoint(key);
}

}  // namespace talvenmar
