/*
 * Forwards each service call to the one ArchiveEngine it owns, built from the mounted archive and
 * the node keys. add_documents appends and then finishes the run, so the checkpoint exists before
 * the receipts are returned. verify and checkpoint each combine two engine answers into one
 * result.
 */
#include "service/archive_service.hpp"

#include "evidence/tile_reader.hpp"

namespace talvenmar {

ArchiveService::ArchiveService(MountedArchive mounted, NodeKeys keys)
    : engine_(std::move(mounted), std::move(keys)) {}

IngestReceipt ArchiveService::add(std::string_view payload, std::uint16_t action_code) {
  return engine_.ingest(payload, action_code);
}

std::vector<IngestReceipt> ArchiveService::add_documents(
    std::span<const DocumentHashes> documents) {
  std::vector<IngestReceipt> receipts;
  // The engine fills receipts with one entry per document.
  engine_.ingest_documents(documents, INGEST_ACTION_CODE, receipts);
  // The checkpoint covers the new records before they are reported.
  engine_.finish_run();
  return receipts;
}

ArchiveVerification ArchiveService::verify(const CheckpointKey& key) const {
  ArchiveVerification verification;
  verification.audit = engine_.audit();
  verification.signed_tree = engine_.check_against_checkpoint(key);
  return verification;
}

CurrentCheckpoint ArchiveService::checkpoint() {
  CurrentCheckpoint current;
  current.checkpoint = engine_.current_checkpoint();
  current.verifier_key = engine_.transparency_log().verifier_key();
  return current;
}

std::string ArchiveService::tree_hashes_path() const {
  const ArchiveDirectory* directory = engine_.directory();
  // A run with no archive directory has no tree hashes file, so it answers an empty string.
  return directory ? directory->path_of(TREE_HASHES_FILE_NAME) : "";
}

}  // namespace talvenmar
