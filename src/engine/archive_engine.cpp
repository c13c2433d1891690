/*
 * Mounts an archive in a new temporary directory and runs the engine on it. ingest hashes a
 * payload once, appends the digest to the chronicle and registers it for deduplication; find runs
 * an audit over the chronicle, collecting records whose stored hash matches; sealed_record_count
 * measures the log file; cold_vault_ingest notarizes, timestamps and seals a payload and counts
 * its frames. The engine is built from what mount_archive returns.
 */
#include "engine/archive_engine.hpp"

#include <cstring>

#include "engine/airgap_optical_qr_codec.hpp"
#include "engine/clock.hpp"
#include "engine/cold_vault.hpp"
#include "engine/error.hpp"
#include "engine/file_io.hpp"
#include "engine/hex.hpp"
#include "engine/sha256.hpp"

namespace talvenmar {

MountedArchive mount_archive(const std::string& temp_dir) {
  // Should the genesis write fail, `dir` removes the directory on the way out.
  TempDir dir = TempDir::create(temp_dir);
  std::string log_path = dir.path() + "/" + LOG_FILE_NAME;
  // The log is given its genesis record before any engine can read it.
  ChronicleArchive(log_path).ensure_genesis();
  return MountedArchive{std::move(dir), std::move(log_path)};
}

// chronicle reads mounted.log_path and log_path moves from it, so chronicle must be declared
// before log_path to receive the path intact.
ArchiveEngine::ArchiveEngine(MountedArchive mounted, NodeKeys keys)
    : notary(std::move(keys.notary)),
      tsa(std::move(keys.tsa)),
      hardware_vault_key(keys.hardware_vault_key),
      chronicle(mounted.log_path),
      log_path(std::move(mounted.log_path)),
      archive_dir(std::move(mounted.archive_dir)) {}

IngestReceipt ArchiveEngine::ingest(std::string_view payload, std::uint16_t action_code) {
  // One digest serves both the record's fingerprint and the dedup key.
  const Digest digest = sha256(payload);
  const ChronicleRecord record = chronicle.append_digest(digest, action_code);
  ++records_appended;
  dedup.register_digest(digest, payload);

  IngestReceipt receipt;
  // The id counts appends made through this engine object, starting at 1, not records already in
  // the log.
  receipt.record_id = records_appended;
  receipt.hash = to_hex(record.payload_hash.data(), record.payload_hash.size());
  receipt.action_code = action_code;
  // The receipt's time is read here, apart from the timestamp stored in the record.
  receipt.timestamp = unix_now_signed();
  return receipt;
}

std::vector<IngestReceipt> ArchiveEngine::ingest_batch(std::span<const std::string_view> payloads,
                                                       std::uint16_t action_code) {
  // Placeholder until the chronicle appends a batch with one flush.
  std::vector<IngestReceipt> receipts;
  receipts.reserve(payloads.size());
  for (const std::string_view payload : payloads) receipts.push_back(ingest(payload, action_code));
  return receipts;
}

FindResult ArchiveEngine::find(std::string_view payload) {
  const Digest digest = sha256(payload);
  FindResult result;
  result.intact =
      chronicle
          .audit([&](std::uint64_t number, const std::uint8_t* bytes) {
            // Only SHORT_DIGEST_SIZE bytes at PAYLOAD_HASH_OFFSET are compared, so a record
            // matches on that part of the digest.
            if (std::memcmp(bytes + PAYLOAD_HASH_OFFSET, digest.data(), SHORT_DIGEST_SIZE) != 0) {
              return;
            }
            // The record is copied into a RecordBytes because decode takes that type.
            RecordBytes copy;
            std::memcpy(copy.data(), bytes, RECORD_SIZE);
            const ChronicleRecord record = ChronicleRecord::decode(copy);
            result.records.push_back({number, record.timestamp, record.action_code});
          })
          .intact;
  return result;
}

std::uint64_t ArchiveEngine::sealed_record_count() const {
  if (!log_path) throw Error("Path not found");
  const File file(*log_path, File::Mode::Read);
  // Integer division leaves a trailing partial record out of the count.
  return file.size() / RECORD_SIZE;
}

ColdVaultReceipt ArchiveEngine::cold_vault_ingest(std::string_view payload) {
  ColdVaultReceipt receipt;
  receipt.seal = notarize(notary, payload);
  receipt.token = issue_token(tsa, payload);
  const std::string package = seal_package(hardware_vault_key, payload);
  receipt.sealed_size = package.size();
  // The frames are built only so they can be counted, at VAULT_FRAME_CHUNK_SIZE bytes each.
  receipt.frame_count = encode_frames(package, VAULT_FRAME_CHUNK_SIZE).size();
  return receipt;
}

}  // namespace talvenmar
