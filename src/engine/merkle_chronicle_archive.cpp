#include "engine/merkle_chronicle_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/clock.hpp"
#include "engine/error.hpp"
#include "engine/file_io.hpp"

namespace talvenmar {
namespace {

// The audit reads this many bytes per call: a whole number of records, large
// enough that the read calls cost little beside the hashing.
constexpr std::size_t AUDIT_BUFFER_SIZE = 1024 * RECORD_SIZE;

void put_le(std::uint8_t* out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

[[noreturn]] void throw_not_mounted() { throw Error("Archive log not mounted"); }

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

ChronicleRecord ChronicleArchive::append(std::string_view payload, std::uint16_t action_code) {
  if (!log_path_) throw_not_mounted();
  return append_digest(sha256(payload), action_code);
}

ChronicleRecord ChronicleArchive::append_digest(const Digest& payload_digest,
                                                std::uint16_t action_code) {
  ChronicleRecord record;
  RecordBytes bytes;
  append_records(std::span(&payload_digest, 1), action_code, &record, bytes.data());
  return record;
}

std::vector<ChronicleRecord> ChronicleArchive::append_batch(std::span<const Digest> payload_digests,
                                                            std::uint16_t action_code) {
  if (!log_path_) throw_not_mounted();
  std::vector<ChronicleRecord> records(payload_digests.size());
  if (records.empty()) return records;
  std::vector<std::uint8_t> bytes(records.size() * RECORD_SIZE);
  append_records(payload_digests, action_code, records.data(), bytes.data());
  return records;
}

void ChronicleArchive::append_records(std::span<const Digest> payload_digests,
                                      std::uint16_t action_code, ChronicleRecord* records,
                                      std::uint8_t* bytes) {
  if (!log_path_) throw_not_mounted();
  const std::lock_guard<std::mutex> guard(lock_);
  const File file(*log_path_, File::Mode::ReadWrite);
  const std::uint64_t length = file.size();
  if (length < RECORD_SIZE) throw Error("Corrupt chronicle archive");
  // The last 64 bytes, whatever they hold: a length that is not a whole
  // number of records still gets a record linked to its tail.
  RecordBytes predecessor;
  file.read_exact_at(predecessor.data(), RECORD_SIZE, length - RECORD_SIZE);
  const std::uint8_t* previous = predecessor.data();
  for (std::size_t i = 0; i < payload_digests.size(); ++i) {
    records[i] = build_record(unix_now(), action_code, payload_digests[i], previous);
    const RecordBytes encoded = records[i].encode();
    std::uint8_t* const slot = bytes + i * RECORD_SIZE;
    std::copy(encoded.begin(), encoded.end(), slot);
    previous = slot;
  }
  const std::size_t size = payload_digests.size() * RECORD_SIZE;
  try {
    file.write_all_at(bytes, size, length);
    file.sync_data();
  } catch (...) {
    // Cut back whatever part of the records may have reached the file, so
    // the log keeps its length of before the append. The original error is
    // what the caller sees, whether or not the cut succeeds.
    try {
      file.truncate(length);
    } catch (const Error&) {
    }
    throw;
  }
}

ChainAudit ChronicleArchive::audit(const RecordVisitor& visit) {
  if (!log_path_) throw_not_mounted();
  const std::lock_guard<std::mutex> guard(lock_);
  const File file(*log_path_, File::Mode::Read);
  const std::uint64_t length = file.size();
  const std::uint64_t whole = length / RECORD_SIZE * RECORD_SIZE;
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
