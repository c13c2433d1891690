#include "chronicle/homomorphic_hash_dedup.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvenmar {
namespace {

// The hash is 31 * sum of byte[i] * (i + 1) modulo 2^64. The sum is taken in
// blocks: over a block starting at `base`, sum byte * (base + j + 1) equals
// (base + 1) * sum byte + sum byte * j, and with j below 4096 the second sum
// fits in 32 bits (255 * 4096 * 4095 / 2 < 2^32), so it can be summed in
// narrow vector lanes.
constexpr std::size_t BLOCK_SIZE = 4096;

#if defined(__SSE2__)
// Whole 16-byte groups of one block: returns sum byte and sum byte * j.
void block_sums(const std::uint8_t* bytes, std::size_t size, std::uint64_t& sum,
                std::uint64_t& weighted) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i step = _mm_set1_epi16(16);
  __m128i sums = zero;
  __m128i products = zero;
  __m128i weights_lo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  __m128i weights_hi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
  for (std::size_t j = 0; j < size; j += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(x, zero));
    products = _mm_add_epi32(products, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_lo));
    products = _mm_add_epi32(products, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_hi));
    weights_lo = _mm_add_epi16(weights_lo, step);
    weights_hi = _mm_add_epi16(weights_hi, step);
  }
  std::uint64_t sum_lanes[2];
  std::uint32_t product_lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sum_lanes), sums);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(product_lanes), products);
  sum = sum_lanes[0] + sum_lanes[1];
  weighted =
      std::uint64_t{product_lanes[0]} + product_lanes[1] + product_lanes[2] + product_lanes[3];
}
#else
void block_sums(const std::uint8_t* bytes, std::size_t size, std::uint64_t& sum,
                std::uint64_t& weighted) {
  std::uint32_t s = 0;
  std::uint32_t w = 0;
  for (std::uint32_t j = 0; j < size; ++j) {
    s += bytes[j];
    w += bytes[j] * j;
  }
  sum = s;
  weighted = w;
}
#endif

}  // namespace

std::uint64_t homomorphic_hash(std::string_view payload) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  const std::size_t size = payload.size();
  std::uint64_t total = 0;  // sum of byte[i] * (i + 1), wrapping
  std::size_t i = 0;
  while (size - i >= 16) {
    const std::size_t block = std::min(BLOCK_SIZE, (size - i) / 16 * 16);
    std::uint64_t sum = 0;
    std::uint64_t weighted = 0;
    block_sums(bytes + i, block, sum, weighted);
    total += (i + 1) * sum + weighted;
    i += block;
  }
  for (; i < size; ++i) total += bytes[i] * static_cast<std::uint64_t>(i + 1);
  return total * 31;
}

namespace {

// The digest is already uniformly distributed; its first eight bytes serve as
// the index's hash.
std::uint64_t prefix_of(const Digest& digest) {
  std::uint64_t prefix;
  std::memcpy(&prefix, digest.data(), sizeof prefix);
  return prefix;
}

}  // namespace

void HomomorphicHashDedup::register_payload(std::string_view payload) {
  register_digest(sha256(payload), payload);
}

void HomomorphicHashDedup::register_digest(const Digest& digest, std::string_view payload) {
  restore(digest, payload.size(), homomorphic_hash(payload));
}

void HomomorphicHashDedup::restore(const Digest& digest, std::uint64_t size, std::uint64_t hash) {
  if (pending_count_ >= PENDING_LIMIT) settled();
  if (pending_.empty() || pending_.back().size() == PENDING_CHUNK) {
    pending_.emplace_back().reserve(PENDING_CHUNK);
  }
  pending_.back().push_back({digest, size, hash});
  ++pending_count_;
}

const HomomorphicHashDedup::Table& HomomorphicHashDedup::settled() const {
  if (pending_count_ == 0) return table_;
  // Room for every pending payload at once: each array grows at most once.
  table_.reserve(table_.entries.size() + pending_count_);
  table_.entries.reserve(table_.entries.size() + pending_count_);
  for (const std::vector<Pending>& chunk : pending_) {
    for (const Pending& payload : chunk) table_.place(payload);
  }
  pending_.clear();
  pending_count_ = 0;
  return table_;
}

void HomomorphicHashDedup::Table::place(const Pending& payload) {
  const std::uint64_t prefix = prefix_of(payload.digest);
  Slot& slot = index[slot_for(payload.digest, prefix)];
  if (slot.entry != 0) {
    ++entries[slot.entry - 1].ref_count;
    saved_bytes += payload.size;
    return;
  }
  DedupEntry& entry = entries.emplace_back();
  slot = {prefix, entries.size()};
  entry.digest = payload.digest;
  entry.block_id = entries.size();
  entry.homomorphic_hash = payload.homomorphic_hash;
  entry.size = payload.size;
  entry.ref_count = 1;
  stored_bytes += payload.size;
}

