/*
 * Runs the engine on one thread: producers queue ingests (submit), agent-bridge work
 * (submit_bridge) and reads (run) under one mutex, and loop takes all three queues at once on each
 * pass. Bridge work runs first, under the tree lock, and may add ingests to bridge_ingests_.
 * commit then appends the submitted documents and those ingests in one append_documents call and
 * answers each from the receipts in the same order. After a failure other than a full disk,
 * refused_ is set and every later commit answers with kWritesRefused.
 */
#include "server/committer.hpp"

#include <chrono>

#include "base/error.hpp"
#include "chronicle/content_dedup.hpp"

namespace talvenmar::server {
namespace {

// Whether a failure is the file system being full: the write was cut back
// and nothing else went wrong.
bool disk_full(const Error& error) {
  // A failure counts as a full disk only when this text appears in its message or in one of its
  // causes.
  const std::string_view mark = "(os error 28)";
  if (error.message().find(mark) != std::string::npos) return true;
  for (const std::string& cause : error.causes()) {
    if (cause.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// thread_ is declared last, so every other member is built before loop starts on it.
Committer::Committer(ArchiveService& engine, Metrics& metrics, std::function<void()> on_refused,
                     std::size_t max_queued)
    : engine_(engine),
      metrics_(metrics),
      max_queued_(max_queued),
      on_refused_(std::move(on_refused)),
      thread_([this] { loop(); }) {}

Committer::~Committer() { stop(); }

bool Committer::submit(const DocumentHashes& document, std::function<void(IngestOutcome)> done) {
  {
    const std::lock_guard lock(mutex_);
    // Ingests and bridge messages share one cap: with max_queued 65536, 65535 pending documents
    // plus one bridge item already refuse the next document.
    if (stopping_ || refused_.load() || pending_.size() + bridge_work_.size() >= max_queued_) {
      return false;
    }
    pending_.push_back({document, std::move(done)});
  }
  // loop subtracts the batch's size when it commits it, so the gauge counts documents still
  // waiting.
  metrics_.queued(1);
  wake_.notify_one();
  return true;
}

bool Committer::submit_bridge(BridgeWork work) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || pending_.size() + bridge_work_.size() >= max_queued_) return false;
    bridge_work_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

void Committer::run(std::function<void(ArchiveService&)> work) {
  {
    const std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Committer::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Committer::loop() {
  // A publication of tiles and checkpoint (several flushes) would hold up
  // every commit behind it: it runs beside them.
  engine_.publish_beside_appends();
  std::vector<Pending> batch;
  std::deque<std::function<void(ArchiveService&)>> work;
  std::vector<BridgeWork> bridge;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] {
        return stopping_ || !pending_.empty() || !work_.empty() || !bridge_work_.empty();
      };
      // With a publication due, the wait is bounded so publish_if_due runs even when nothing
      // arrives.
      if (const auto wait = engine_.publish_wait()) {
        wake_.wait_for(lock, *wait, ready);
      } else {
        wake_.wait(lock, ready);
      }
      // Swapping moves each queue out under the lock, so producers can fill the next batch while
      // this one runs.
      batch.swap(pending_);
      work.swap(work_);
      bridge.swap(bridge_work_);
      // The loop ends only when all three queues came out empty, so whatever was queued before
      // stopping_ was seen is still handled.
      if (batch.empty() && work.empty() && bridge.empty() && stopping_) break;
    }
    // The bridge's messages first: their ingests join this commit.
    std::unique_lock tree = bridge.empty() ? std::unique_lock<std::mutex>() : engine_.lock_tree();
    for (BridgeWork& item : bridge) {
      const std::size_t before = bridge_ingests_.size();
      BridgeAnswer answer;
      try {
        answer = item(engine_, bridge_ingests_);
      } catch (...) {
      }
      // An answer is kept only when the item queued an ingest, so bridge_answers_ stays in the
      // order of bridge_ingests_; items that answered directly leave nothing.
      if (bridge_ingests_.size() != before) bridge_answers_.push_back(std::move(answer));
    }
    bridge.clear();
    if (tree.owns_lock()) tree.unlock();
    if (!batch.empty() || !bridge_ingests_.empty()) {
      metrics_.queued(-static_cast<std::int64_t>(batch.size()));
      commit(batch);
      batch.clear();
    }
    // Each piece of work answers its own failures; one that escapes still
    // leaves the engine to the others.
    if (!work.empty()) tree = engine_.lock_tree();
    // Reads run after the commit, so they see its records.
    for (auto& item : work) {
      try {
        item(engine_);
      } catch (...) {
      }
    }
    work.clear();
    if (tree.owns_lock()) tree.unlock();
    engine_.publish_if_due();
  }
  engine_.finish();
}

void Committer::fail(std::vector<Pending>& batch, bool disk_full, const std::string& message) {
  // exchange lets on_refused_ run only on the first failure that refuses writes; a full disk
  // leaves writes open.
  if (!disk_full && !refused_.exchange(true) && on_refused_) on_refused_();
  for (Pending& item : batch) {
    item.done({disk_full ? IngestFailure::kDiskFull : IngestFailure::kWritesRefused, message});
  }
}

void Committer::answer_bridge(std::span<const IngestReceipt> receipts, const Error& error) {
  std::size_t next = 0;
  bridge_ingests_.answer_from(receipts, error, [&](std::string& response) {
    if (BridgeAnswer& answer = bridge_answers_[next++]) answer(response);
  });
  bridge_answers_.clear();
}

void Committer::commit(std::vector<Pending>& batch) {
  // Once writes are refused no append is tried, and both the batch and the bridge's ingests get
  // the refusal.
  if (refused_.load()) {
    const char* const refused = "writes are refused after a failed flush";
    for (Pending& item : batch) item.done({IngestFailure::kWritesRefused, refused});
    answer_bridge({}, Error(ErrorKind::Refused, refused));
    return;
  }
  // The documents submitted, then the bridge's payloads: one write.
  std::vector<DocumentHashes> documents;
  documents.reserve(batch.size() + bridge_ingests_.size());
  for (const Pending& item : batch) documents.push_back(item.document);
  // Bridge payloads go after the submitted documents, so the batch's receipts come first: with 3
  // documents and 2 bridge ingests, receipts 0 to 2 answer the batch and 3 to 4, by the subspan,
  // the bridge.
  for (std::size_t i = 0; i < bridge_ingests_.size(); ++i) {
    documents.push_back(hash_document(bridge_ingests_.payload_at(i)));
  }
  std::vector<IngestReceipt> receipts;
  const auto start = std::chrono::steady_clock::now();
  try {
    engine_.append_documents(documents, receipts);
  } catch (const Error& error) {
    // Only an Error can be classed as a full disk; any other std::exception refuses writes.
    fail(batch, disk_full(error), error.message());
    answer_bridge({}, error);
    return;
  } catch (const std::exception& error) {
    fail(batch, false, error.what());
    answer_bridge({}, Error(ErrorKind::Io, error.what()));
    return;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics_.committed(documents.size(), took.count());
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done({receipts[i], {}});
  answer_bridge(std::span<const IngestReceipt>(receipts).subspan(batch.size()),
                Error(ErrorKind::Io, ""));
}

}  // namespace talvenmar::server
