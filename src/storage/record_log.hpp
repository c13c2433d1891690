// Where a run keeps its records: the chronicle, the document entries beside
// it, the tree over the records and the signed checkpoints of that tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/temp_dir.hpp"
#include "chronicle/archive_directory.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "chronicle/content_dedup.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar {

// Sees each whole record of a scan in order: its position, its 64 bytes
// (valid only during the call) and the document entry kept for it, null when
// the log keeps none that describes the record (another payload_hash).
using DocumentVisitor = std::function<void(std::uint64_t position, const std::uint8_t* record,
                                           const DocumentHashes* document)>;

// The records of one log and what is kept with them. Record 0 is the genesis
// record; every record is linked to the one before it (chronicle layout).
// Operations need exclusive access to the object; whatever locking other
// processes need is the implementation's.
class RecordLog {
 public:
  virtual ~RecordLog() = default;

  // The log's location, for messages.
  virtual const std::string& path() const = 0;

  // Appends one record per document, all with `action_code`, each linked to
  // the one before it, into `records` (one per document), and keeps each
  // document's entry: one write and one flush, all or nothing (on failure
  // the log holds what it held before and the error is thrown). Answers the
  // number of the first record, which receipts carry: its position in the
  // log. Needs at least one document.
  virtual std::uint64_t append(std::span<const DocumentHashes> documents, std::uint16_t action_code,
                               std::span<ChronicleRecord> records) = 0;
  // The failure after which this handle refuses every append (a failed
  // flush); nothing while appends go on.
  virtual const std::optional<Error>& append_failure() const = 0;

  // The count of whole records, genesis included.
  virtual std::uint64_t size() const = 0;
  // Records `first` to first + records.size() - 1. Throws Error (NotFound)
  // "Record #N is beyond the log of S records" for the first one missing.
  virtual void read(std::uint64_t first, std::span<RecordBytes> records) const = 0;
  RecordBytes read(std::uint64_t position) const {
    RecordBytes record;
    read(position, std::span(&record, 1));
    return record;
  }

  // One sequential pass over every whole record that checks each link: the
  // verdict and, with a visitor, every whole record shown to it (without
  // one the pass stops at the first broken link).
  virtual ChainAudit scan(const RecordVisitor& visit = nullptr) const = 0;
  // One sequential pass over every whole record with its document entry;
  // with `payload_hash`, over the records that carry it alone, whose entries
  // alone are read.
  virtual void scan_documents(const DocumentVisitor& visit,
                              const ShortDigest* payload_hash = nullptr) const = 0;
  // Whether `record` carries `payload_hash` (any record when null).
  static bool carries(const std::uint8_t* record, const ShortDigest* payload_hash) {
    return payload_hash == nullptr ||
           std::memcmp(record + PAYLOAD_HASH_OFFSET, payload_hash->data(), SHORT_DIGEST_SIZE) == 0;
  }
  // The dedup figures of the documents the log holds records of.
  virtual DedupStats dedup_stats() const = 0;

  // The transparency log over the records (leaf i is record i), its tree
  // brought up to every record appended. Made at its first use.
  virtual TransparencyLog& transparency_log() = 0;
  // The tree's store, holding every record appended.
  TreeStore& tree() { return transparency_log().store(); }
  // A checkpoint over every record appended: the latest one when it covers
  // them, else one signed now and published.
  virtual const SignedCheckpoint& current_checkpoint() = 0;
  // The latest checkpoint published for the log, if any.
  virtual std::optional<SignedCheckpoint> latest_checkpoint() const = 0;
  // Publishes `next`, signed over the tree of the first next.size records
  // that tree() holds, when the latest checkpoint is still `expected`
  // (nothing: none yet). False, changing nothing, when it is another one.
  virtual bool publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                                  const SignedCheckpoint& next) = 0;
  // Where a proof that could not be checked says the tree's hashes are: an
  // empty text, or " at path ..." naming them.
  virtual std::string tree_location() const { return ""; }

  // `verify`'s second question: whether the checkpoint published for the
  // log opens under `key` and its records still make its tree; nothing for a
  // log that publishes none.
  virtual std::optional<CheckpointAgreement> check_against_checkpoint(
      const CheckpointKey& key) const {
    (void)key;
    return std::nullopt;
  }

  // How long until records appended since the last published checkpoint are
  // due to be published; nothing when none wait.
  virtual std::optional<std::chrono::milliseconds> publish_wait() const { return std::nullopt; }
  // Publishes when records wait and their time is up. Never throws.
  virtual void publish_if_due() {}
  // The end of a writer's run: publishes whatever waits. Never throws.
  virtual void finish() {}
  // From now on a writer's checkpoints are published by a thread of their
  // own, on the same interval, so that an append never waits for one:
  // publish_wait() then answers nothing and publish_if_due() does nothing.
  // Every use of the tree other than appending (transparency_log(),
  // current_checkpoint(), latest_checkpoint(), publish_checkpoint()) must
  // then hold lock_tree(). finish() ends the thread.
  virtual void publish_beside_appends() {}
  // Holds the tree against a publication running beside appends; owns
  // nothing when there is none.
  virtual std::unique_lock<std::mutex> lock_tree() { return {}; }

  // The archive directory the log lives in, if it outlives the run.
  virtual const ArchiveDirectory* directory() const { return nullptr; }
  // The run's own directory that holds the log, if the log is the run's.
  virtual const TempDir* run_directory() const { return nullptr; }
  // The dedup index kept in memory for the run's documents, if any.
  virtual const HomomorphicHashDedup* run_dedup() const { return nullptr; }
};

// What mounting a log gives: the log, and a partial record its mount found at
// the end of a log that outlives the run.
struct MountedLog {
  std::unique_ptr<RecordLog> log;
  std::optional<TornTail> torn_tail;
};

// For logs whose only writer is this process: the latest checkpoint when it
// covers log.transparency_log()'s tree, else one signed now over it and
// published through publish_checkpoint. Throws Error (Refused) when the
// publish finds another checkpoint in place.
const SignedCheckpoint& sign_current_checkpoint(RecordLog& log);

// publish_checkpoint for a log whose checkpoints live with its transparency
// log in memory: takes `next` as `log`'s latest and hands it to the store
// when the latest is still `expected`. Throws Error (InvalidArgument) for a
// `next` that is not over the tree `log` holds, or smaller than `expected`.
bool publish_in_memory(TransparencyLog& log, const std::optional<SignedCheckpoint>& expected,
                       const SignedCheckpoint& next);

// Appends the records of `documents` to `chronicle` as RecordLog::append
// says, with `companion` run under the log's lock; answers the position of
// the first record.
std::uint64_t append_to_chronicle(ChronicleArchive& chronicle,
                                  std::span<const DocumentHashes> documents,
                                  std::uint16_t action_code, std::span<ChronicleRecord> records,
                                  AppendCompanion* companion = nullptr);

// Throws Error (NotFound) "Record #<position> is beyond the log of <size>
// records".
[[noreturn]] void throw_beyond_log(std::uint64_t position, std::uint64_t size);

}  // namespace talvenmar
