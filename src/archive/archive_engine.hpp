// The one engine object of a run: keys, chronicle, dedup store and counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_key.hpp"
#include "base/temp_dir.hpp"
#include "chronicle/archive_directory.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "chronicle/content_dedup.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/directory_log.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/digital_notary.hpp"
#include "seals/node_identity.hpp"
#include "seals/timestamp_authority.hpp"
#include "storage/record_log.hpp"

namespace talvenmar {

struct IngestReceipt {
  std::uint64_t record_id = 0;
  std::string hash;  // the record's payload_hash, 32 lower-case hex digits
  std::uint16_t action_code = 0;
  std::int64_t timestamp = 0;          // a fresh clock reading taken after the write
  std::uint64_t record_timestamp = 0;  // the time stamp written in the record
};

struct ColdVaultReceipt {
  NotarySeal seal;
  TimestampToken token;
  std::uint64_t sealed_size = 0;  // payload length + 16
  std::uint64_t frame_count = 0;
};

// A record found by its payload: its number in the log, its time stamp and
// its action code.
struct FoundRecord {
  std::uint64_t record_id = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t action_code = 0;
};

// One page of a document's records.
struct FindResult {
  std::vector<FoundRecord> records;  // the page, in log order
  std::uint64_t total = 0;           // the document's records in the whole log
  // The last record of the page when more of the document's records follow.
  std::optional<std::uint64_t> next_after_record_id;
  bool intact = true;  // the audit's verdict over the whole log
};

// A record's proof of inclusion in a signed checkpoint, checked against the
// checkpoint's root before it is handed out.
struct RecordInclusion {
  SignedCheckpoint checkpoint;
  RecordBytes record{};
  std::vector<Hash> path;
};

// A consistency proof from an older size to a signed checkpoint, checked
// against the checkpoint's root and the older tree's before it is handed out.
struct TreeConsistency {
  SignedCheckpoint checkpoint;
  std::uint64_t old_size = 0;
  std::vector<Hash> proof;
};

// What the mount prepares: the log, and a partial record found at the end of
// an archive directory's log.
using MountedArchive = MountedLog;

// The run's own chronicle (RunRecordLog::mount): a directory made in
// `temp_dir` with the genesis record in its log "chronicle_25yr.log",
// removed with the engine. Checkpoints are signed with `log_identity`'s key.
MountedArchive mount_archive(const std::string& temp_dir, const LogIdentity& log_identity = {});

// The chronicle kept in `directory`, which outlives the run and may be used
// by other processes at the same time, as DirectoryRecordLog::mount says.
MountedArchive mount_archive_directory(
    const std::string& directory, MountAccess access, const LogIdentity& log_identity = {},
    std::chrono::milliseconds publish_interval = DirectoryLog::DEFAULT_PUBLISH_INTERVAL);

// The action code of a document a user ingests, from the command line or
// through the agent bridge.
inline constexpr std::uint16_t INGEST_ACTION_CODE = 1;

// Owns everything the engines keep for one run. Dropping it removes the run's
// own directory with the log in it; an archive directory stays. Operations
// need exclusive access.
//
// On an archive directory the chronicle is shared with other processes, a
// receipt's record_id is the record's position in the log, and the dedup
// figures are those of every document ever ingested there, read back from the
// store file beside the log (dedup_store_file.hpp), which each ingest writes
// under the log's lock before its record.
class ArchiveEngine {
 public:
  ArchiveEngine(MountedArchive mounted, NodeKeys keys);
  ArchiveEngine(const ArchiveEngine&) = delete;
  ArchiveEngine& operator=(const ArchiveEngine&) = delete;

  // Appends a record for `payload`, counts it, registers the payload with the
  // dedup store and returns the receipt: record_id is the count of records
  // appended through this engine, or on an archive directory the record's
  // position. On failure nothing is counted or registered and the error is
  // thrown.
  IngestReceipt ingest(std::string_view payload, std::uint16_t action_code);

