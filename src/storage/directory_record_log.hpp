// The log of an archive directory, which outlives the run and which other
// processes may use at the same time: the chronicle, the dedup store file
// beside it and, for a writer, the transparency log's tiles and checkpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "evidence/directory_log.hpp"
#include "storage/record_log.hpp"

namespace talvenmar {

class DirectoryRecordLog final : public RecordLog {
 public:
  // Mounts the chronicle kept in `directory`. The directory is opened once,
  // as ArchiveDirectory::open says (a missing one is created, mode 0700; a
  // path that is not a directory is refused with "Not a directory (os error
  // 20) at path "<path>""); a writer refuses a directory, log or store file
  // that require_trusted refuses, before changing anything. The log
  // "chronicle_25yr.log" in it is mounted as ChronicleArchive::mount says.
  // Never removes anything.
  //
  // A writer also mounts the directory's transparency log (DirectoryLog)
  // under the log key of `identity`, before the log's mount can change
  // anything, and once the log is mounted brings the tiles and `checkpoint`
  // up to it; records appended later wait at most `publish_interval` for
  // their checkpoint. A reader signs checkpoints in memory only.
  static MountedLog mount(
      const std::string& directory, MountAccess access, const LogIdentity& identity = {},
      std::chrono::milliseconds publish_interval = DirectoryLog::DEFAULT_PUBLISH_INTERVAL);
  DirectoryRecordLog(const DirectoryRecordLog&) = delete;
  DirectoryRecordLog& operator=(const DirectoryRecordLog&) = delete;

  const std::string& path() const override { return path_; }
  // Writes the documents' entries to the store file under the log's lock
  // before the records. After a publication stopped on a tile published
  // from other records, refuses every append.
  std::uint64_t append(std::span<const DocumentHashes> documents, std::uint16_t action_code,
                       std::span<ChronicleRecord> records) override;
  const std::optional<Error>& append_failure() const override { return chronicle_.flush_failure(); }
  std::uint64_t size() const override;
  void read(std::uint64_t first, std::span<RecordBytes> records) const override;
  using RecordLog::read;
  ChainAudit scan(const RecordVisitor& visit = nullptr) const override {
    return chronicle_.audit(visit);
  }
  // Reads the store file beside the log in the same pass.
  void scan_documents(const DocumentVisitor& visit,
                      const ShortDigest* payload_hash = nullptr) const override;
  DedupStats dedup_stats() const override;

  // A writer's is the directory's (tiles and `checkpoint`), published when
  // the log holds records its tree lacks; a reader's holds its tree in
  // memory, brought up to the log at each use.
  TransparencyLog& transparency_log() override;
  const SignedCheckpoint& current_checkpoint() override;
  // A writer's: the `checkpoint` file as it is now; a reader's: the latest
  // it signed in memory.
  std::optional<SignedCheckpoint> latest_checkpoint() const override;
  bool publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                          const SignedCheckpoint& next) override;
  std::string tree_location() const override;
  std::optional<CheckpointAgreement> check_against_checkpoint(
      const CheckpointKey& key) const override;

  std::optional<std::chrono::milliseconds> publish_wait() const override;
  void publish_if_due() override;
  void finish() override;
  void publish_beside_appends() override;
  std::unique_lock<std::mutex> lock_tree() override;
  ~DirectoryRecordLog() override;

  const ArchiveDirectory* directory() const override { return directory_.get(); }

 private:
  DirectoryRecordLog(std::shared_ptr<const ArchiveDirectory> directory, LogIdentity identity,
                     std::unique_ptr<DirectoryLog> directory_log);
  File open_log() const;
  // The publishing thread: publishes on the interval while records wait.
  void publish_loop();
  void stop_publishing();

  std::shared_ptr<const ArchiveDirectory> directory_;
  std::string path_;
  ChronicleArchive chronicle_;
  LogIdentity identity_;
  std::unique_ptr<DirectoryLog> directory_log_;  // a writer's
  std::unique_ptr<TransparencyLog> memory_log_;  // a reader's

  // Publication beside appends: directory_log_ is then used under
  // tree_mutex_ only, and an append just reports the records it flushed.
  std::mutex tree_mutex_;
  std::mutex appended_mutex_;
  std::condition_variable appended_wake_;
  std::uint64_t flushed_records_ = 0;  // under appended_mutex_
  bool stop_publishing_ = false;       // under appended_mutex_
  std::atomic<bool> tile_conflict_{false};
  std::thread publisher_;
};

}  // namespace talvenmar
