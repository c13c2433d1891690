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

void require_regular(const File& file, const std::string& path) {
  const struct stat st = file.status();
  if (!S_ISREG(st.st_mode)) {
    throw Error(std::string("dedup store is not a regular file (") + file_kind(st.st_mode) +
                ") at path " + debug_quote(path));
  }
}

}  // namespace

StoreEntryBytes encode_store_entry(const StoreEntry& entry, std::uint64_t position) {
  StoreEntryBytes bytes{};
  std::copy(entry.digest.begin(), entry.digest.end(), bytes.begin() + STORE_DIGEST_OFFSET);
  put_le(bytes.data() + STORE_SIZE_OFFSET, entry.size);
  put_le(bytes.data() + STORE_HASH_OFFSET, entry.homomorphic_hash);
  put_le(bytes.data() + STORE_MARKER_OFFSET, position + 1);
  return bytes;
}

std::optional<StoreEntry> decode_store_entry(const std::uint8_t* bytes, std::uint64_t position) {
  if (get_le(bytes + STORE_MARKER_OFFSET) != position + 1) return std::nullopt;
  StoreEntry entry;
  std::copy_n(bytes + STORE_DIGEST_OFFSET, entry.digest.size(), entry.digest.begin());
  entry.size = get_le(bytes + STORE_SIZE_OFFSET);
  entry.homomorphic_hash = get_le(bytes + STORE_HASH_OFFSET);
  return entry;
}

void StoreWriter::prepare(std::uint64_t first_position) {
  int errnum = 0;
  file_ = File::open(path_, File::Mode::ReadWrite, File::Links::Refuse, errnum);
  if (!file_ && errnum == ENOENT) {
    file_ = File::open(path_, File::Mode::CreateNew, File::Links::Refuse, errnum);
    // Created by another process since: open it as found.
    if (!file_ && errnum == EEXIST) {
      file_ = File::open(path_, File::Mode::ReadWrite, File::Links::Refuse, errnum);
    }
  }
  if (!file_) throw os_error_at(errnum, path_);
  require_regular(*file_, path_);
  length_before_ = file_->size();

  std::vector<std::uint8_t> bytes(entries_.size() * STORE_ENTRY_SIZE);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const StoreEntryBytes entry = encode_store_entry(entries_[i], first_position + i);
    std::copy(entry.begin(), entry.end(), bytes.begin() + i * STORE_ENTRY_SIZE);
  }
  file_->write_all_at(bytes.data(), bytes.size(), first_position * STORE_ENTRY_SIZE);
}

void StoreWriter::undo() noexcept {
  if (!file_) return;
  // Entries left below the old length describe positions that have no record
  // now; readers ignore them, and the next append there overwrites them.
  try {
    if (file_->size() > length_before_) file_->truncate(length_before_);
  } catch (const Error&) {
  }
}

std::optional<StoreEntry> StoreReader::entry(std::uint64_t position) {
  if (!opened_) {
    opened_ = true;
    int errnum = 0;
    file_ = File::open(path_, File::Mode::Read, File::Links::Refuse, errnum);
    if (!file_) {
      if (errnum == ENOENT) return std::nullopt;
      throw os_error_at(errnum, path_);
    }
    require_regular(*file_, path_);
    length_ = file_->size();
    buffer_.resize(READ_ENTRIES * STORE_ENTRY_SIZE);
  }
  if (!file_ || position >= length_ / STORE_ENTRY_SIZE) return std::nullopt;
  if (position < buffer_start_ || position >= buffer_start_ + buffer_entries_) {
    const std::uint64_t offset = position * STORE_ENTRY_SIZE;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length_ - offset));
    const std::size_t got = file_->read_at_most(buffer_.data(), wanted, offset);
    buffer_start_ = position;
    buffer_entries_ = got / STORE_ENTRY_SIZE;
    if (buffer_entries_ == 0) return std::nullopt;
  }
  return decode_store_entry(buffer_.data() + (position - buffer_start_) * STORE_ENTRY_SIZE,
                            position);
}

}  // namespace talvenmar