std::size_t HomomorphicHashDedup::Table::slot_for(const Digest& digest,
                                                  std::uint64_t prefix) const {
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = prefix & mask;; i = (i + 1) & mask) {
    const Slot& slot = index[i];
    if (slot.entry == 0) return i;
    if (slot.prefix == prefix && entries[slot.entry - 1].digest == digest) return i;
  }
}

void HomomorphicHashDedup::Table::reserve(std::size_t count) {
  std::size_t size = std::max<std::size_t>(16, index.size());
  while (size < 2 * count) size *= 2;
  if (size == index.size()) return;
  std::vector<Slot> grown(size);
  const std::size_t mask = size - 1;
  for (const Slot& slot : index) {
    if (slot.entry == 0) continue;
    std::size_t i = slot.prefix & mask;
    while (grown[i].entry != 0) i = (i + 1) & mask;
    grown[i] = slot;
  }
  index = std::move(grown);
}

DedupStats make_dedup_stats(std::uint64_t unique_blocks, std::uint64_t stored_bytes,
                            std::uint64_t saved_bytes) {
  DedupStats stats;
  stats.unique_blocks = unique_blocks;
  stats.stored_bytes = stored_bytes;
  stats.saved_bytes = saved_bytes;
  const std::uint64_t total = stored_bytes + saved_bytes;
  if (total != 0) {
    stats.dedup_ratio =
        static_cast<float>(total) / static_cast<float>(std::max<std::uint64_t>(stored_bytes, 1));
  }
  return stats;
}

DedupStats HomomorphicHashDedup::dedup_stats() const {
  const Table& table = settled();
  return make_dedup_stats(table.entries.size(), table.stored_bytes, table.saved_bytes);
}

const DedupEntry* HomomorphicHashDedup::find(const Digest& digest) const {
  const Table& table = settled();
  if (table.index.empty()) return nullptr;
  const Slot& slot = table.index[table.slot_for(digest, prefix_of(digest))];
  return slot.entry == 0 ? nullptr : &table.entries[slot.entry - 1];
}

namespace {

bool digest_less(const Digest& a, const Digest& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

DigestTally::~DigestTally() {
  if (sorted_ != nullptr) munmap(sorted_, mapped_bytes_);
}

void DigestTally::add(const Digest& digest, std::uint64_t size) {
  if (pending_.capacity() == 0) pending_.reserve(MIN_PENDING);
  if (pending_.size() == pending_.capacity()) merge_pending();
  pending_.push_back({digest, size});
  total_bytes_ += size;
}

DedupStats DigestTally::stats() {
  merge_pending();
  return make_dedup_stats(count_, stored_bytes_, total_bytes_ - stored_bytes_);
}

void DigestTally::merge_pending() {
  if (pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(),
            [](const Pending& a, const Pending& b) { return digest_less(a.digest, b.digest); });
  // Keep the first of each digest that the array does not hold yet; both are
  // sorted, so one walk over each finds them.
  std::size_t kept = 0;
  std::size_t in_sorted = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Digest& digest = pending_[i].digest;
    if (kept > 0 && pending_[kept - 1].digest == digest) continue;
    while (in_sorted < count_ && digest_less(sorted_[in_sorted], digest)) ++in_sorted;
    if (in_sorted < count_ && sorted_[in_sorted] == digest) continue;
    stored_bytes_ += pending_[i].size;
    pending_[kept++] = pending_[i];
  }

  // The array grows in place, or is moved by remapping its pages.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t needed = ((count_ + kept) * sizeof(Digest) + page - 1) / page * page;
  if (needed > mapped_bytes_) {
    void* grown = sorted_ == nullptr ? mmap(nullptr, needed, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : mremap(sorted_, mapped_bytes_, needed, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    sorted_ = static_cast<Digest*>(grown);
    mapped_bytes_ = needed;
  }
  // Merged from the back, so that no digest is overwritten before it moves.
  std::size_t i = count_;
  std::size_t j = kept;
  std::size_t k = count_ + kept;
  while (j > 0) {
    if (i > 0 && digest_less(pending_[j - 1].digest, sorted_[i - 1])) {
      sorted_[--k] = sorted_[--i];
    } else {
      sorted_[--k] = pending_[--j].digest;
    }
  }
  count_ += kept;

  // The next buffer: a sixteenth of the array, allocated afresh only when it
  // grows, after the old one is given back.
  const std::size_t capacity = std::max(MIN_PENDING, count_ / 16);
  pending_.clear();
  if (capacity > pending_.capacity()) {
    std::vector<Pending>().swap(pending_);
    pending_.reserve(capacity);
  }
}

}  // namespace talvenmar