  // Appends the records of several payloads, all with `action_code`, and
  // returns their receipts in order: the same records, numbers and hashes as
  // that many single ingests. All or nothing: on failure the log is cut back
  // to its length before the batch, nothing is counted or registered, and the
  // error is thrown.
  std::vector<IngestReceipt> ingest_batch(std::span<const std::string_view> payloads,
                                          std::uint16_t action_code);
  // The same, into `receipts` (resized to one per payload): a caller that
  // keeps the vector from one batch to the next reuses the memory of its
  // hashes. On failure `receipts` holds nothing of use.
  void ingest_batch(std::span<const std::string_view> payloads, std::uint16_t action_code,
                    std::vector<IngestReceipt>& receipts);

  // Appends one record per document, all with `action_code`, for documents
  // known by their hashes (computed as they were read, DocumentHasher): the
  // records, receipts and dedup figures that ingest_batch of their bytes
  // gives, through the same path (one write and one flush of the log). All
  // or nothing, as ingest_batch. `receipts` is resized to one per document.
  void ingest_documents(std::span<const DocumentHashes> documents, std::uint16_t action_code,
                        std::vector<IngestReceipt>& receipts);

  // The path of the archive directory that outlives the run, or nothing when
  // the chronicle is the run's own temporary one.
  const std::optional<std::string>& archive_directory() const { return archive_directory_path_; }
  // The archive directory opened at start, through which every file in it is
  // reached; null for the run's own temporary chronicle.
  const ArchiveDirectory* directory() const { return log_->directory(); }

  // The figures of the dedup store. On an archive directory: of every record
  // of the log that has a valid entry in the store file, read in one
  // sequential pass over both under the log's shared lock; throws as
  // ChronicleArchive::audit does, or with the store file's error.
  DedupStats dedup_stats() const;

  // The records whose payload_hash is that of `payload` (the first 16 bytes of
  // its SHA-256): the first `limit` of those numbered above `after_record_id`,
  // the count of all of them, and the chain's verdict, in one sequential pass
  // over the log that keeps no more than the page. Throws as
  // ChronicleArchive::audit does.
  FindResult find(std::string_view payload, std::uint64_t after_record_id, std::size_t limit);

  // Every record of the document whose SHA-256 is `digest`, in log order. On
  // an archive directory a record whose dedup store entry is valid matches
  // when the entry holds the whole digest, one without such an entry when its
  // payload_hash is the digest's first 16 bytes; elsewhere the payload_hash
  // decides. One sequential pass over the log (and the store) that sees every
  // whole record: a broken link changes nothing. Throws as
  // ChronicleArchive::audit does, or with the store file's error.
  std::vector<FoundRecord> find_document(const Digest& digest) const;

  // The log's length divided by 64, rounded down. Throws the operating
  // system's error. No lock.
  std::uint64_t record_count() const;

  // The transparency log over the chronicle (leaf i is record i's 64 bytes),
  // made at its first use: its key costs nothing to runs that never sign. In
  // the run's own chronicle its tree lives in memory and follows every append;
  // in an archive directory mounted for writing it is the directory's
  // (DirectoryLog: tiles and `checkpoint`), published at most once per
  // interval of the mount (a second by default), at the end of the run and
  // when a checkpoint is asked for; an archive
  // directory mounted for reading brings a tree in memory up to the log.
  // Throws Error when the key cannot be made or the log cannot be read.
  TransparencyLog& transparency_log();

  // A checkpoint over every record acknowledged so far: the latest one when
  // nothing was appended since, else one signed now.
  const SignedCheckpoint& current_checkpoint();

