// The chronicle: an append-only log of fixed 64-byte records, each linked to its
// predecessor by a truncated SHA-256 digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "chronicle/archive_directory.hpp"

namespace talvenmar {

// Record layout, integers little-endian, no padding:
//
//   0        8     10               26               42                     64
//   +--------+-----+----------------+----------------+----------------------+
//   |timestamp|code | payload_hash   | prev_hash      | reserved (zeros)     |
//   |  u64   | u16 | 16 bytes       | 16 bytes       | 22 bytes             |
//   +--------+-----+----------------+----------------+----------------------+
//
// Record k of the log occupies bytes 64k to 64k+63; record 0 is the genesis
// record, 64 zero bytes. A record's chain link is the first 16 bytes of the
// SHA-256 of its 64 bytes; record k's prev_hash must equal record k-1's link.
inline constexpr std::size_t RECORD_SIZE = 64;
inline constexpr std::size_t TIMESTAMP_OFFSET = 0;
inline constexpr std::size_t TIMESTAMP_SIZE = 8;
inline constexpr std::size_t ACTION_CODE_OFFSET = 8;
inline constexpr std::size_t ACTION_CODE_SIZE = 2;
inline constexpr std::size_t PAYLOAD_HASH_OFFSET = 10;
inline constexpr std::size_t SHORT_DIGEST_SIZE = 16;
inline constexpr std::size_t PREV_HASH_OFFSET = 26;
inline constexpr std::size_t RESERVED_OFFSET = 42;
inline constexpr std::size_t RESERVED_SIZE = 22;
static_assert(TIMESTAMP_SIZE + ACTION_CODE_SIZE + 2 * SHORT_DIGEST_SIZE + RESERVED_SIZE ==
              RECORD_SIZE);
static_assert(RESERVED_OFFSET + RESERVED_SIZE == RECORD_SIZE);

inline constexpr char LOG_FILE_NAME[] = "chronicle_25yr.log";

using RecordBytes = std::array<std::uint8_t, RECORD_SIZE>;
using ShortDigest = std::array<std::uint8_t, SHORT_DIGEST_SIZE>;

struct ChronicleRecord {
  std::uint64_t timestamp = 0;
  std::uint16_t action_code = 0;
  ShortDigest payload_hash{};
  ShortDigest prev_hash{};
  std::array<std::uint8_t, RESERVED_SIZE> reserved{};

  RecordBytes encode() const;
  static ChronicleRecord decode(const RecordBytes& bytes);
  bool operator==(const ChronicleRecord&) const = default;
};

inline constexpr RecordBytes GENESIS_RECORD{};

// First 16 bytes of SHA-256 over the 64 bytes of a record.
ShortDigest chain_link(const std::uint8_t* record);

// A record from its parts: the first 16 bytes of `payload_digest`, the link of
// the 64 `predecessor` bytes, zero reserved bytes. Pure.
ChronicleRecord build_record(std::uint64_t timestamp, std::uint16_t action_code,
                             const Digest& payload_digest, const std::uint8_t* predecessor);

// What an audit finds: whether the whole log is intact and, when it is not,
// the number of the first record that is not a valid successor of the one
// before it (0 for an empty log; the count of whole records when only a
// partial record at the end is wrong).
struct ChainAudit {
  bool intact = true;
  std::optional<std::uint64_t> first_broken_record;
};

// Sees each whole record of the log in order during an audit: its number and
// its 64 bytes (valid only during the call).
using RecordVisitor = std::function<void(std::uint64_t number, const std::uint8_t* record)>;

// Who mounts the log of an archive directory.
enum class MountAccess {
  Write,  // a process that appends: opens the log for reading and writing
  Read,   // a process that only reads: opens it for reading alone
};

// A partial record found at the end of an archive directory's log by its mount.
struct TornTail {
  std::uint64_t bytes = 0;  // 1 to 63
  bool removed = false;     // false: left in place by a process that only reads
};

// Work that goes with an append and is done under the log's exclusive lock.
class AppendCompanion {
 public:
  // Called once the position of the batch's first record is known, before
  // any of its records reaches the log. A throw fails the append, which then
  // writes nothing.
  virtual void prepare(std::uint64_t first_position) = 0;
  // Called when prepare, or writing or flushing the records, failed: undoes
  // whatever prepare left behind, as far as it can.
  virtual void undo() noexcept = 0;

