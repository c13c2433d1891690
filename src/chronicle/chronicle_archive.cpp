#include "chronicle/chronicle_archive.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/little_endian.hpp"

namespace talvenmar {
namespace {

// The audit reads this many records per call: enough that the read calls
// cost little beside the hashing.
constexpr std::size_t AUDIT_BUFFER_RECORDS = 1024;

[[noreturn]] void throw_not_mounted() { throw Error("Archive log not mounted"); }

constexpr char LOG_WHAT[] = "chronicle log";

// An open log, locked, with its length read under the lock.
struct LockedLog {
  File file;
  std::uint64_t length;
};

LockedLog open_locked(const std::string& path, const ArchiveDirectory* directory, File::Mode mode,
                      int lock_operation) {
  if (directory == nullptr) {
    File file(path, mode);
    file.lock(lock_operation);
    const std::uint64_t length = file.size();
    return {std::move(file), length};
  }
  File file = directory->open_file(LOG_FILE_NAME, mode, LOG_WHAT);
  file.lock(lock_operation);
  const struct stat st = file.status();
  // Who appends checks, under the lock, that the log is still one that
  // nobody else can change.
  if (mode == File::Mode::ReadWrite) require_trusted(st, LOG_WHAT, path, true);
  return {std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

RecordBytes ChronicleRecord::encode() const {
  RecordBytes bytes{};
  put_le(bytes.data() + TIMESTAMP_OFFSET, timestamp, TIMESTAMP_SIZE);
  put_le(bytes.data() + ACTION_CODE_OFFSET, action_code, ACTION_CODE_SIZE);
  std::copy(payload_hash.begin(), payload_hash.end(), bytes.begin() + PAYLOAD_HASH_OFFSET);
  std::copy(prev_hash.begin(), prev_hash.end(), bytes.begin() + PREV_HASH_OFFSET);
  std::copy(reserved.begin(), reserved.end(), bytes.begin() + RESERVED_OFFSET);
  return bytes;
}

ChronicleRecord ChronicleRecord::decode(const RecordBytes& bytes) {
  ChronicleRecord record;
  record.timestamp = get_le(bytes.data() + TIMESTAMP_OFFSET, TIMESTAMP_SIZE);
  record.action_code =
      static_cast<std::uint16_t>(get_le(bytes.data() + ACTION_CODE_OFFSET, ACTION_CODE_SIZE));
  std::copy_n(bytes.begin() + PAYLOAD_HASH_OFFSET, SHORT_DIGEST_SIZE, record.payload_hash.begin());
  std::copy_n(bytes.begin() + PREV_HASH_OFFSET, SHORT_DIGEST_SIZE, record.prev_hash.begin());
  std::copy_n(bytes.begin() + RESERVED_OFFSET, RESERVED_SIZE, record.reserved.begin());
  return record;
}

ShortDigest chain_link(const std::uint8_t* record) {
  const Digest digest = sha256_block64(record);
  ShortDigest link;
  std::copy_n(digest.begin(), SHORT_DIGEST_SIZE, link.begin());
  return link;
}

ChronicleRecord build_record(std::uint64_t timestamp, std::uint16_t action_code,
                             const Digest& payload_digest, const std::uint8_t* predecessor) {
  ChronicleRecord record;
  record.timestamp = timestamp;
  record.action_code = action_code;
  std::copy_n(payload_digest.begin(), SHORT_DIGEST_SIZE, record.payload_hash.begin());
  record.prev_hash = chain_link(predecessor);
  return record;
}

void ChronicleArchive::ensure_genesis() {
  if (!log_path_) throw_not_mounted();
  const std::lock_guard<std::mutex> guard(lock_);
  const std::string& path = *log_path_;
  // A log whose metadata cannot be read counts as missing. One that can is
  // measured by a second reading, whose failure is an error.
  bool write_genesis = file_length(path) < 0;
  if (!write_genesis) {
    const long long length = file_length(path);
    if (length < 0) throw os_error(errno);
    write_genesis = length == 0;
  }
  if (!write_genesis) return;
  const File file(path, File::Mode::CreateTruncate);
  file.write_all_at(GENESIS_RECORD.data(), RECORD_SIZE, 0);
  file.sync_data();
}

std::optional<TornTail> ChronicleArchive::mount(MountAccess access) {
  if (!directory_) throw_not_mounted();
  const std::lock_guard<std::mutex> guard(lock_);
  const std::string& path = *log_path_;

  // A reader opens the log for reading alone; a missing one is created by
  // whoever comes first.
  std::optional<File> file;
  bool created = false;
  if (access == MountAccess::Read) {
    file = directory_->open_existing(LOG_FILE_NAME, File::Mode::Read, LOG_WHAT);
  }
  if (!file) {
    ArchiveDirectory::Opened opened = directory_->open_or_create(LOG_FILE_NAME, 0600, LOG_WHAT);
    file = std::move(opened.file);
    created = opened.created;
  }
  const bool writes = access == MountAccess::Write || created;

  file->lock(writes ? LOCK_EX : LOCK_SH);
  const struct stat st = file->status();
  if (access == MountAccess::Write) require_trusted(st, LOG_WHAT, path, true);
  std::optional<TornTail> torn;
  std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  if (const std::uint64_t partial = length % RECORD_SIZE; partial != 0) {
    // Only a process that is about to append cuts a partial record away.
    torn = TornTail{partial, access == MountAccess::Write};
    if (torn->removed) {
      length -= partial;
      file->truncate(length);
      file->sync_data();
    }
  }
  if (writes && length == 0) {
    file->write_all_at(GENESIS_RECORD.data(), RECORD_SIZE, 0);
    file->sync_data();
  }
  // The log's directory entry must last as long as its first record.
  if (created) directory_->sync();
  return torn;
}

ChronicleRecord ChronicleArchive::append(std::string_view payload, std::uint16_t action_code) {
  if (!log_path_) throw_not_mounted();
  const Digest digest = sha256(payload);
  ChronicleRecord record;
  append_records(std::span(&digest, 1), action_code, std::span(&record, 1));
  return record;
}

std::uint64_t ChronicleArchive::append_records(std::span<const Digest> payload_digests,
                                               std::uint16_t action_code,
                                               std::span<ChronicleRecord> records,
                                               AppendCompanion* companion) {
  if (!log_path_) throw_not_mounted();
  if (flush_failure_) {
    throw Error(ErrorKind::Refused,
                "appends to the chronicle log are refused until the program is restarted: a flush "
                "of the log failed (" +
                    flush_failure_->message() + ")");
  }
  if (refusal_) {
    throw Error(
        ErrorKind::Refused,
        "appends to the chronicle log are refused until the program is restarted: " + *refusal_);
  }
  const std::size_t count = payload_digests.size();
  // A single record is built on the stack.
  RecordBytes one;
  std::vector<std::uint8_t> many;
  std::uint8_t* bytes = one.data();
  if (count > 1) {
    many.resize(count * RECORD_SIZE);
    bytes = many.data();
  }

  const std::lock_guard<std::mutex> guard(lock_);
  const LockedLog log = open_locked(*log_path_, directory_.get(), File::Mode::ReadWrite, LOCK_EX);
  const File& file = log.file;
  std::uint64_t length = log.length;
  if (length < RECORD_SIZE) throw Error("Corrupt chronicle archive");
  if (directory_ && length % RECORD_SIZE != 0) {
    // A writer that died part-way through its write left this; it was never
    // acknowledged. The records below take its place.
    length -= length % RECORD_SIZE;
    file.truncate(length);
  }
  // The last 64 bytes, whatever they hold: a private log whose length is not
  // a whole number of records still gets a record linked to its tail.
  RecordBytes predecessor;
  file.read_exact_at(predecessor.data(), RECORD_SIZE, length - RECORD_SIZE);
  const std::uint8_t* previous = predecessor.data();
  for (std::size_t i = 0; i < count; ++i) {
    records[i] = build_record(unix_now(), action_code, payload_digests[i], previous);
    const RecordBytes encoded = records[i].encode();
    std::uint8_t* const slot = bytes + i * RECORD_SIZE;
    std::copy(encoded.begin(), encoded.end(), slot);
    previous = slot;
  }
  const std::uint64_t first_position = length / RECORD_SIZE;
  try {
    if (companion != nullptr) companion->prepare(first_position);
    file.write_all_at(bytes, count * RECORD_SIZE, length);
    try {
      file.sync_data();
    } catch (const Error& error) {
      // A failed flush may have lost data that a later flush would report
      // as written: this handle appends nothing more.
      flush_failure_ = error;
      throw;
    }
  } catch (...) {
    // Cut back whatever part of the records may have reached the file, so
    // the log keeps its length of before the append. The original error is
    // what the caller sees; a cut that fails leaves a log that no later
    // append from this handle may build on.
    try {
      file.truncate(length);
    } catch (const Error& error) {
      if (!flush_failure_) flush_failure_ = error;
    }
    if (companion != nullptr) companion->undo();
    throw;
  }
  return first_position;
}

ChainAudit ChronicleArchive::audit(const RecordVisitor& visit) const {
  if (!log_path_) throw_not_mounted();
  std::optional<LockedLog> log;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    log.emplace(open_locked(*log_path_, directory_.get(), File::Mode::Read, LOCK_SH));
    // Below this length nothing changes any more: the walk needs no lock.
    log->file.lock(LOCK_UN);
  }
  const File& file = log->file;
  const std::uint64_t whole = log->length / RECORD_SIZE * RECORD_SIZE;
  // A partial record at the end of an archive directory's log is a write
  // still unfinished or never to be finished; the whole records are the chain.
  const std::uint64_t length = directory_ ? whole : log->length;
  ChainAudit result;
  const auto broken = [&result](std::uint64_t number) {
    if (!result.intact) return;
    result.intact = false;
    result.first_broken_record = number;
  };
  if (whole == 0) {
    broken(0);
    return result;
  }

  SequentialReader reader(file, whole, RECORD_SIZE, AUDIT_BUFFER_RECORDS);
  ShortDigest link{};
  std::uint64_t number = 0;
  for (std::span<const std::uint8_t> piece = reader.next(); !piece.empty(); piece = reader.next()) {
    const bool last_piece = reader.position() == whole;
    const std::uint8_t* const end = piece.data() + piece.size();
    for (const std::uint8_t* record = piece.data(); record != end; record += RECORD_SIZE) {
      // Record 0 is not checked; it only supplies the first link.
      if (number > 0 &&
          std::memcmp(record + PREV_HASH_OFFSET, link.data(), SHORT_DIGEST_SIZE) != 0) {
        broken(number);
        if (!visit) return result;
      }
      if (visit) visit(number, record);
      ++number;
      // No record follows the last one, so its link is never needed.
      if (!last_piece || record + RECORD_SIZE != end) link = chain_link(record);
    }
  }
  // The log was cut below the length read at the start.
  if (reader.position() != whole) throw Error("failed to fill whole buffer");
  // A partial record at the end follows the last whole one.
  if (whole != length) broken(number);
  return result;
}

}  // namespace talvenmar
