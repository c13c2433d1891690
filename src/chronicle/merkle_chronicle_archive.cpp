#include "chronicle/merkle_chronicle_archive.hpp"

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

// The audit reads this many bytes per call: a whole number of records, large
// enough that the read calls cost little beside the hashing.
constexpr std::size_t AUDIT_BUFFER_SIZE = 1024 * RECORD_SIZE;

[[noreturn]] void throw_not_mounted() { throw Error("Archive log not mounted"); }

[[noreturn]] void throw_not_regular(mode_t mode, const std::string& path) {
  throw Error(std::string("chronicle log is not a regular file (") + file_kind(mode) +
              ") at path " + debug_quote(path));
}

// A shared log that failed to open: something other than a regular file in
// its place is named as such (O_NOFOLLOW answers ELOOP for a symbolic link,
// a socket ENXIO, a directory EISDIR), anything else by the system's text.
[[noreturn]] void throw_open_failure(int errnum, const std::string& path) {
  struct stat st;
  if (sys().lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw_not_regular(st.st_mode, path);
  }
  throw os_error_at(errnum, path);
}

// An open log, locked, with its length read under the lock.
struct LockedLog {
  File file;
  std::uint64_t length;
};

LockedLog open_locked(const std::string& path, File::Mode mode, LogSharing sharing,
                      int lock_operation) {
  if (sharing == LogSharing::Private) {
    File file(path, mode);
    file.lock(lock_operation);
    const std::uint64_t length = file.size();
    return {std::move(file), length};
  }
  int errnum = 0;
  std::optional<File> file = File::open(path, mode, File::Links::Refuse, errnum);
  if (!file) throw_open_failure(errnum, path);
  file->lock(lock_operation);
  const struct stat st = file->status();
  if (!S_ISREG(st.st_mode)) throw_not_regular(st.st_mode, path);
  return {std::move(*file), static_cast<std::uint64_t>(st.st_size)};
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

LogMount ChronicleArchive::mount(MountAccess access) {
  if (!log_path_) throw_not_mounted();
  const std::lock_guard<std::mutex> guard(lock_);
  const std::string& path = *log_path_;

  struct stat st;
  bool missing = false;
  if (sys().lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw os_error_at(errno, path);
    missing = true;
  } else if (!S_ISREG(st.st_mode)) {
    throw_not_regular(st.st_mode, path);
  }

  int errnum = 0;
  std::optional<File> file;
  bool created = false;
  if (missing) {
    file = File::open(path, File::Mode::CreateNew, File::Links::Refuse, errnum);
    created = file.has_value();
    // Another process may have created it since: then it is opened as found.
    if (!file && errnum != EEXIST) throw os_error_at(errnum, path);
  }
  bool writable = true;
  if (!file) {
    file = File::open(path, File::Mode::ReadWrite, File::Links::Refuse, errnum);
    if (!file && access == MountAccess::Read &&
        (errnum == EACCES || errnum == EPERM || errnum == EROFS)) {
      writable = false;
      file = File::open(path, File::Mode::Read, File::Links::Refuse, errnum);
    }
    if (!file) throw_open_failure(errnum, path);
  }

  file->lock(writable ? LOCK_EX : LOCK_SH);
  st = file->status();
  if (!S_ISREG(st.st_mode)) throw_not_regular(st.st_mode, path);
  LogMount result;
  result.writable = writable;
  std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  if (const std::uint64_t partial = length % RECORD_SIZE; partial != 0) {
    result.torn_tail = TornTail{partial, writable};
    if (writable) {
      length -= partial;
      file->truncate(length);
      file->sync_data();
    }
  }
  bool wrote_genesis = false;
  if (writable && length == 0) {
    file->write_all_at(GENESIS_RECORD.data(), RECORD_SIZE, 0);
    file->sync_data();
    wrote_genesis = true;
  }
  // The log's directory entry must last as long as its first record.
  if (created || wrote_genesis) sync_parent_directory(path);
  return result;
}

ChronicleRecord ChronicleArchive::append(std::string_view payload, std::uint16_t action_code) {
  if (!log_path_) throw_not_mounted();
  return append_digest(sha256(payload), action_code);
}

ChronicleRecord ChronicleArchive::append_digest(const Digest& payload_digest,
                                                std::uint16_t action_code) {
  ChronicleRecord record;
  append_records(std::span(&payload_digest, 1), action_code, std::span(&record, 1));
  return record;
}

std::vector<ChronicleRecord> ChronicleArchive::append_batch(std::span<const Digest> payload_digests,
                                                            std::uint16_t action_code) {
  if (!log_path_) throw_not_mounted();
  std::vector<ChronicleRecord> records(payload_digests.size());
  if (!records.empty()) append_records(payload_digests, action_code, records);
  return records;
}

std::uint64_t ChronicleArchive::append_records(std::span<const Digest> payload_digests,
                                               std::uint16_t action_code,
                                               std::span<ChronicleRecord> records,
                                               AppendCompanion* companion) {
  if (!log_path_) throw_not_mounted();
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
  const LockedLog log = open_locked(*log_path_, File::Mode::ReadWrite, sharing_, LOCK_EX);
  const File& file = log.file;
  std::uint64_t length = log.length;
  if (length < RECORD_SIZE) throw Error("Corrupt chronicle archive");
  if (sharing_ == LogSharing::Shared && length % RECORD_SIZE != 0) {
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
    file.sync_data();
  } catch (...) {
    // Cut back whatever part of the records may have reached the file, so
    // the log keeps its length of before the append. The original error is
    // what the caller sees, whether or not the cut succeeds.
    try {
      file.truncate(length);
    } catch (const Error&) {
    }
    if (companion != nullptr) companion->undo();
    throw;
  }
  return first_position;
}

ChainAudit ChronicleArchive::audit(const RecordVisitor& visit) const {
  if (!log_path_) throw_not_mounted();
  const std::lock_guard<std::mutex> guard(lock_);
  const LockedLog log = open_locked(*log_path_, File::Mode::Read, sharing_, LOCK_SH);
  const File& file = log.file;
  const std::uint64_t whole = log.length / RECORD_SIZE * RECORD_SIZE;
  // A partial record at the end of a shared log is a write still unfinished
  // or never to be finished; the whole records are the chain.
  const std::uint64_t length = sharing_ == LogSharing::Shared ? whole : log.length;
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

  const auto buffer = std::make_unique<std::uint8_t[]>(AUDIT_BUFFER_SIZE);
  ShortDigest link{};
  std::uint64_t number = 0;
  for (std::uint64_t offset = 0; offset < whole;) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(AUDIT_BUFFER_SIZE, whole - offset));
    file.read_exact_at(buffer.get(), chunk, offset);
    offset += chunk;
    const std::uint8_t* const end = buffer.get() + chunk;
    for (const std::uint8_t* record = buffer.get(); record != end; record += RECORD_SIZE) {
      // Record 0 is not checked; it only supplies the first link.
      if (number > 0 &&
          std::memcmp(record + PREV_HASH_OFFSET, link.data(), SHORT_DIGEST_SIZE) != 0) {
        broken(number);
        if (!visit) return result;
      }
      if (visit) visit(number, record);
      ++number;
      // No record follows the last one, so its link is never needed.
      if (offset != whole || record + RECORD_SIZE != end) link = chain_link(record);
    }
  }
  // A partial record at the end follows the last whole one.
  if (whole != length) broken(number);
  return result;
}

}  // namespace talvenmar
