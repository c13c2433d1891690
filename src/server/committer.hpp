// The one owner of the engine while the service runs: a thread that takes
// every queued ingest, from every connection, and appends them together with
// one write and one flush (ArchiveService::ingest_documents), then answers
// each; and that runs the reads in between, so that the engine is only ever
// used from this thread. Checkpoints are published on the engine's interval
// and at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/ingest_batch.hpp"
#include "server/metrics.hpp"
#include "service/archive_service.hpp"

namespace talvenmar::server {

// Why an ingest was not recorded: nothing of it is in the log.
enum class IngestFailure {
  kDiskFull,      // the file system is full; later ingests may succeed
  kWritesRefused  // a flush failed: the service takes no more writes
};

struct IngestOutcome {
  std::variant<IngestReceipt, IngestFailure> result;
  std::string message;  // the failure's text
};

class Committer {
 public:
  // At most this many ingests wait at once; beyond, submit refuses.
  static constexpr std::size_t MAX_QUEUED = 65536;

  // `on_refused` is called once, on the committer's thread, when writes
  // become refused. At most `max_queued` ingests and bridge messages wait.
  Committer(ArchiveService& engine, Metrics& metrics, std::function<void()> on_refused,
            std::size_t max_queued = MAX_QUEUED);
  ~Committer();  // stop()s
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Queues one document known by its hashes; `done` is called on the
  // committer's thread once its record is on stable storage, or with the
  // failure. False (and `done` never called) when the most that may wait do
  // or the service takes no more writes.
  bool submit(const DocumentHashes& document, std::function<void(IngestOutcome)> done);
  // Answers an ingest of the agent bridge with its response, once the
  // record is on stable storage (or with its failure's response).
  using BridgeAnswer = std::function<void(std::string& response)>;
  // Work for the agent bridge: answers a message on the committer's thread,
  // or queues its ingest in the batch given and returns how to answer it.
  using BridgeWork = std::function<BridgeAnswer(ArchiveService&, IngestBatch&)>;
  // Queues `work` to run before the next commit, whose one write and one
  // flush take the ingests it queues with the documents submitted. False
  // (and `work` never run) when the most that may wait do already or the
  // committer stops.
  bool submit_bridge(BridgeWork work);

  // Runs `work` on the committer's thread, between commits.
  void run(std::function<void(ArchiveService&)> work);

  // Whether writes are refused after a failed flush.
  bool writes_refused() const { return refused_.load(); }

  // Answers everything queued, publishes the final checkpoint and ends the
  // thread. Idempotent.
  void stop();

 private:
  struct Pending {
    DocumentHashes document;
    std::function<void(IngestOutcome)> done;
  };
  void loop();
  void commit(std::vector<Pending>& batch);
  // Answers `batch` with its failure; a failure other than a full disk
  // refuses every later write.
  void fail(std::vector<Pending>& batch, bool disk_full, const std::string& message);
  // Answers the bridge's ingests from `receipts`, or with `error` when
  // there are none.
  void answer_bridge(std::span<const IngestReceipt> receipts, const Error& error);

  ArchiveService& engine_;
  Metrics& metrics_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  std::deque<std::function<void(ArchiveService&)>> work_;
  std::vector<BridgeWork> bridge_work_;
  // The bridge's ingests of the next commit and their answers, in order;
  // only the committer's thread uses them.
  IngestBatch bridge_ingests_;
  std::vector<BridgeAnswer> bridge_answers_;
  bool stopping_ = false;
  std::atomic<bool> refused_{false};
  std::function<void()> on_refused_;
  std::thread thread_;
};

}  // namespace talvenmar::server
