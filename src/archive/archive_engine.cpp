#include "archive/archive_engine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "chronicle/dedup_store_file.hpp"
#include "optical/airgap_optical_qr_codec.hpp"
#include "seals/cold_vault.hpp"

namespace talvenmar {

namespace {

ChronicleArchive chronicle_of(const MountedArchive& mounted) {
  if (mounted.archive_directory) return ChronicleArchive(mounted.archive_directory);
  return ChronicleArchive(mounted.log_path);
}

}  // namespace

MountedArchive mount_archive(const std::string& temp_dir) {
  // Should the genesis write fail, `dir` removes the directory on the way out.
  TempDir dir = TempDir::create(temp_dir);
  std::string log_path = dir.path() + "/" + LOG_FILE_NAME;
  ChronicleArchive(log_path).ensure_genesis();
  MountedArchive mounted;
  mounted.archive_dir.emplace(std::move(dir));
  mounted.log_path = std::move(log_path);
  return mounted;
}

MountedArchive mount_archive_directory(const std::string& directory, MountAccess access,
                                       const LogIdentity& log_identity,
                                       std::chrono::milliseconds publish_interval) {
  MountedArchive mounted;
  mounted.archive_directory = std::make_shared<const ArchiveDirectory>(ArchiveDirectory::open(
      directory, access == MountAccess::Write ? ArchiveDirectory::Access::Write
                                              : ArchiveDirectory::Access::Read));
  const ArchiveDirectory& opened = *mounted.archive_directory;
  if (access == MountAccess::Write) {
    // Checked before the log's mount can change anything.
    if (const std::optional<struct stat> store = opened.status(DEDUP_STORE_FILE_NAME)) {
      require_trusted_store(*store, opened.path_of(DEDUP_STORE_FILE_NAME));
    }
  }
  if (access == MountAccess::Write) {
    // Refuses a directory whose log or tiles no longer match its signed
    // checkpoint before the log's mount may cut anything.
    mounted.directory_log =
        std::make_unique<DirectoryLog>(mounted.archive_directory, log_identity, publish_interval);
  }
  ChronicleArchive chronicle(mounted.archive_directory);
  mounted.torn_tail = chronicle.mount(access);
  // A run ended by a signal or a crash left records without a checkpoint; an
  // archive made before the tiles gets them here, in one pass.
  if (mounted.directory_log) mounted.directory_log->current();
  mounted.log_path = *chronicle.log_path();
  return mounted;
}

ArchiveEngine::ArchiveEngine(MountedArchive mounted, NodeKeys keys, LogIdentity log_identity)
    : notary(std::move(keys.notary)),
      tsa(std::move(keys.tsa)),
      hardware_vault_key(keys.hardware_vault_key),
      chronicle(chronicle_of(mounted)),
      log_path(std::move(mounted.log_path)),
      archive_dir(std::move(mounted.archive_dir)),
      archive_directory_(std::move(mounted.archive_directory)),
      log_identity_(std::move(log_identity)),
      tree_(std::make_unique<MemoryTreeStore>()),
      directory_log_(std::move(mounted.directory_log)) {
  if (archive_directory_) {
    archive_directory_path_ = archive_directory_->path();
  } else {
    // The run's own chronicle holds its genesis record from the mount on.
    tree_->append(std::span(&GENESIS_RECORD, 1));
  }
}

IngestReceipt ArchiveEngine::ingest(std::string_view payload, std::uint16_t action_code) {
  IngestReceipt receipt;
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
  Digest one_digest;
  ChronicleRecord one_record;
  std::vector<Digest> many_digests;
  std::vector<ChronicleRecord> many_records;
  std::span<Digest> digests(&one_digest, 1);
  std::span<ChronicleRecord> records(&one_record, 1);
  if (count > 1) {
    many_digests.resize(count);
    many_records.resize(count);
    digests = many_digests;
    records = many_records;
  }
  for (std::size_t i = 0; i < count; ++i) digests[i] = documents[i].digest;

  // A publication that stopped on a tile published from other records
  // leaves the log's tree unsigned from there on: nothing more is appended.
  if (directory_log_ && directory_log_->tile_conflict()) {
    chronicle.refuse_appends("the published tiles disagree with the log (" +
                             directory_log_->tile_conflict()->message() + ")");
  }
  std::uint64_t first_position = 0;
  if (archive_directory_) {
    StoreWriter store(*archive_directory_, documents);
    first_position = chronicle.append_records(digests, action_code, records, &store);
  } else {
    chronicle.append_records(digests, action_code, records);
  }

  if (directory_log_) directory_log_->appended(first_position + count);
  if (!archive_directory_) {
    for (std::size_t i = 0; i < count; ++i) unhashed_records_.push_back(records[i].encode());
  }

  for (std::size_t i = 0; i < count; ++i) {
    ++records_appended;
    const DocumentHashes& document = documents[i];
    if (!archive_directory_) {
      dedup.restore(document.digest, document.size, document.homomorphic_hash);
    }
    IngestReceipt& receipt = receipts[i];
    receipt.record_id = archive_directory_ ? first_position + i : records_appended;
    // In place: a receipt reused from an earlier batch keeps its memory.
    receipt.hash.resize(2 * records[i].payload_hash.size());
    hex_into(receipt.hash.data(), records[i].payload_hash.data(), records[i].payload_hash.size());
    receipt.action_code = action_code;
    receipt.timestamp = unix_now_signed();
    receipt.record_timestamp = records[i].timestamp;
  }
}

DedupStats ArchiveEngine::dedup_stats() const {
  if (!archive_directory_) return dedup.dedup_stats();
  DigestTally rebuilt;
  StoreReader store(*archive_directory_);
  chronicle.audit([&](std::uint64_t position, const std::uint8_t* record) {
    const std::optional<StoreEntry> entry = store.entry(position);
    if (entry &&
        std::memcmp(entry->digest.data(), record + PAYLOAD_HASH_OFFSET, SHORT_DIGEST_SIZE) == 0) {
      rebuilt.add(entry->digest, entry->size);
    }
  });
  return rebuilt.stats();
}

FindResult ArchiveEngine::find(std::string_view payload, std::uint64_t after_record_id,
                               std::size_t limit) {
  const Digest digest = sha256(payload);
  FindResult result;
  result.records.reserve(limit);
  bool more = false;
  result.intact =
      chronicle
          .audit([&](std::uint64_t number, const std::uint8_t* bytes) {
            if (std::memcmp(bytes + PAYLOAD_HASH_OFFSET, digest.data(), SHORT_DIGEST_SIZE) != 0) {
              return;
            }
            ++result.total;
            if (number <= after_record_id) return;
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
  if (more) result.next_after_record_id = result.records.back().record_id;
  return result;
}

std::vector<FoundRecord> ArchiveEngine::find_document(const Digest& digest) const {
  std::vector<FoundRecord> found;
  std::optional<StoreReader> store;
  if (archive_directory_) store.emplace(*archive_directory_);
  chronicle.audit([&](std::uint64_t number, const std::uint8_t* bytes) {
    if (std::memcmp(bytes + PAYLOAD_HASH_OFFSET, digest.data(), SHORT_DIGEST_SIZE) != 0) return;
    if (store) {
      // An entry that does not describe this record (another payload_hash)
      // is no entry.
      const std::optional<StoreEntry> entry = store->entry(number);
      if (entry &&
          std::memcmp(entry->digest.data(), bytes + PAYLOAD_HASH_OFFSET, SHORT_DIGEST_SIZE) == 0 &&
          entry->digest != digest) {
        return;
      }
    }
    RecordBytes copy;
    std::memcpy(copy.data(), bytes, RECORD_SIZE);
    const ChronicleRecord record = ChronicleRecord::decode(copy);
    found.push_back({number, record.timestamp, record.action_code});
  });
  return found;
}

std::uint64_t ArchiveEngine::sealed_record_count() const { return open_log().size() / RECORD_SIZE; }

File ArchiveEngine::open_log() const {
  if (!log_path) throw Error(ErrorKind::NotFound, "Path not found");
  if (archive_directory_) {
    return archive_directory_->open_file(LOG_FILE_NAME, File::Mode::Read, "chronicle log");
  }
  return File(*log_path, File::Mode::Read);
}

TransparencyLog& ArchiveEngine::transparency_log() {
  if (directory_log_) return directory_log_->log();
  if (!transparency_log_) {
    transparency_log_ = std::make_unique<TransparencyLog>(std::move(tree_), log_identity_);
  }
  catch_up_tree();
  return *transparency_log_;
}

const SignedCheckpoint& ArchiveEngine::current_checkpoint() {
  if (directory_log_) return directory_log_->current();
  return transparency_log().checkpoint();
}

void ArchiveEngine::catch_up_tree() {
  TreeStore& tree = transparency_log_->store();
  if (!archive_directory_) {
    tree.append(unhashed_records_);
    unhashed_records_.clear();
    return;
  }
  const File file = open_log();
  const std::uint64_t whole = file.size() / RECORD_SIZE;
  if (whole <= tree.size()) return;
  std::vector<RecordBytes> records(static_cast<std::size_t>(whole - tree.size()));
  file.read_exact_at(records.data(), records.size() * RECORD_SIZE, tree.size() * RECORD_SIZE);
  tree.append(records);
}

void ArchiveEngine::with_checked_store(const SignedCheckpoint& checkpoint,
                                       const std::function<bool()>& holds) {
  try {
    if (holds()) return;
  } catch (const Error& error) {
    // A private file cut or damaged under the store.
    if (error.kind() != ErrorKind::Damaged) throw;
  }
  const Checkpoint& tree = checkpoint.checkpoint;
  std::string where;
  if (archive_directory_) where = " at path " + debug_quote(archive_directory_->path_of("tile"));
  if (!transparency_log().store().restore(tree) || !holds()) {
    throw Error(ErrorKind::Damaged,
                "The tree's stored hashes do not lead to the root of the "
                "signed checkpoint of " +
                    std::to_string(tree.size) + " records" + where);
  }
}

RecordInclusion ArchiveEngine::prove(std::uint64_t record_id) {
  RecordInclusion inclusion;
  // A copy: the log may sign anew while the proof is made.
  inclusion.checkpoint = current_checkpoint();
  const Checkpoint& tree = inclusion.checkpoint.checkpoint;
  if (record_id >= tree.size) {
    throw Error(ErrorKind::NotFound, "Record #" + std::to_string(record_id) +
                                         " is beyond the log of " + std::to_string(tree.size) +
                                         " records");
  }
  inclusion.record = record_at(record_id);
  const Hash leaf = leaf_hash(inclusion.record.data(), inclusion.record.size());
  TransparencyLog& log = transparency_log();
  bool record_differs = false;
  with_checked_store(inclusion.checkpoint, [&] {
    inclusion.path = log.inclusion(record_id, tree.size);
    record_differs = false;
    if (check_record(inclusion.path, tree.size, tree.root, record_id, leaf)) return true;
    // A path that leads to the root from the leaf the tree holds, but not
    // from the record: the record is not the one that was signed.
    const std::uint64_t index = stored_hash_index(0, record_id);
    const Hash stored = log.store().read_hashes(std::span(&index, 1)).front();
    record_differs = check_record(inclusion.path, tree.size, tree.root, record_id, stored);
    return record_differs;
  });
  if (record_differs) {
    throw Error(ErrorKind::Damaged, "Record #" + std::to_string(record_id) +
                                        " differs from the signed checkpoint at path " +
                                        debug_quote(log_path.value_or("")));
  }
  return inclusion;
}

TreeConsistency ArchiveEngine::consistency(std::uint64_t old_size) {
  TreeConsistency consistency;
  consistency.checkpoint = current_checkpoint();
  const Checkpoint& tree = consistency.checkpoint.checkpoint;
  if (old_size > tree.size) {
    throw Error(ErrorKind::InvalidArgument, "Old size " + std::to_string(old_size) +
                                                " is beyond the log of " +
                                                std::to_string(tree.size) + " records");
  }
  consistency.old_size = old_size;
  TransparencyLog& log = transparency_log();
  with_checked_store(consistency.checkpoint, [&] {
    consistency.proof = log.consistency(old_size, tree.size);
    return check_tree(consistency.proof, tree.size, tree.root, old_size, log.root(old_size));
  });
  return consistency;
}

RecordBytes ArchiveEngine::record_at(std::uint64_t position) const {
  const File file = open_log();
  const std::uint64_t whole = file.size() / RECORD_SIZE;
  if (position >= whole) {
    throw Error(ErrorKind::NotFound, "Record #" + std::to_string(position) +
                                         " is beyond the log of " + std::to_string(whole) +
                                         " records");
  }
  RecordBytes record;
  file.read_exact_at(record.data(), record.size(), position * RECORD_SIZE);
  return record;
}

ColdVaultReceipt ArchiveEngine::cold_vault_ingest(std::string_view payload) {
  ColdVaultReceipt receipt;
  receipt.seal = notarize(notary, payload);
  receipt.token = issue_token(tsa, payload);
  const std::string package = seal_package(hardware_vault_key, payload);
  receipt.sealed_size = package.size();
  receipt.frame_count = encode_frames(package, VAULT_FRAME_CHUNK_SIZE).size();
  return receipt;
}

std::optional<std::chrono::milliseconds> ArchiveEngine::publish_wait() const {
  if (!directory_log_) return std::nullopt;
  return directory_log_->time_to_tick();
}

void ArchiveEngine::publish_if_due() {
  if (directory_log_) directory_log_->tick();
}

void ArchiveEngine::finish_run() {
  if (directory_log_) directory_log_->finish();
}

std::optional<CheckpointAgreement> ArchiveEngine::check_against_checkpoint(
    const CheckpointKey& key) const {
  if (!archive_directory_) return std::nullopt;
  return check_records_against_checkpoint(*archive_directory_, key);
}

}  // namespace talvenmar