  // The proof that record `record_id` is in the tree of current_checkpoint(),
  // with the record's bytes. Every hash it reads from the tree's store is
  // held against the signed root: a path that does not lead there with the
  // record is taken again from the published tiles when the store keeps a
  // private copy of them (an archive directory's "tree.hashes"), and is then
  // never handed out. Throws Error: NotFound "Record #N is beyond the log of
  // S records"; Damaged "Record #N differs from the signed checkpoint at path
  // ..." when the record's bytes are not those the checkpoint signed; Damaged
  // when neither the store nor the tiles lead to the signed root.
  RecordInclusion prove(std::uint64_t record_id);
  // The proof that the tree of current_checkpoint() extends the tree of its
  // first `old_size` records, checked in the same way. Throws Error:
  // InvalidArgument "Old size N is beyond the log of S records"; Damaged as
  // prove() does.
  TreeConsistency consistency(std::uint64_t old_size);

  // The 64 bytes of record `position`. Throws "Record #N is beyond the log of
  // S records" past the log's whole records, or the operating system's error.
  RecordBytes record_at(std::uint64_t position) const;

  // In an archive directory mounted for writing: how long until records
  // appended since the last checkpoint are due to be published; nothing when
  // none wait (and always elsewhere). The agent bridge waits for input no
  // longer than this and then calls publish_if_due(), which never throws.
  std::optional<std::chrono::milliseconds> publish_wait() const;
  void publish_if_due();
  // The normal end of a writer's run: publishes every record appended, so that
  // `checkpoint` is exact. Never throws: what cannot be published is left to
  // the next writer's mount.
  void finish_run();
  // In an archive directory mounted for writing: checkpoints are published
  // by a thread of their own from now on, so that no ingest waits for one
  // (RecordLog::publish_beside_appends). Every use of the engine other than
  // ingesting must then hold lock_tree().
  void publish_beside_appends();
  std::unique_lock<std::mutex> lock_tree();

  // `verify`'s second question in an archive directory: whether the
  // checkpoint opens under `key` and the records below its size still make
  // its tree and its published tiles; nothing elsewhere.
  std::optional<CheckpointAgreement> check_against_checkpoint(const CheckpointKey& key) const;

  // Seal, timestamp token, package sealed under the vault key, optical frames
  // of the package at VAULT_FRAME_CHUNK_SIZE. Advances the authority's serial;
  // appends nothing to the chronicle.
  ColdVaultReceipt cold_vault_ingest(std::string_view payload);

  // The chain's verdict over the whole log (ChronicleArchive::audit).
  ChainAudit audit() const { return log_->scan(); }
  // The failure after which every append is refused (a failed flush).
  const std::optional<Error>& append_failure() const { return log_->append_failure(); }

  const DigitalNotary& notary() const { return notary_; }
  const TimestampAuthority& tsa() const { return tsa_; }
  const SecretKey& hardware_vault_key() const { return hardware_vault_key_; }
  // The log's path.
  const std::string& log_path() const { return log_->path(); }
  // The run's own directory that holds the log, or null on an archive
  // directory.
  const TempDir* run_directory() const { return log_->run_directory(); }
  // The dedup index of the run's own chronicle (empty on an archive
  // directory, whose figures dedup_stats() reads back from its store file).
  const HomomorphicHashDedup& dedup() const;
  // The count of records appended through this engine.
  std::uint64_t records_appended() const { return records_appended_; }

 private:
  // Hashes `payloads` and appends them through append_documents.
  void append_payloads(std::span<const std::string_view> payloads, std::uint16_t action_code,
                       std::span<IngestReceipt> receipts);
  // The one ingest path: appends `documents` and fills `receipts`, one each.
  void append_documents(std::span<const DocumentHashes> documents, std::uint16_t action_code,
                        std::span<IngestReceipt> receipts);

  // Runs `holds` (which takes hashes from the tree's store and says whether
  // they lead to the signed root); when they do not, takes the store's hashes
  // again from the published tiles and runs it once more. Throws Error
  // (Damaged) when they still do not.
  void with_checked_store(const SignedCheckpoint& checkpoint, const std::function<bool()>& holds);

  DigitalNotary notary_;
  TimestampAuthority tsa_;
  SecretKey hardware_vault_key_{};
  std::unique_ptr<RecordLog> log_;
  std::optional<std::string> archive_directory_path_;
  std::uint64_t records_appended_ = 0;
};

}  // namespace talvenmar
