/*
 * Checks the fixed-size on-disk form of dedup store entries and the reader that looks up an entry
 * by its position in the store file. Each entry stores its own position plus one, so an all-zero
 * slot, or an entry read at the wrong position, decodes to nothing. The reader must keep to that
 * rule across buffer refills, holes and a cut-off tail.
 */
#include "chronicle/dedup_store_file.hpp"

#include <filesystem>
#include <string>

#include "base/hex.hpp"
#include "chronicle/content_dedup.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Builds the entry the tests expect for a payload: its SHA-256, its byte count and its homomorphic
// hash.
StoreEntry entry_for(const std::string& payload) {
  return {sha256(payload), payload.size(), homomorphic_hash(payload)};
}

std::string as_string(const StoreEntryBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(DedupStoreFile, EntryLayout) {
  const StoreEntryBytes bytes = encode_store_entry(entry_for("abc"), 0x0102);
  const std::string hex = to_hex(bytes.data(), bytes.size());
  EXPECT_EQ(hex.substr(0, 64), to_hex(as_bytes(sha256("abc"))));
  EXPECT_EQ(hex.substr(64, 16), "0300000000000000");   // size
  EXPECT_EQ(hex.substr(80, 16), "7247000000000000");   // 18290, the byte sum
  // 0x0102 + 1 = 0x0103, written least significant byte first.
  EXPECT_EQ(hex.substr(96, 16), "0301000000000000");   // the position plus one
  EXPECT_EQ(hex.substr(112, 16), "0000000000000000");  // zeros

  EXPECT_EQ(decode_store_entry(bytes.data(), 0x0102), entry_for("abc"));
  // Position 0x0103 expects 0x0104 in the entry, so the stored 0x0103 does not match.
  EXPECT_EQ(decode_store_entry(bytes.data(), 0x0103), std::nullopt);
  const StoreEntryBytes zeros{};
  // An all-zero slot holds 0 where position 0 needs 1, so it reads as empty.
  EXPECT_EQ(decode_store_entry(zeros.data(), 0), std::nullopt);
}

TEST(DedupStoreFile, ReaderSeesEachEntryAtItsPosition) {
  // More entries than the reader buffers at once, holes between them, and a
  // partial entry at the end of the file.
  ScratchDir scratch;
  const ArchiveDirectory directory =
      ArchiveDirectory::open(scratch.path(), ArchiveDirectory::Access::Read);
  const std::string path = scratch.path() + "/" + DEDUP_STORE_FILE_NAME;
  const std::uint64_t count = 2500;
  std::string file;
  for (std::uint64_t k = 0; k < count; ++k) {
    file += k % 3 == 0 ? std::string(STORE_ENTRY_SIZE, '\0')
                       : as_string(encode_store_entry(entry_for(std::to_string(k)), k));
  }
  write_file(path, file + std::string(40, '\x01'));

  for (const std::uint64_t step : {1u, 7u, 1024u, 1500u}) {
    SCOPED_TRACE(step);
    StoreReader reader(directory);
    for (std::uint64_t k = 1; k <= count + 2; k += step) {
      const std::optional<StoreEntry> entry = reader.entry(k);
      // Every third slot was written as zeros, and slots from 2500 on fall on the 40-byte tail or
      // past the end.
      if (k >= count || k % 3 == 0) {
        EXPECT_EQ(entry, std::nullopt) << k;
      } else {
        EXPECT_EQ(entry, entry_for(std::to_string(k))) << k;
      }
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(StoreReader(directory).entry(0), std::nullopt);
}

}  // namespace
}  // namespace talvenmar
