#include "chronicle/content_dedup.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TALVENMAR_HAVE_AVX2_PATH 1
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
void block_sums_sse2(const std::uint8_t* bytes, std::size_t size, std::uint64_t& sum,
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
void block_sums_sse2(const std::uint8_t* bytes, std::size_t size, std::uint64_t& sum,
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

#if defined(TALVENMAR_HAVE_AVX2_PATH)
// The same in 32-byte groups, on processors that have AVX2 (chosen at run
// time: the program is built for every x86-64); a last group of 16 bytes goes
// through the 16-byte path with its weights moved on.
__attribute__((target("avx2"))) void block_sums_avx2(const std::uint8_t* bytes, std::size_t size,
                                                     std::uint64_t& sum, std::uint64_t& weighted) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i step = _mm256_set1_epi16(32);
  __m256i sums = zero;
  __m256i products = zero;
  // Unpacking works within each 128-bit half: the low unpack holds bytes 0-7
  // and 16-23 of the group, the high one bytes 8-15 and 24-31.
  __m256i weights_lo = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  __m256i weights_hi =
      _mm256_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  const std::size_t whole = size / 32 * 32;
  for (std::size_t j = 0; j < whole; j += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + j));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, zero));
    products =
        _mm256_add_epi32(products, _mm256_madd_epi16(_mm256_unpacklo_epi8(x, zero), weights_lo));
    products =
        _mm256_add_epi32(products, _mm256_madd_epi16(_mm256_unpackhi_epi8(x, zero), weights_hi));
    weights_lo = _mm256_add_epi16(weights_lo, step);
    weights_hi = _mm256_add_epi16(weights_hi, step);
  }
  std::uint64_t sum_lanes[4];
  std::uint32_t product_lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum_lanes), sums);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(product_lanes), products);
  sum = sum_lanes[0] + sum_lanes[1] + sum_lanes[2] + sum_lanes[3];
  weighted = 0;
  for (const std::uint32_t lane : product_lanes) weighted += lane;
  if (whole < size) {
    std::uint64_t rest_sum = 0;
    std::uint64_t rest_weighted = 0;
    block_sums_sse2(bytes + whole, size - whole, rest_sum, rest_weighted);
    sum += rest_sum;
    weighted += rest_weighted + whole * rest_sum;
  }
}
#endif

using BlockSums = void (*)(const std::uint8_t*, std::size_t, std::uint64_t&, std::uint64_t&);

BlockSums choose_block_sums() {
#if defined(TALVENMAR_HAVE_AVX2_PATH)
  // May run before the constructors that detect the processor's features.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return block_sums_avx2;
#endif
  return block_sums_sse2;
}

// Over `size` bytes taken as if they began at offset 0: sum byte[i] and sum
// byte[i] * (i + 1), wrapping.
void weighted_sums(const std::uint8_t* bytes, std::size_t size, std::uint64_t& sum,
                   std::uint64_t& weighted) {
  static const BlockSums block_sums = choose_block_sums();
  sum = 0;
  weighted = 0;
  std::size_t i = 0;
  while (size - i >= 16) {
    const std::size_t block = std::min(BLOCK_SIZE, (size - i) / 16 * 16);
    std::uint64_t block_sum = 0;
    std::uint64_t block_weighted = 0;
    block_sums(bytes + i, block, block_sum, block_weighted);
    sum += block_sum;
    weighted += (i + 1) * block_sum + block_weighted;
    i += block;
  }
  for (; i < size; ++i) {
    sum += bytes[i];
    weighted += bytes[i] * static_cast<std::uint64_t>(i + 1);
  }
}

// SHA-256 and the homomorphic sum take a document in pieces of this size, one
// after the other: small enough that the second finds the piece in the
// processor's cache.
constexpr std::size_t DOCUMENT_PIECE = 64 * 1024;

}  // namespace

std::uint64_t homomorphic_hash(std::string_view payload) {
  HomomorphicHasher hasher;
  hasher.update(payload);
  return hasher.value();
}

void HomomorphicHasher::update(const void* data, std::size_t size) {
  std::uint64_t sum = 0;
  std::uint64_t weighted = 0;
  weighted_sums(static_cast<const std::uint8_t*>(data), size, sum, weighted);
  weighted_ += size_ * sum + weighted;
  size_ += size;
}

void DocumentHasher::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(DOCUMENT_PIECE, size - done);
    sha256_.update(bytes + done, piece);
    homomorphic_.update(bytes + done, piece);
    done += piece;
  }
}

DocumentHashes DocumentHasher::finish() {
  const DocumentHashes hashes{sha256_.finish(), homomorphic_.size(), homomorphic_.value()};
  homomorphic_ = HomomorphicHasher();
  return hashes;
}

DocumentHashes hash_document(std::string_view document) {
  DocumentHasher hasher;
  hasher.update(document);
  return hasher.finish();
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
