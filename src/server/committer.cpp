#include "server/committer.hpp"

#include <chrono>

#include "base/error.hpp"

namespace talvenmar::server {
namespace {

// Whether a failure is the file system being full: the write was cut back
// and nothing else went wrong.
bool disk_full(const Error& error) {
  const std::string_view mark = "(os error 28)";
  if (error.message().find(mark) != std::string::npos) return true;
  for (const std::string& cause : error.causes()) {
    if (cause.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Committer::Committer(ArchiveEngine& engine, Metrics& metrics, std::function<void()> on_refused)
    : engine_(engine),
      metrics_(metrics),
      on_refused_(std::move(on_refused)),
      thread_([this] { loop(); }) {}

Committer::~Committer() { stop(); }

bool Committer::submit(const DocumentHashes& document, std::function<void(IngestOutcome)> done) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || refused_.load() || pending_.size() >= MAX_QUEUED) return false;
    pending_.push_back({document, std::move(done)});
  }
  metrics_.queued(1);
  wake_.notify_one();
  return true;
}

void Committer::run(std::function<void(ArchiveEngine&)> work) {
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
  std::vector<Pending> batch;
  std::deque<std::function<void(ArchiveEngine&)>> work;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return stopping_ || !pending_.empty() || !work_.empty(); };
      if (const auto wait = engine_.publish_wait()) {
        wake_.wait_for(lock, *wait, ready);
      } else {
        wake_.wait(lock, ready);
      }
      batch.swap(pending_);
      work.swap(work_);
      if (batch.empty() && work.empty() && stopping_) break;
    }
    if (!batch.empty()) {
      metrics_.queued(-static_cast<std::int64_t>(batch.size()));
      commit(batch);
      batch.clear();
    }
    // Each piece of work answers its own failures; one that escapes still
    // leaves the engine to the others.
    for (auto& item : work) {
      try {
        item(engine_);
      } catch (...) {
      }
    }
    work.clear();
    engine_.publish_if_due();
  }
  engine_.finish_run();
}

void Committer::fail(std::vector<Pending>& batch, bool disk_full, const std::string& message) {
  if (!disk_full && !refused_.exchange(true) && on_refused_) on_refused_();
  for (Pending& item : batch) {
    item.done({disk_full ? IngestFailure::kDiskFull : IngestFailure::kWritesRefused, message});
  }
}

void Committer::commit(std::vector<Pending>& batch) {
  if (refused_.load()) {
    for (Pending& item : batch) {
      item.done({IngestFailure::kWritesRefused, "writes are refused after a failed flush"});
    }
    return;
  }
  std::vector<DocumentHashes> documents;
  documents.reserve(batch.size());
  for (const Pending& item : batch) documents.push_back(item.document);
  std::vector<IngestReceipt> receipts;
  const auto start = std::chrono::steady_clock::now();
  try {
    engine_.ingest_documents(documents, INGEST_ACTION_CODE, receipts);
  } catch (const Error& error) {
    fail(batch, disk_full(error), error.message());
    return;
  } catch (const std::exception& error) {
    fail(batch, false, error.what());
    return;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics_.committed(batch.size(), took.count());
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done({receipts[i], {}});
}

}  // namespace talvenmar::server
