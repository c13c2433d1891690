/*
 * Backs a record log with a file in a directory made for the run: mount writes the genesis to
 * disk, and the constructor seeds an in-memory tree with the same genesis. append writes a batch
 * to the chronicle, feeds the dedup index and queues each record's encoding. transparency_log
 * builds its log lazily from the tree and drains that queue into it.
 */
#include "storage/run_record_log.hpp"

#include <algorithm>

#include "base/file_io.hpp"

namespace talvenmar {

std::unique_ptr<RunRecordLog> RunRecordLog::mount(const std::string& temp_dir,
                                                  LogIdentity identity) {
  // Should the genesis write fail, `directory` removes the directory on the
  // way out.
  TempDir directory = TempDir::create(temp_dir);
  std::string path = directory.path() + "/" + LOG_FILE_NAME;
  // The genesis goes to disk before the object exists, so chronicle_ opens a file that already
  // holds it.
  ChronicleArchive(path).ensure_genesis();
  return std::unique_ptr<RunRecordLog>(
      new RunRecordLog(std::move(directory), std::move(path), std::move(identity)));
}

RunRecordLog::RunRecordLog(TempDir directory, std::string path, LogIdentity identity)
    : directory_(std::move(directory)),
      path_(std::move(path)),
      chronicle_(path_),
      identity_(std::move(identity)),
      tree_(std::make_unique<MemoryTreeStore>()) {
  // The log holds its genesis record from the mount on.
  tree_->append(std::span(&GENESIS_RECORD, 1));
}

std::uint64_t RunRecordLog::append(std::span<const DocumentHashes> documents,
                                   std::uint16_t action_code, std::span<ChronicleRecord> records) {
  append_to_chronicle(chronicle_, documents, action_code, records);
  // Position 0 holds the genesis, so receipts count from 1: with appended_ at 3 and two documents,
  // first is 4 and appended_ becomes 5.
  const std::uint64_t first = appended_ + 1;
  appended_ += documents.size();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const DocumentHashes& document = documents[i];
    dedup_.restore(document.digest, document.size, document.homomorphic_hash);
    unhashed_records_.push_back(records[i].encode());
  }
  return first;
}

std::uint64_t RunRecordLog::size() const {
  // A torn tail is not counted: 130 bytes give 2 records.
  return File(path_, File::Mode::Read).size() / RECORD_SIZE;
}

void RunRecordLog::read(std::uint64_t first, std::span<RecordBytes> records) const {
  const File file(path_, File::Mode::Read);
  const std::uint64_t whole = file.size() / RECORD_SIZE;
  if (first + records.size() > whole) throw_beyond_log(std::max(first, whole), whole);
  file.read_exact_at(records.data(), records.size() * RECORD_SIZE, first * RECORD_SIZE);
}

void RunRecordLog::scan_documents(const DocumentVisitor& visit,
                                  const ShortDigest* payload_hash) const {
  chronicle_.audit([&](std::uint64_t position, const std::uint8_t* record) {
    if (carries(record, payload_hash)) visit(position, record, nullptr);
  });
}

TransparencyLog& RunRecordLog::transparency_log() {
  // The tree moves in on the first call only; tree_ is empty afterwards and every later call
  // reuses log_.
  if (!log_) log_ = std::make_unique<TransparencyLog>(std::move(tree_), identity_);
  log_->store().append(unhashed_records_);
  unhashed_records_.clear();
  return *log_;
}

std::optional<SignedCheckpoint> RunRecordLog::latest_checkpoint() const {
  // Stays empty until transparency_log has been called at least once.
  if (!log_) return std::nullopt;
  return log_->latest();
}

}  // namespace talvenmar
