// The dedup store of an archive directory, kept beside the log in a file of
// fixed 64-byte entries, one per chronicle record, at the record's position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/sha256.hpp"
#include "chronicle/archive_directory.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "chronicle/content_dedup.hpp"

namespace talvenmar {

// Entry layout, integers little-endian:
//
//   0                      32       40                48       56       64
//   +----------------------+--------+-----------------+--------+--------+
//   | digest (SHA-256)     | size   | homomorphic_hash| marker | zeros  |
//   | 32 bytes             | u64    | u64             | u64    | 8 bytes|
//   +----------------------+--------+-----------------+--------+--------+
//
// Entry k occupies bytes 64k to 64k+63 and describes chronicle record k: the
// payload's full digest, its length and its position-weighted byte sum. The
// marker is k + 1, so that zeros (a hole in a sparse file, or an entry never
// written) read as no entry. An entry counts only when its marker is right and
// the first 16 bytes of its digest are the payload_hash of record k.
inline constexpr char DEDUP_STORE_FILE_NAME[] = "dedup_store.bin";
inline constexpr std::size_t STORE_ENTRY_SIZE = 64;
inline constexpr std::size_t STORE_DIGEST_OFFSET = 0;
inline constexpr std::size_t STORE_SIZE_OFFSET = 32;
inline constexpr std::size_t STORE_HASH_OFFSET = 40;
inline constexpr std::size_t STORE_MARKER_OFFSET = 48;
inline constexpr std::size_t STORE_ZEROS_OFFSET = 56;
static_assert(STORE_ZEROS_OFFSET + 8 == STORE_ENTRY_SIZE);

// An entry describes its record's document: digest, size, homomorphic_hash.
using StoreEntry = DocumentHashes;

using StoreEntryBytes = std::array<std::uint8_t, STORE_ENTRY_SIZE>;

StoreEntryBytes encode_store_entry(const StoreEntry& entry, std::uint64_t position);
// The entry at `position`, or nothing when its marker is not position + 1.
std::optional<StoreEntry> decode_store_entry(const std::uint8_t* bytes, std::uint64_t position);

// Writes the entries of one append to the store file, as the chronicle's
// companion: under the log's exclusive lock, before the records reach the
// log, in one write and without a flush (the records are flushed; a power loss
// can lose entries, which then count for nothing). Created when missing (mode
// 0600 less the umask); never through a symbolic link; refused as
// require_trusted says, since only a process that writes writes it.
class StoreWriter final : public AppendCompanion {
 public:
  // `directory` and `entries` (the batch's records in order) must outlive
  // the append.
  StoreWriter(const ArchiveDirectory& directory, std::span<const StoreEntry> entries)
      : directory_(directory), entries_(entries) {}

  void prepare(std::uint64_t first_position) override;
  // Cuts the file back to its length before prepare when it grew.
  void undo() noexcept override;

 private:
  const ArchiveDirectory& directory_;
  std::span<const StoreEntry> entries_;
  std::optional<File> file_;
  std::uint64_t length_before_ = 0;
};

// Reads the store file's entries in increasing positions, sequentially,
// through one fixed buffer. A missing file has no entries; so has a position
// past its end or inside a partial entry at its end. The file is opened and
// measured at the first call, so that a walk over the log that calls it once
// it knows the log's length finds every entry written before that length.
class StoreReader {
 public:
  explicit StoreReader(const ArchiveDirectory& directory) : directory_(directory) {}
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  // The valid entry at `position`, or nothing. Positions must not decrease
  // from one call to the next.
  std::optional<StoreEntry> entry(std::uint64_t position);

 private:
  const ArchiveDirectory& directory_;
  bool opened_ = false;
  std::optional<File> file_;
  std::optional<SequentialReader> reader_;
  std::span<const std::uint8_t> piece_;
  std::uint64_t piece_start_ = 0;  // position of the piece's first entry
};

// Refuses a store file at `st` that a writer may not use, as require_trusted
// says.
void require_trusted_store(const struct stat& st, const std::string& path);

inline constexpr char DEDUP_STORE_WHAT[] = "dedup store";

}  // namespace talvenmar
