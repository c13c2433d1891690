// A log held in memory alone: nothing outlives the object. For tests of what
// runs on any log, and for runs that keep nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "storage/record_log.hpp"

namespace talvenmar {

class MemoryRecordLog final : public RecordLog {
 public:
  // A log of the genesis record alone that holds at most `capacity` records:
  // an append beyond it is refused as a full device's would be.
  explicit MemoryRecordLog(LogIdentity identity = {},
                           std::uint64_t capacity = std::numeric_limits<std::uint64_t>::max());

  const std::string& path() const override { return path_; }
  std::uint64_t append(std::span<const DocumentHashes> documents, std::uint16_t action_code,
                       std::span<ChronicleRecord> records) override;
  const std::optional<Error>& append_failure() const override { return failure_; }
  std::uint64_t size() const override { return records_.size(); }
  void read(std::uint64_t first, std::span<RecordBytes> records) const override;
  using RecordLog::read;
  ChainAudit scan(const RecordVisitor& visit = nullptr) const override;
  void scan_documents(const DocumentVisitor& visit,
                      const ShortDigest* payload_hash = nullptr) const override;
  DedupStats dedup_stats() const override { return dedup_.dedup_stats(); }

  TransparencyLog& transparency_log() override { return log_; }
  const SignedCheckpoint& current_checkpoint() override { return sign_current_checkpoint(*this); }
  std::optional<SignedCheckpoint> latest_checkpoint() const override { return log_.latest(); }
  bool publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                          const SignedCheckpoint& next) override {
    return publish_in_memory(log_, expected, next);
  }

  const HomomorphicHashDedup* run_dedup() const override { return &dedup_; }

  // Lets the log hold at most `capacity` records from now on.
  void set_capacity(std::uint64_t capacity) { capacity_ = capacity; }

 private:
  std::string path_ = ":memory:";
  std::vector<RecordBytes> records_;
  std::vector<std::optional<DocumentHashes>> documents_;  // one per record
  HomomorphicHashDedup dedup_;
  TransparencyLog log_;
  std::uint64_t capacity_;
  std::optional<Error> failure_;
};

}  // namespace talvenmar
