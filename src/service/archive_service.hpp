// The archive's operations for the programs: one typed call each, over the
// engine of one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_engine.hpp"

namespace talvenmar {

// What `verify` finds: the chain's verdict over the whole log and, on an
// archive directory, whether the records still make its signed checkpoint's
// tree and tiles.
struct ArchiveVerification {
  ChainAudit audit;
  std::optional<CheckpointAgreement> signed_tree;
};

// A checkpoint over every record appended, with the key that verifies it.
struct CurrentCheckpoint {
  SignedCheckpoint checkpoint;
  std::string verifier_key;
};

// Owns the engine of one run and answers the programs' requests on it.
// Failures are thrown as the engine throws them.
class ArchiveService {
 public:
  ArchiveService(MountedArchive mounted, NodeKeys keys);
  ArchiveService(const ArchiveService&) = delete;
  ArchiveService& operator=(const ArchiveService&) = delete;

  // Adds one document by its bytes: its record and receipt.
  IngestReceipt add(std::string_view payload, std::uint16_t action_code = INGEST_ACTION_CODE);
  // Adds documents by their bytes, all or nothing, in one write, into
  // `receipts` (one per payload), whose memory a caller that keeps it from
  // one batch to the next reuses.
  void add(std::span<const std::string_view> payloads, std::vector<IngestReceipt>& receipts) {
    engine_.ingest_batch(payloads, INGEST_ACTION_CODE, receipts);
  }
  // The failure that stopped an append part-way and refuses writes from then
  // on, if any.
  const std::optional<Error>& append_failure() const { return engine_.append_failure(); }
  // Adds documents known by their hashes, all or nothing, in one write, and
  // publishes their checkpoint (an archive directory's) before answering.
  std::vector<IngestReceipt> add_documents(std::span<const DocumentHashes> documents);

  // For a writer that runs on (a server): adds documents known by their
  // hashes, all or nothing, in one write, into `receipts`, without publishing
  // their checkpoint, which follows within the publication interval
  // (publish_if_due) or at finish().
  void append_documents(std::span<const DocumentHashes> documents,
                        std::vector<IngestReceipt>& receipts) {
    engine_.ingest_documents(documents, INGEST_ACTION_CODE, receipts);
  }

  // The chain's verdict, and on an archive directory the agreement with its
  // checkpoint opened under `key`.
  ArchiveVerification verify(const CheckpointKey& key) const;
  // The chain's verdict alone.
  ChainAudit audit() const { return engine_.audit(); }
  // One page of the records whose payload_hash is that of `payload`: the
  // first `limit` numbered above `after_record_id`, the count of all of them
  // and the chain's verdict.
  FindResult find(std::string_view payload, std::uint64_t after_record_id, std::size_t limit) {
    return engine_.find(payload, after_record_id, limit);
  }
  // Every record of the document whose SHA-256 is `digest`, in log order.
  std::vector<FoundRecord> find(const Digest& digest) const {
    return engine_.find_document(digest);
  }
  // The proof that record `record_id` is in the current checkpoint.
  RecordInclusion prove(std::uint64_t record_id) { return engine_.prove(record_id); }
  // The checkpoint over every record appended, signed now when needed.
  CurrentCheckpoint checkpoint();
  // The proof that the current checkpoint extends its first `old_size`
  // records.
  TreeConsistency consistency(std::uint64_t old_size) { return engine_.consistency(old_size); }
  // The 64 bytes of record `position`.
  RecordBytes record(std::uint64_t position) const { return engine_.record_at(position); }
  // The count of whole records in the log, genesis included.
  std::uint64_t record_count() const { return engine_.record_count(); }
  DedupStats dedup_stats() const { return engine_.dedup_stats(); }
  // Seals `payload` for the cold vault; appends nothing.
  ColdVaultReceipt cold_vault(std::string_view payload) {
    return engine_.cold_vault_ingest(payload);
  }

  // The archive directory that outlives the run: its path, or nothing for
  // the run's own chronicle; the opened directory, or null.
  const std::optional<std::string>& archive_directory() const {
    return engine_.archive_directory();
  }
  const ArchiveDirectory* directory() const { return engine_.directory(); }
  // The private file of the tree's hashes in the archive directory, or an
  // empty text.
  std::string tree_hashes_path() const;

  // How long until records appended since the last checkpoint are due to be
  // published (nothing when none wait); a long-running writer waits no longer
  // than this for its next request and then calls publish_if_due(), which
  // never throws.
  std::optional<std::chrono::milliseconds> publish_wait() const { return engine_.publish_wait(); }
  void publish_if_due() { engine_.publish_if_due(); }
  // For a writer that runs on, in an archive directory: checkpoints are
  // published by a thread of their own from now on, so that no append waits
  // for one; every use other than appending must then hold lock_tree().
  void publish_beside_appends() { engine_.publish_beside_appends(); }
  std::unique_lock<std::mutex> lock_tree() { return engine_.lock_tree(); }
  // The end of a run, also of one that failed: publishes every record
  // appended. Never throws.
  void finish() { engine_.finish_run(); }

  // The engine underneath, for tests that look at what it holds.
  ArchiveEngine& engine() { return engine_; }
  const ArchiveEngine& engine() const { return engine_; }

 private:
  ArchiveEngine engine_;
};

}  // namespace talvenmar