 protected:
  ~AppendCompanion() = default;
};

// The in-memory handle on one log. Holds the log's path (absent until mounted)
// and a lock held across every file operation on the log; keeps nothing else,
// so every append reads its predecessor back from the file. Every operation
// also takes an advisory lock (flock) on the log: exclusive for the mount of
// a writer and for appends, for their whole length; shared for audits, only
// while they read the log's length.
//
// The run's own log is opened by its path. The log of an archive directory,
// which outlives the run and which other processes use at the same time, is
// opened relative to the directory opened at start: never through a symbolic
// link, and only as a regular file ("chronicle log is not a regular file (a
// ...) at path "..."", a failed open naming the path). A partial record at
// its end was never acknowledged (every append is flushed before it is
// answered): an append cuts it away before writing, and the audit covers the
// whole records only.
class ChronicleArchive {
 public:
  ChronicleArchive() = default;
  // The run's own log at `log_path`.
  explicit ChronicleArchive(std::string log_path) : log_path_(std::move(log_path)) {}
  // The log of the archive directory.
  explicit ChronicleArchive(std::shared_ptr<const ArchiveDirectory> directory)
      : log_path_(directory->path_of(LOG_FILE_NAME)), directory_(std::move(directory)) {}

  const std::optional<std::string>& log_path() const { return log_path_; }
  // Whether the log is an archive directory's.
  bool shared() const { return directory_ != nullptr; }

  // The mount's file step for the run's own log: when the log is missing (its
  // metadata cannot be read) or empty, creates or truncates it, writes the
  // genesis record and flushes it to stable storage. A non-empty log is left
  // untouched.
  void ensure_genesis();

  // The mount of an archive directory's log. A missing log is created
  // (exclusively, mode 0600 less the umask) and given the genesis record;
  // the directory is then flushed. A writer opens the log for reading and
  // writing and refuses one that require_trusted refuses; under the exclusive
  // lock it cuts a partial record at the end away and writes the genesis
  // record into an empty log, flushing each. A reader opens an existing log
  // for reading only and changes nothing. Refuses what is not a regular file,
  // and a log that cannot be opened as needed, with the operating system's
  // text and the path. Answers the partial record found at the end, if any.
  std::optional<TornTail> mount(MountAccess access);

  // Appends a record for `payload`: reads the last 64 bytes of the file,
  // builds the record, writes it at the end and flushes it to stable storage.
  // Throws "Archive log not mounted", "Corrupt chronicle archive" (log shorter
  // than 64 bytes), "failed to fill whole buffer", "failed to write whole
  // buffer" or the operating system's error. A write or flush that fails cuts
  // the log back to its length before the append, so a failed append never
  // leaves part of a record behind.
  //
  // A failed flush is never retried: the system may have dropped the data it
  // could not write and report a later flush as a success. Once a flush of
  // the log has failed, or a cut back after a failed write, this handle
  // refuses every further append (reads go on); only a new process, reading
  // what the log holds, appends again.
  ChronicleRecord append(std::string_view payload, std::uint16_t action_code);

  // Appends one record per digest, all with `action_code`, each linked to the
  // one before it, into `records` (one per digest): the records that as many
  // single appends would write, time stamps read from the clock record by
  // record. One open, one read of the last 64 bytes, one write of every
  // record and one flush, with `companion` (when given) run under the lock.
  // All or nothing: a write or flush that fails cuts the log back to its
  // length before the batch and throws the original error. Returns the
  // position of the first record: the log's length in whole records before
  // the append. Needs at least one digest.
  std::uint64_t append_records(std::span<const Digest> payload_digests, std::uint16_t action_code,
                               std::span<ChronicleRecord> records,
                               AppendCompanion* companion = nullptr);

  // Walks the whole log and recomputes every link. Not intact when there is
  // no whole record, when a link does not match, or (the run's own log) when
  // the length is not a multiple of 64; throws "Archive log not mounted",
  // "failed to fill whole buffer" or the operating system's error. Reads
  // sequentially through one fixed buffer; one SHA-256 per record. Without a
  // visitor the walk stops at the first broken link; with one it goes on to
  // the end, showing the visitor every whole record.
  //
  // The log's length is read under the shared lock, which is let go before
  // the walk: the records below that length never change (appends only add
  // after them), so writers are held up only for the reading of the length.
  ChainAudit audit(const RecordVisitor& visit = nullptr) const;
  // The audit's verdict alone.
  bool verify_chain() const { return audit().intact; }

  // The error of the failed flush (or cut back) after which this handle
  // refuses appends; nothing while appends go on.
  const std::optional<Error>& flush_failure() const { return flush_failure_; }

  // Makes this handle refuse every further append, as after a failed flush,
  // saying `reason` (what the process found that forbids it to go on).
  void refuse_appends(std::string reason) { refusal_ = std::move(reason); }

 private:
  std::optional<std::string> log_path_;
  std::shared_ptr<const ArchiveDirectory> directory_;
  std::optional<Error> flush_failure_;
  std::optional<std::string> refusal_;
  mutable std::mutex lock_;
};

}  // namespace talvenmar
