// Content-hash deduplication metrics of everything ingested in a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace talvenmar {

struct DedupEntry {
  Digest digest{};
  std::uint64_t block_id = 0;
  std::uint64_t homomorphic_hash = 0;
  std::uint64_t size = 0;
  std::uint64_t ref_count = 0;
};

struct DedupStats {
  std::uint64_t unique_blocks = 0;
  float dedup_ratio = 1.0f;
  std::uint64_t stored_bytes = 0;  // sum of the sizes of the unique blocks
  std::uint64_t saved_bytes = 0;   // sum of the sizes of the duplicates
};

// The figures of `unique_blocks` distinct blocks of `stored_bytes` in all,
// whose repeats took `saved_bytes`: dedup_ratio is (stored + saved) /
// max(stored, 1) in 32-bit float arithmetic, 1.0 when both are 0.
DedupStats make_dedup_stats(std::uint64_t unique_blocks, std::uint64_t stored_bytes,
                            std::uint64_t saved_bytes);

// Sum over byte positions i of byte[i] * 31 * (i + 1), wrapping modulo 2^64.
std::uint64_t homomorphic_hash(std::string_view payload);

// homomorphic_hash of a payload given in pieces, in order: equal to the
// one-shot function over their concatenation whatever their sizes. A piece at
// offset `base` adds base * (its byte sum) + (its own sum as if at offset 0),
// so nothing but two counters is kept.
class HomomorphicHasher {
 public:
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The hash of every byte given so far.
  std::uint64_t value() const { return 31 * weighted_; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t weighted_ = 0;  // sum of byte[i] * (i + 1), wrapping
  std::uint64_t size_ = 0;
};

// What the archive keeps of a document besides its record: its whole SHA-256,
// its length and its homomorphic_hash (one dedup store entry).
struct DocumentHashes {
  Digest digest{};
  std::uint64_t size = 0;
  std::uint64_t homomorphic_hash = 0;
  bool operator==(const DocumentHashes&) const = default;
};

// The DocumentHashes of a document read in pieces of any size: each piece is
// hashed by SHA-256 and by homomorphic_hash in one pass, a few kilobytes at a
// time, so that its bytes are read from memory once. finish() starts afresh.
class DocumentHasher {
 public:
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  DocumentHashes finish();

 private:
  Sha256 sha256_;
  HomomorphicHasher homomorphic_;
};

// The DocumentHashes of a document held whole.
DocumentHashes hash_document(std::string_view document);

// In-memory store of payload digests; a block is one whole payload. Keeps only
// digests and counters, never payload bytes.
//
// Registering only notes the digest, size and homomorphic_hash of the payload
// at the end of a list: the cost of an ingest does not grow with the store.
// The noted payloads are placed in the table of blocks, in order, when any
// figure or entry is asked for, or once PENDING_LIMIT of them have collected.
// The table's entries lie in one array in the order of their blocks, found
// through an open-addressing index of their digests.
class HomomorphicHashDedup {
 public:
  // Registrations noted before they are placed in the table: 48 MiB of them,
  // in chunks of 768 KiB that never move once written.
  static constexpr std::size_t PENDING_LIMIT = std::size_t{1} << 20;
  static constexpr std::size_t PENDING_CHUNK = std::size_t{1} << 14;

  // Registers one ingested payload (`register` in the archive's vocabulary; the
  // word is reserved in C++). A payload whose SHA-256 is already known is a
  // duplicate: its entry's ref_count grows and its length adds to saved bytes.
  void register_payload(std::string_view payload);
  // The same, with the payload's SHA-256 already computed.
  void register_digest(const Digest& digest, std::string_view payload);
  // The same for a payload known only by its digest, length and
  // homomorphic_hash.
  void restore(const Digest& digest, std::uint64_t size, std::uint64_t homomorphic_hash);
  // Unique blocks, and (stored + saved) / max(stored, 1) in 32-bit float
  // arithmetic, 1.0 when nothing was stored or saved.
  DedupStats dedup_stats() const;

  std::uint64_t stored_bytes() const { return settled().stored_bytes; }
  std::uint64_t saved_bytes() const { return settled().saved_bytes; }
  std::uint64_t next_block_id() const { return settled().entries.size() + 1; }
  // The entry for `digest`, or nullptr. Valid until the next registration.
  const DedupEntry* find(const Digest& digest) const;

 private:
  // A payload registered but not yet placed in the table.
  struct Pending {
    Digest digest;
    std::uint64_t size;
    std::uint64_t homomorphic_hash;
  };

  // A slot of the index: the first eight bytes of a digest and the number of
  // its entry plus one (0: an empty slot).
  struct Slot {
    std::uint64_t prefix = 0;
    std::size_t entry = 0;
  };

  struct Table {
    std::vector<DedupEntry> entries;  // entry k has block_id k + 1
    std::vector<Slot> index;          // a power of two of slots, at most half of them used
    std::uint64_t stored_bytes = 0;
    std::uint64_t saved_bytes = 0;

    // Places one payload: a new entry, or one more reference to its block.
    void place(const Pending& payload);
    // The index of the slot that holds `digest`, or of the empty one where
    // it would go. Needs an index.
    std::size_t slot_for(const Digest& digest, std::uint64_t prefix) const;
    // Makes the index large enough for `count` entries, placing every entry
    // anew when it grows.
    void reserve(std::size_t count);
  };

  // The table with every registration placed in it.
  const Table& settled() const;

  // Logically constant: the pending registrations move into the table on
  // demand, which changes no figure.
  mutable std::vector<std::vector<Pending>> pending_;
  mutable std::size_t pending_count_ = 0;
  mutable Table table_;
};

// The dedup figures of a long sequence of payloads known by their digests and
// lengths (an archive's whole history), in little memory: it keeps only the
// 32-byte digest of each distinct payload, in one sorted, exactly sized array
// that grows in place (mremap, no copy), and collects new digests with their
// lengths in a buffer of at most a sixteenth of that array (and at least
// MIN_PENDING entries), which is sorted and merged in from the back when full.
// At its peak it holds 32 bytes per distinct digest plus the buffer's 40 per
// entry: under 35 bytes per distinct payload once there are more than
// 16 * MIN_PENDING of them. A payload's length is counted as stored the first
// time its digest is seen and as saved every other time.
class DigestTally {
 public:
  static constexpr std::size_t MIN_PENDING = 4096;

  DigestTally() = default;
  ~DigestTally();
  DigestTally(const DigestTally&) = delete;
  DigestTally& operator=(const DigestTally&) = delete;

  // One more payload of `size` bytes with that digest. Throws std::bad_alloc
  // when memory runs out.
  void add(const Digest& digest, std::uint64_t size);

  // The figures of every payload added so far.
  DedupStats stats();

 private:
  struct Pending {
    Digest digest;
    std::uint64_t size;
  };
  void merge_pending();

  Digest* sorted_ = nullptr;  // count_ distinct digests in increasing byte order
  std::size_t count_ = 0;
  std::size_t mapped_bytes_ = 0;  // of the mapping that holds sorted_
  std::vector<Pending> pending_;  // capacity fixed between merges
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace talvenmar
