/*
 * Turns the store's 64-byte entries to and from bytes, writes one append's entries at their record
 * positions, and reads them back in order. StoreWriter::prepare opens or creates the file, records
 * its length, then writes the whole batch in one call. undo cuts the file back to that length.
 * StoreReader opens the file on its first call and only moves forward through buffered pieces.
 */
#include "chronicle/dedup_store_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/little_endian.hpp"

namespace talvenmar {
namespace {

// The reader's buffer: a whole number of entries.
constexpr std::size_t READ_ENTRIES = 1024;

}  // namespace

StoreEntryBytes encode_store_entry(const StoreEntry& entry, std::uint64_t position) {
  StoreEntryBytes bytes{};
  std::copy(entry.digest.begin(), entry.digest.end(), bytes.begin() + STORE_DIGEST_OFFSET);
  put_le(bytes.data() + STORE_SIZE_OFFSET, entry.size);
  put_le(bytes.data() + STORE_HASH_OFFSET, entry.homomorphic_hash);
  // The marker is position + 1, so even entry 0 has marker 1 and an all-zero entry never passes
  // decode.
  put_le(bytes.data() + STORE_MARKER_OFFSET, position + 1);
  return bytes;
}

std::optional<StoreEntry> decode_store_entry(const std::uint8_t* bytes, std::uint64_t position) {
  // A hole, or an entry written for another position, fails this check.
  if (get_le(bytes + STORE_MARKER_OFFSET) != position + 1) return std::nullopt;
  StoreEntry entry;
  std::copy_n(bytes + STORE_DIGEST_OFFSET, entry.digest.size(), entry.digest.begin());
  entry.size = get_le(bytes + STORE_SIZE_OFFSET);
  entry.homomorphic_hash = get_le(bytes + STORE_HASH_OFFSET);
  return entry;
}

void require_trusted_store(const struct stat& st, const std::string& path) {
  require_regular(st, DEDUP_STORE_WHAT, path);
  require_trusted(st, DEDUP_STORE_WHAT, path, true);
}

void StoreWriter::prepare(std::uint64_t first_position) {
  ArchiveDirectory::Opened opened =
      directory_.open_or_create(DEDUP_STORE_FILE_NAME, 0600, DEDUP_STORE_WHAT);
  file_ = std::move(opened.file);
  const struct stat st = file_->status();
  // A file this call just created skips the trust check.
  if (!opened.created) require_trusted_store(st, directory_.path_of(DEDUP_STORE_FILE_NAME));
  // Read before the write, so undo restores exactly this length.
  length_before_ = static_cast<std::uint64_t>(st.st_size);

  std::vector<std::uint8_t> bytes(entries_.size() * STORE_ENTRY_SIZE);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const StoreEntryBytes entry = encode_store_entry(entries_[i], first_position + i);
    std::copy(entry.begin(), entry.end(), bytes.begin() + i * STORE_ENTRY_SIZE);
  }
  // For example, first_position 5 with 3 entries fills bytes 320 to 511.
  file_->write_all_at(bytes.data(), bytes.size(), first_position * STORE_ENTRY_SIZE);
  // The file's own entry in the directory lasts from its first entries on.
  if (opened.created) directory_.sync();
}

void StoreWriter::undo() noexcept {
  if (!file_) return;
  // Entries left below the old length describe positions that have no record
  // now; readers ignore them, and the next append there overwrites them.
  try {
    // Errors are swallowed because undo is noexcept.
    if (file_->size() > length_before_) file_->truncate(length_before_);
  } catch (const Error&) {
  }
}

std::optional<StoreEntry> StoreReader::entry(std::uint64_t position) {
  if (!opened_) {
    opened_ = true;
    file_ = directory_.open_existing(DEDUP_STORE_FILE_NAME, File::Mode::Read, DEDUP_STORE_WHAT);
    // opened_ stays true and reader_ stays empty, so every later call returns nothing without
    // reopening.
    if (!file_) return std::nullopt;
    reader_.emplace(*file_, file_->size(), STORE_ENTRY_SIZE, READ_ENTRIES);
  }
  if (!reader_ || position < piece_start_) return std::nullopt;
  // piece_ starts empty, so the first pass loads piece 0. With 1024-entry pieces, position 2500
  // advances piece_start_ to 2048.
  while (position >= piece_start_ + piece_.size() / STORE_ENTRY_SIZE) {
    piece_start_ += piece_.size() / STORE_ENTRY_SIZE;
    piece_ = reader_->next();
    if (piece_.empty()) {
      // At end of file the reader is dropped, so every later position has no entry.
      reader_.reset();
      return std::nullopt;
    }
  }
  return decode_store_entry(piece_.data() + (position - piece_start_) * STORE_ENTRY_SIZE, position);
}

}  // namespace talvenmar
