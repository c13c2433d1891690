// The run's own chronicle: a log in a directory made for the run and removed
// with it, its dedup index and its tree kept in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/record_log.hpp"

namespace talvenmar {

class RunRecordLog final : public RecordLog {
 public:
  // Creates the run's directory in `temp_dir` (as TempDir::create does) and
  // writes the genesis record to "chronicle_25yr.log" in it. On failure the
  // directory is removed and the error thrown. Checkpoints are signed with
  // the key of `identity`.
  static std::unique_ptr<RunRecordLog> mount(const std::string& temp_dir,
                                             LogIdentity identity = {});
  RunRecordLog(const RunRecordLog&) = delete;
  RunRecordLog& operator=(const RunRecordLog&) = delete;

  const std::string& path() const override { return path_; }
  // A receipt's number is the count of records appended through this handle:
  // the log's position of the record while nothing else writes to the file.
  std::uint64_t append(std::span<const DocumentHashes> documents, std::uint16_t action_code,
                       std::span<ChronicleRecord> records) override;
  const std::optional<Error>& append_failure() const override { return chronicle_.flush_failure(); }
  // The file's length divided by 64, rounded down; no lock.
  std::uint64_t size() const override;
  void read(std::uint64_t first, std::span<RecordBytes> records) const override;
  using RecordLog::read;
  ChainAudit scan(const RecordVisitor& visit = nullptr) const override {
    return chronicle_.audit(visit);
  }
  // Keeps no entry per record: every document is null.
  void scan_documents(const DocumentVisitor& visit,
                      const ShortDigest* payload_hash = nullptr) const override;
  DedupStats dedup_stats() const override { return dedup_.dedup_stats(); }

  // The tree lives in memory and takes the records appended since its last
  // use: hashing them at every append would cost as much as the rest of it.
  TransparencyLog& transparency_log() override;
  const SignedCheckpoint& current_checkpoint() override { return sign_current_checkpoint(*this); }
  std::optional<SignedCheckpoint> latest_checkpoint() const override;
  bool publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                          const SignedCheckpoint& next) override {
    return publish_in_memory(transparency_log(), expected, next);
  }

  const TempDir* run_directory() const override { return &directory_; }
  const HomomorphicHashDedup* run_dedup() const override { return &dedup_; }

 private:
  RunRecordLog(TempDir directory, std::string path, LogIdentity identity);

  TempDir directory_;  // removed last, with the log in it
  std::string path_;
  ChronicleArchive chronicle_;
  HomomorphicHashDedup dedup_;
  LogIdentity identity_;
  std::uint64_t appended_ = 0;
  // The tree, held here until the transparency log is made and takes it.
  std::unique_ptr<TreeStore> tree_;
  std::vector<RecordBytes> unhashed_records_;  // appended since the tree last took them
  std::unique_ptr<TransparencyLog> log_;
};

}  // namespace talvenmar
