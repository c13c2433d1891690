/*
 * Keeps an archive directory's chronicle log and the dedup store file written beside each append.
 * For a writer it also keeps a DirectoryLog that publishes tiles and signed checkpoints. mount
 * opens the directory, checks the store file and builds the DirectoryLog before the chronicle is
 * mounted, then brings the checkpoint up to the log. An append either reports its flushed count
 * straight to the DirectoryLog or, once publish_beside_appends has started the publisher thread,
 * stores it in flushed_records_ and wakes that thread, which then alone touches the DirectoryLog
 * under tree_mutex_. A reader instead rebuilds a TransparencyLog in memory from the log file at
 * each use.
 */
#include "storage/directory_record_log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "chronicle/dedup_store_file.hpp"

namespace talvenmar {

MountedLog DirectoryRecordLog::mount(const std::string& directory, MountAccess access,
                                     const LogIdentity& identity,
                                     std::chrono::milliseconds publish_interval) {
  // The directory is opened once, and this same shared ArchiveDirectory is handed to the
  // DirectoryLog, the chronicle and this object.
  auto opened = std::make_shared<const ArchiveDirectory>(ArchiveDirectory::open(
      directory, access == MountAccess::Write ? ArchiveDirectory::Access::Write
                                              : ArchiveDirectory::Access::Read));
  std::unique_ptr<DirectoryLog> directory_log;
  // Only a writer checks the store file and gets a DirectoryLog. A reader leaves directory_log_
  // null, which every later method tests to choose the in-memory tree.
  if (access == MountAccess::Write) {
    // Checked before the log's mount can change anything.
    if (const std::optional<struct stat> store = opened->status(DEDUP_STORE_FILE_NAME)) {
      require_trusted_store(*store, opened->path_of(DEDUP_STORE_FILE_NAME));
    }
    // Refuses a directory whose log or tiles no longer match its signed
    // checkpoint before the log's mount may cut anything.
    directory_log = std::make_unique<DirectoryLog>(opened, identity, publish_interval);
  }
  MountedLog mounted;
  std::unique_ptr<DirectoryRecordLog> log(
      new DirectoryRecordLog(std::move(opened), identity, std::move(directory_log)));
  // Any partial record found at the end of the log is handed back in torn_tail.
  mounted.torn_tail = log->chronicle_.mount(access);
  // A run ended by a signal or a crash left records without a checkpoint; an
  // archive made before the tiles gets them here, in one pass.
  if (log->directory_log_) log->directory_log_->current();
  mounted.log = std::move(log);
  return mounted;
}

// path_ is read from directory_ after directory_ has taken the pointer, which holds only because
// directory_ is declared first. Reordering those declarations would read a moved-from pointer.
DirectoryRecordLog::DirectoryRecordLog(std::shared_ptr<const ArchiveDirectory> directory,
                                       LogIdentity identity,
                                       std::unique_ptr<DirectoryLog> directory_log)
    : directory_(std::move(directory)),
      path_(directory_->path_of(LOG_FILE_NAME)),
      chronicle_(directory_),
      identity_(std::move(identity)),
      directory_log_(std::move(directory_log)) {}

std::uint64_t DirectoryRecordLog::append(std::span<const DocumentHashes> documents,
                                         std::uint16_t action_code,
                                         std::span<ChronicleRecord> records) {
  // A publication that stopped on a tile published from other records
  // leaves the log's tree unsigned from there on: nothing more is appended.
  // Beside the publishing thread, its flag tells: the conflict, once set,
  // never changes.
  const bool beside = publisher_.joinable();
  // While the publisher runs, directory_log_ belongs to that thread, so it is asked about a
  // conflict only after the thread has set tile_conflict_. Without the thread it is asked
  // directly. Either way, a conflict makes the chronicle refuse the append below.
  if (directory_log_ && (!beside || tile_conflict_.load()) && directory_log_->tile_conflict()) {
    chronicle_.refuse_appends("the published tiles disagree with the log (" +
                              directory_log_->tile_conflict()->message() + ")");
  }
  // The StoreWriter is passed as the companion, so the documents' store entries are written under
  // the log's lock before the records.
  StoreWriter store(*directory_, documents);
  const std::uint64_t first =
      append_to_chronicle(chronicle_, documents, action_code, records, &store);
  if (beside) {
    {
      const std::lock_guard lock(appended_mutex_);
      // first + documents.size() is the log's size after this append: first 10 with 3 documents
      // gives 13. max stops the count from going back.
      flushed_records_ = std::max(flushed_records_, first + documents.size());
    }
    appended_wake_.notify_one();
  } else if (directory_log_) {
    // Without the thread, the DirectoryLog is told at once that the log now holds first +
    // documents.size() records.
    directory_log_->appended(first + documents.size());
  }
  return first;
}

// Joins the publisher before the members it uses are destroyed.
DirectoryRecordLog::~DirectoryRecordLog() { stop_publishing(); }

void DirectoryRecordLog::publish_beside_appends() {
  // A reader has nothing to publish, and a second call does not start a second thread.
  if (!directory_log_ || publisher_.joinable()) return;
  publisher_ = std::thread([this] { publish_loop(); });
}

std::unique_lock<std::mutex> DirectoryRecordLog::lock_tree() {
  // With no publisher nothing else uses the tree, so the returned lock owns nothing.
  if (!publisher_.joinable()) return {};
  return std::unique_lock(tree_mutex_);
}

void DirectoryRecordLog::publish_loop() {
  // noted is the flushed count last handed on. Each pass copies flushed_records_ under
  // appended_mutex_, then releases that mutex so appends are not held up while the DirectoryLog is
  // worked on under tree_mutex_.
  std::uint64_t noted = 0;
  std::unique_lock lock(appended_mutex_);
  while (!stop_publishing_) {
    const std::uint64_t flushed = flushed_records_;
    const bool fresh = flushed > noted;
    noted = flushed;
    lock.unlock();
    std::optional<std::chrono::milliseconds> wait;
    {
      const std::lock_guard tree(tree_mutex_);
      // Publishes when the interval since the last publication is over.
      if (fresh) {
        directory_log_->appended(flushed);
      } else {
        directory_log_->tick();
      }
      wait = directory_log_->time_to_tick();
      // The conflict is copied into the atomic so append can read it without taking tree_mutex_.
      if (directory_log_->tile_conflict()) tile_conflict_ = true;
    }
    lock.lock();
    // With records waiting, the thread sleeps until they are due or stop is asked, and appends
    // made meanwhile are picked up on the next pass. With none waiting, it sleeps until an append
    // raises flushed_records_ above noted.
    if (wait) {
      appended_wake_.wait_for(lock, *wait, [&] { return stop_publishing_; });
    } else {
      appended_wake_.wait(lock, [&] { return stop_publishing_ || flushed_records_ > noted; });
    }
  }
}

void DirectoryRecordLog::stop_publishing() {
  if (!publisher_.joinable()) return;
  {
    // The flag is set under the mutex so the thread cannot miss it between testing its predicate
    // and going to sleep.
    const std::lock_guard lock(appended_mutex_);
    stop_publishing_ = true;
  }
  appended_wake_.notify_one();
  publisher_.join();
}

File DirectoryRecordLog::open_log() const {
  return directory_->open_file(LOG_FILE_NAME, File::Mode::Read, "chronicle log");
}

// Counts whole records only: a 650-byte file of 64-byte records gives 10.
std::uint64_t DirectoryRecordLog::size() const { return open_log().size() / RECORD_SIZE; }

void DirectoryRecordLog::read(std::uint64_t first, std::span<RecordBytes> records) const {
  const File file = open_log();
  const std::uint64_t whole = file.size() / RECORD_SIZE;
  // The error names the first missing position: first 8 and 4 records in a log of 10 give max(8,
  // 10) = 10.
  if (first + records.size() > whole) throw_beyond_log(std::max(first, whole), whole);
  file.read_exact_at(records.data(), records.size() * RECORD_SIZE, first * RECORD_SIZE);
}

void DirectoryRecordLog::scan_documents(const DocumentVisitor& visit,
                                        const ShortDigest* payload_hash) const {
  // Store entries are looked up by position during the same chronicle pass.
  StoreReader store(*directory_);
  chronicle_.audit([&](std::uint64_t position, const std::uint8_t* record) {
    if (!carries(record, payload_hash)) return;
    // An entry that does not describe this record (another payload_hash) is
    // no entry.
    const std::optional<StoreEntry> entry = store.entry(position);
    const bool describes = entry && std::memcmp(entry->digest.data(), record + PAYLOAD_HASH_OFFSET,
                                                SHORT_DIGEST_SIZE) == 0;
    visit(position, record, describes ? &*entry : nullptr);
  });
}

DedupStats DirectoryRecordLog::dedup_stats() const {
  DigestTally rebuilt;
  // The tally is rebuilt from the store's entries on every call. Records without a describing
  // entry are not counted.
  scan_documents([&](std::uint64_t, const std::uint8_t*, const DocumentHashes* document) {
    if (document) rebuilt.add(document->digest, document->size);
  });
  return rebuilt.stats();
}

TransparencyLog& DirectoryRecordLog::transparency_log() {
  if (directory_log_) {
    // A writer's tree takes the log's records as it publishes them.
    TransparencyLog& log = directory_log_->log();
    // A writer's tree lags the log until a publication, and current() brings it up to the log.
    if (log.size() < size()) directory_log_->current();
    return log;
  }
  // A reader's tree is made at first use and afterwards only extended. A tree of 10 with a log of
  // 13 reads records 10 to 12 from the file and appends them.
  if (!memory_log_) {
    memory_log_ = std::make_unique<TransparencyLog>(std::make_unique<MemoryTreeStore>(), identity_);
  }
  TreeStore& tree = memory_log_->store();
  const File file = open_log();
  const std::uint64_t whole = file.size() / RECORD_SIZE;
  if (whole > tree.size()) {
    std::vector<RecordBytes> records(static_cast<std::size_t>(whole - tree.size()));
    file.read_exact_at(records.data(), records.size() * RECORD_SIZE, tree.size() * RECORD_SIZE);
    tree.append(records);
  }
  return *memory_log_;
}

const SignedCheckpoint& DirectoryRecordLog::current_checkpoint() {
  if (directory_log_) return directory_log_->current();
  return sign_current_checkpoint(*this);
}

std::optional<SignedCheckpoint> DirectoryRecordLog::latest_checkpoint() const {
  if (directory_log_) return directory_log_->published();
  // A reader that has not yet built its tree has signed nothing.
  if (!memory_log_) return std::nullopt;
  return memory_log_->latest();
}

bool DirectoryRecordLog::publish_checkpoint(const std::optional<SignedCheckpoint>& expected,
                                            const SignedCheckpoint& next) {
  if (directory_log_) return directory_log_->publish_checkpoint(expected, next);
  // The tree as it is: catching it up now would move it past `next`.
  return publish_in_memory(memory_log_ ? *memory_log_ : transparency_log(), expected, next);
}

std::string DirectoryRecordLog::tree_location() const {
  return " at path " + debug_quote(directory_->path_of("tile"));
}

std::optional<CheckpointAgreement> DirectoryRecordLog::check_against_checkpoint(
    const CheckpointKey& key) const {
  return check_records_against_checkpoint(*directory_, key);
}

std::optional<std::chrono::milliseconds> DirectoryRecordLog::publish_wait() const {
  // While the publisher thread runs it keeps its own timing, so callers are told nothing waits for
  // them. A reader never publishes.
  if (!directory_log_ || publisher_.joinable()) return std::nullopt;
  return directory_log_->time_to_tick();
}

void DirectoryRecordLog::publish_if_due() {
  if (directory_log_ && !publisher_.joinable()) directory_log_->tick();
}

void DirectoryRecordLog::finish() {
  // The thread is stopped first so the DirectoryLog has one user again, and flushed_records_ can
  // then be read without the mutex.
  if (publisher_.joinable()) {
    stop_publishing();
    // Appends the thread had not heard of yet wait too.
    if (flushed_records_ > 0) directory_log_->appended(flushed_records_);
  }
  if (directory_log_) directory_log_->finish();
}

}  // namespace talvenmar
